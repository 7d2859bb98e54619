#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/CapturedFrame.h"
#include "capture/GpuDevice.h"

namespace sk::test {

// A BGRA picture with moving content: gradients, a moving square and a moving bar, different
// for each `index`.
TexturePtr MakeMovingPicture(GpuDevice& device, uint32_t width, uint32_t height, int index);

// Everything the log printed while the holder lived (standard output and error together).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    // Stops capturing (once) and returns the text.
    const std::string& Text();

  private:
    bool active_ = true;
    std::string text_;
};

// The log text without time stamps: "[LEVEL] text\n" per line.
std::string WithoutTimestamps(const std::string& text);

// Counts how often `needle` occurs in `text`.
int CountOf(const std::string& text, const std::string& needle);

// NAL unit of an Annex B access unit: its type and whether its start code has four bytes.
struct NalUnit {
    int type = -1;
    bool longStartCode = false;
    size_t offset = 0;  // of the first byte after the start code
};
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size, bool hevc);

// Decodes an elementary stream with libavcodec into BGRA pictures.
class StreamDecoder {
  public:
    enum class Codec { H264, HEVC, AV1, VP8 };
    explicit StreamDecoder(Codec codec);
    ~StreamDecoder();
    // Feeds one access unit; decoded pictures are appended to pictures().
    bool Feed(const uint8_t* data, size_t size);
    // Feeds a whole stream file's bytes and drains the decoder.
    bool FeedStream(const std::vector<uint8_t>& bytes);
    void Drain();

    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> bgra;  // tightly packed
    };
    const std::vector<Picture>& pictures() const { return pictures_; }

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::vector<Picture> pictures_;
};

// Peak signal-to-noise ratio over the colour channels of a decoded picture against a texture.
double Psnr(const StreamDecoder::Picture& decoded, const Texture& original);

}  // namespace sk::test
