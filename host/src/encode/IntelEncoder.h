#pragma once

#include <memory>

#include "encode/IEncoder.h"

namespace sk {

// H.264 through Intel Quick Sync (oneVPL "libvpl.dll", else Media SDK "libmfxhw64.dll", loaded
// at run time): each BGRA texture is converted into one of a pool of NV12 surfaces and encoded
// and synchronised within Encode. Always H.264 at its fastest settings.
// Thread safety: as IEncoder.
class IntelEncoder : public IEncoder {
  public:
    IntelEncoder();
    ~IntelEncoder() override;

    bool Init(GpuDevice* device, const EncoderConfig& config) override;
    bool Encode(const CapturedFrame& frame) override;

  private:
    struct Session;
    bool Configure(uint32_t width, uint32_t height);
    void ApplyBitrate(uint32_t kbps);

    std::unique_ptr<Session> session_;
};

}  // namespace sk
