#include "capture/ImageDump.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "log/Log.h"

namespace sk {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// libpng's write and info structures, destroyed together.
class PngWriter {
  public:
    PngWriter() {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
        }
    }
    ~PngWriter() { png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool ok() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() { return png_; }
    png_infop info() { return info_; }

  private:
    // libpng reports errors by long jump back to the setjmp of the step that failed; its own
    // message would go to stderr, the step is logged by the caller instead.
    static void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
    static void OnWarning(png_structp, png_const_charp) {}

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// The steps after the file is open, split so that no C++ object with a destructor lives
// between a setjmp and its longjmp.
bool InitEncoder(PngWriter& writer, std::FILE* file, const Texture& texture) {
    if (setjmp(png_jmpbuf(writer.png())) != 0) {
        return false;
    }
    png_init_io(writer.png(), file);
    png_set_IHDR(writer.png(), writer.info(), texture.width(), texture.height(), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // One frame is written for a person to look at; fast compression keeps the capture
    // thread short.
    png_set_compression_level(writer.png(), 3);
    png_write_info(writer.png(), writer.info());
    png_set_bgr(writer.png());  // memory holds B, G, R, A
    return true;
}

bool WritePixels(PngWriter& writer, png_bytepp rows) {
    if (setjmp(png_jmpbuf(writer.png())) != 0) {
        return false;
    }
    png_write_image(writer.png(), rows);
    return true;
}

bool Commit(PngWriter& writer) {
    if (setjmp(png_jmpbuf(writer.png())) != 0) {
        return false;
    }
    png_write_end(writer.png(), nullptr);
    return true;
}

}  // namespace

bool SaveTextureAsPng(GpuDevice* device, const Texture* texture, const std::string& path) {
    if (device == nullptr || texture == nullptr) {
        return false;
    }
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        Log(LogLevel::Error, "ImageDump: cannot open output stream");
        return false;
    }
    // Whatever fails from here on, no half-written image is left behind.
    auto discard = [&] {
        file.reset();
        std::remove(path.c_str());
        return false;
    };
    PngWriter writer;
    if (!writer.ok() || !InitEncoder(writer, file.get(), *texture)) {
        Log(LogLevel::Error, "ImageDump: encoder init failed");
        return discard();
    }
    std::vector<png_bytep> rows(texture->height());
    std::vector<uint8_t> opaque;  // pixels without a meaningful alpha byte, made opaque
    const size_t rowBytes = size_t{texture->width()} * 4;
    if (texture->format() == TextureFormat::B8G8R8X8) {
        opaque.resize(rowBytes * texture->height());
    }
    for (uint32_t y = 0; y < texture->height(); ++y) {
        rows[y] = const_cast<png_bytep>(texture->row(y));  // libpng only reads them
        if (!opaque.empty()) {
            uint8_t* row = opaque.data() + rowBytes * y;
            std::memcpy(row, texture->row(y), rowBytes);
            for (size_t x = 3; x < rowBytes; x += 4) {
                row[x] = 0xFF;
            }
            rows[y] = row;
        }
    }
    if (!WritePixels(writer, rows.data())) {
        Log(LogLevel::Error, "ImageDump: WritePixels failed");
        return discard();
    }
    if (!Commit(writer) || std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0) {
        return discard();
    }
    return true;
}

}  // namespace sk
