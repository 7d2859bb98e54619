#pragma once

#include <memory>

#include "encode/IEncoder.h"

namespace sk {

// Text of an NVENC status for log lines ("SUCCESS", "INVALID_PARAM", ..., "ERR").
const char* NvencStatusName(int status);

// H.264, HEVC or AV1 through the NVENC runtime ("nvEncodeAPI64.dll", loaded at run time): BGRA
// textures in, one synchronous picture at a time, packets straight from the locked bitstream.
// Thread safety: as IEncoder; ResetForNewCaptureSize on the Encode thread, never concurrently.
class NvencEncoder : public IEncoder {
  public:
    NvencEncoder();
    ~NvencEncoder() override;

    bool Init(GpuDevice* device, const EncoderConfig& config) override;
    bool Encode(const CapturedFrame& frame) override;

    // Closes the configured session and opens a fresh one on the same device, so that the next
    // frame configures the encoder at its own size; that frame is an IDR picture.
    void ResetForNewCaptureSize();

  private:
    struct Session;
    bool OpenSession();
    bool Configure(uint32_t width, uint32_t height);
    void ApplyBitrate(uint32_t kbps);
    void DestroyEncoder();

    std::unique_ptr<Session> session_;
};

}  // namespace sk
