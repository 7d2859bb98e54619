#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "capture/CapturedFrame.h"
#include "capture/GpuDevice.h"

namespace sk {

// Codec an encoder produces.
enum class EncoderCodec : uint32_t { H264 = 0, HEVC = 1, AV1 = 2, VP8 = 3 };

// Encoder settings, copied whole into the encoder by Init. width and height are nominal: every
// encoder configures itself from the size of the first frame it receives.
struct EncoderConfig {
    uint32_t codec = 0;  // EncoderCodec value
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t fps = 60;  // numerator; the denominator is always 1
    uint32_t bitrateKbps = 20000;
    uint32_t rateControl = 0;  // 0 constant bitrate, anything else variable bitrate
    bool lowLatency = true;
    // How long the rate buffer (VBV) holds at the target rate, in milliseconds; 0 keeps the
    // encoder preset's buffer. Read by NVENC; a smaller buffer bounds the size of a keyframe.
    uint32_t rateBufferMs = 0;
};

// One encoded access unit in Annex B form (four-byte start codes, parameter sets in band before
// every IDR picture); for VP8 one compressed frame as libvpx writes it. The bytes belong to the
// encoder and are valid only until the sink returns: a sink that keeps them must copy them.
struct EncodedPacket {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    int64_t timestamp = 0;  // the CapturedFrame's timestamp (performance-counter ticks)
    bool keyframe = false;  // IDR or I picture
};

using PacketCallback = std::function<void(const EncodedPacket&)>;

// A video encoder bound to the capture's device. Each frame is encoded synchronously; its packet
// (zero or one) reaches the sink on the calling thread before Encode returns.
// Thread safety: Init, Encode, SetPacketCallback and destruction on one thread (the capture
// thread); RequestKeyframe and SetBitrate from any thread.
class IEncoder {
  public:
    IEncoder() = default;
    virtual ~IEncoder() = default;
    IEncoder(const IEncoder&) = delete;
    IEncoder& operator=(const IEncoder&) = delete;

    // Stores the config, loads the vendor runtime and opens a session on `device`. A null
    // device fails without a message; runtime failures log one ERROR line.
    virtual bool Init(GpuDevice* device, const EncoderConfig& config) = 0;
    // Encodes one frame; false when it was not submitted (no session, no texture, configuration
    // failure, size change, submission failure), true otherwise, also when nothing came out.
    virtual bool Encode(const CapturedFrame& frame) = 0;

    // Makes the next submitted picture an IDR picture with its parameter sets in front.
    void RequestKeyframe();
    // Asks for a new target bitrate from the next frame on, in the running stream (no new IDR
    // picture); a later reconfiguration for a new size keeps it. 0 or less asks for nothing.
    void SetBitrate(int32_t kbps);
    // Replaces the sink; install it before the first Encode.
    void SetPacketCallback(PacketCallback callback);
    EncoderCodec Codec() const { return static_cast<EncoderCodec>(config_.codec); }

  protected:
    // Consumed by Encode with an atomic exchange, so a request is applied exactly once.
    bool TakeKeyframeRequest() { return forceKeyframe_.exchange(false); }
    int32_t TakePendingBitrate() { return pendingBitrateKbps_.exchange(0); }
    // Hands one encoded picture to the sink (when there is one).
    void EmitPacket(const uint8_t* data, uint64_t size, int64_t timestamp, bool keyframe);

    EncoderConfig config_;
    PacketCallback onPacket_;
    std::atomic<bool> forceKeyframe_{false};
    std::atomic<int32_t> pendingBitrateKbps_{0};  // 0: none pending
};

}  // namespace sk
