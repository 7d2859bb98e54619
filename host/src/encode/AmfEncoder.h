#pragma once

#include <memory>

#include "encode/IEncoder.h"

namespace sk {

// Text of an AMF result for log lines ("OK", "FAIL", "REPEAT", ..., "ERR").
const char* AmfResultName(int result);

// H.264 through AMD's AMF runtime ("amfrt64.dll", loaded at run time): BGRA textures in as
// surfaces, one frame submitted and its output polled within Encode. Always H.264 at its
// lowest-latency settings; the only encoder that applies SetBitrate.
// Thread safety: as IEncoder.
class AmfEncoder : public IEncoder {
  public:
    AmfEncoder();
    ~AmfEncoder() override;

    bool Init(GpuDevice* device, const EncoderConfig& config) override;
    bool Encode(const CapturedFrame& frame) override;

  private:
    struct Session;
    bool Configure(uint32_t width, uint32_t height);

    std::unique_ptr<Session> session_;
};

}  // namespace sk
