/*
 * Decodes a PNG file into 8-bit RGBA pixels with libpng's simplified read interface, whatever
 * format the file stores. It then re-reads the start of the file to report the bit depth and
 * colour type recorded in the header. The decoded buffer alone cannot show these, because libpng
 * has already converted it to RGBA. Any failure to open or decode the file gives std::nullopt.
 */
#include "ImageDumpPngReader.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace sk::test {

std::optional<RgbaImage> ReadPng(const std::string& path) {
    // fclose is the deleter, so the file is closed on each of the early returns as well as on
    // success.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file) {
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_stdio(&image, file.get()) == 0) {
        return std::nullopt;
    }
    RgbaImage result;
    result.width = image.width;
    result.height = image.height;
    // The output format is set only after begin_read has filled in the stored format. This makes
    // finish_read convert to RGBA, and makes PNG_IMAGE_SIZE width * height * 4 bytes.
    image.format = PNG_FORMAT_RGBA;
    result.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for tightly packed rows, which matches the indexing in
    // RgbaImage::at.
    if (png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr) == 0) {
        return std::nullopt;
    }
    // The header's own description, to check what was stored.
    std::rewind(file.get());
    // 26 bytes hold the 8-byte PNG signature, the IHDR chunk's length and type (4 bytes each) and
    // its width and height (4 bytes each). That places the bit depth at offset 24 and the colour
    // type at offset 25.
    unsigned char header[26];
    // On a short read, bitDepth and colorType keep their default 0.
    if (std::fread(header, 1, sizeof header, file.get()) == sizeof header) {
        result.bitDepth = header[24];
        result.colorType = header[25];
    }
    return result;
}

}  // namespace sk::test
