#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sk::runtime {

enum class VideoCodec { H264, HEVC, AV1 };
enum class PixelLayout { Bgra, Nv12 };

struct EncoderSettings {
    VideoCodec codec = VideoCodec::H264;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 60;
    uint32_t bitrate = 20'000'000;     // bits per second
    uint32_t maxBitrate = 20'000'000;  // bits per second
    bool constantBitrate = true;
    uint32_t bufferSize = 0;  // rate buffer in bits; 0: half a second (CBR) or a second (VBR)
    PixelLayout input = PixelLayout::Bgra;
};

// One input picture in memory: BGRA uses plane 0; NV12 uses planes 0 (Y) and 1 (interleaved UV).
struct Picture {
    const uint8_t* planes[2] = {nullptr, nullptr};
    size_t pitches[2] = {0, 0};
};

// The software encoder behind every stand-in runtime: libavcodec's libx264 (constrained
// baseline, zerolatency, no B pictures, infinite GOP, parameter sets before every IDR), libx265
// or libaom, fed without copies of the caller's pixels. Packets come out in Annex B form with
// four-byte start codes (AV1: OBUs as written). Not thread-safe: one caller at a time.
class SoftwareVideoEncoder {
  public:
    enum class Result { Packet, NeedMoreInput, Failed };

    // Null after writing the reason to `error`.
    static std::unique_ptr<SoftwareVideoEncoder> Create(const EncoderSettings& settings,
                                                        std::string* error);
    ~SoftwareVideoEncoder();

    // Encodes one picture of the configured size; forceIdr makes it an IDR picture.
    Result Encode(const Picture& picture, int64_t timestamp, bool forceIdr);
    // Applies a new target and peak bitrate (and rate buffer in bits, 0 for the default) from
    // the next picture on, in the same stream.
    void SetBitrate(uint32_t bitrate, uint32_t maxBitrate, uint32_t bufferSize = 0);

    // The last packet, valid until the next Encode.
    const std::vector<uint8_t>& packet() const { return packet_; }
    // Hands the last packet over by swapping buffers (no copy; both keep their capacity).
    void SwapPacket(std::vector<uint8_t>& out) { packet_.swap(out); }
    bool keyframe() const { return keyframe_; }
    int64_t timestamp() const { return timestamp_; }

    struct Impl;

  private:
    explicit SoftwareVideoEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::vector<uint8_t> packet_;
    bool keyframe_ = false;
    int64_t timestamp_ = 0;
};

// Appends `size` bytes of an Annex B stream to `out`, widening three-byte start codes to four.
void AppendWithLongStartCodes(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

}  // namespace sk::runtime
