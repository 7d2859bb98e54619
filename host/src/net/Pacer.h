#pragma once

#include <cstdint>

namespace sk {

// Spaces packets out at a given rate, so that a large picture (a keyframe) leaves as a steady
// stream and not as one burst that overflows a router's queue: each packet gets the time it may
// leave, a little burst (kBurstUs worth) is allowed, and no packet waits longer than
// kMaxWaitUs (beyond that the link is hopeless anyway and the queue in front drops).
//
// Fed numbers only (microseconds of any steady clock). Not thread-safe: one sending thread.
class Pacer {
  public:
    static constexpr int64_t kBurstUs = 5'000;
    static constexpr int64_t kMaxWaitUs = 100'000;

    // How long the packet of `bytes` must wait from `nowUs` before it leaves at `rateKbps`.
    int64_t Admit(int64_t nowUs, uint32_t bytes, uint32_t rateKbps);

  private:
    int64_t nextFreeUs_ = INT64_MIN;  // when the modelled link is free again
};

}  // namespace sk
