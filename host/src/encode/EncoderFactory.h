#pragma once

#include <memory>

#include "encode/IEncoder.h"

namespace sk {

// Picks the hardware encoder whose runtime is present, in the order NVENC, AMF, QSV, logging
// what it found. Only whether the runtime's file loads is probed: a runtime that loads but
// then fails in Init does not make the factory fall back.
class EncoderFactory {
  public:
    // A new, not yet initialised encoder, or null (after an ERROR line) when no runtime loads.
    static std::unique_ptr<IEncoder> Create();
};

}  // namespace sk
