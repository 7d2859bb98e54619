#pragma once

#include <cstdint>

#include "LinkProfile.h"
#include "Random.h"

namespace sk {

// Decides, frame by frame, whether the path loses a frame: independent random loss, and bursty
// loss from a Gilbert–Elliott chain whose state survives a change of its parameters.
//
// Thread safety: none; one direction of the emulator owns it and calls it from its thread.
class LossModel {
  public:
    explicit LossModel(std::uint64_t seed) : random_(seed) {}

    void configure(double loss, const GilbertElliott& burst);

    // Advances the model by one frame; true when that frame is lost.
    bool lose();

    bool inBadState() const { return bad_; }

  private:
    Random random_;
    double loss_ = 0.0;
    GilbertElliott burst_;
    bool bad_ = false;
};

}  // namespace sk
