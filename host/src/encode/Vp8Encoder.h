#pragma once

#include <memory>

#include "encode/IEncoder.h"

namespace sk {

// VP8 for the players whose browsers decode no H.264 (Firefox as Debian ships it), in software
// with libvpx in real-time mode: the fastest real-time speed, no look-ahead, error-resilient
// (a lost frame spoils only what refers to it), constant bitrate at the rate of the adaptive
// streaming (SetBitrate applies in the running stream), keyframes only at the start and when
// asked. Takes the same scaled BGRA frames as the H.264 encoder; a new frame size starts a new
// stream with a keyframe (browsers follow VP8 size changes at keyframes).
// Thread safety: as IEncoder.
class Vp8Encoder : public IEncoder {
  public:
    Vp8Encoder();
    ~Vp8Encoder() override;

    // `device` must be non-null like every encoder's (the frames are read from memory).
    bool Init(GpuDevice* device, const EncoderConfig& config) override;
    bool Encode(const CapturedFrame& frame) override;

    struct Session;

  private:
    bool Configure(uint32_t width, uint32_t height);

    bool initialised_ = false;
    std::unique_ptr<Session> session_;
};

}  // namespace sk
