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

    // The queue in front holds at most what leaves in this long at the pacing rate.
    static constexpr int64_t kMaxBacklogMs = 500;
    // ...but never less than this, so that a keyframe on a slow path is not cut short.
    static constexpr uint32_t kMinBacklogBytes = 64 * 1024;

    // How long the packet of `bytes` must wait from `nowUs` before it leaves at `rateKbps`.
    int64_t Admit(int64_t nowUs, uint32_t bytes, uint32_t rateKbps);

    // The most bytes the queue in front may hold at `rateKbps`: kMaxBacklogMs of sending. The
    // limit is in bytes and not in the packets' media time, which says nothing about how long
    // they wait: a pause in the picture (a stalled encoder, a window switch) put a second
    // between two packets' times, and the packet after it was dropped as "backlog".
    static uint32_t BacklogLimitBytes(uint32_t rateKbps);

  private:
    int64_t nextFreeUs_ = INT64_MIN;  // when the modelled link is free again
};

}  // namespace sk
