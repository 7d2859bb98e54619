#include "FloodControl.h"

#include <algorithm>

namespace sk {
namespace {

// A host sends candidates and descriptions for up to four players at once and its window list
// every two seconds: it gets a larger budget than a player or a page.
constexpr double kHostRateFactor = 10;
// Bursts of this many seconds' worth of messages pass (a browser gathers candidates in bursts).
constexpr double kBurstSeconds = 4;
// A connection still flooding after this many dropped messages in a row is closed.
constexpr std::uint64_t kFloodDropsBeforeClose = 500;

}  // namespace

FloodControl::FloodControl(double messagesPerSecond)
    : messagesPerSecond_(messagesPerSecond),
      allowance_(messagesPerSecond * kBurstSeconds),
      lastRefill_(Clock::now()) {}

FloodControl::Verdict FloodControl::Take() {
    const double rate = messagesPerSecond_ * rateFactor_;
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - lastRefill_).count();
    lastRefill_ = now;
    allowance_ = std::min(rate * kBurstSeconds, allowance_ + elapsed * rate);
    if (allowance_ < 1.0) {
        ++drops_;
        return drops_ == kFloodDropsBeforeClose ? Verdict::Close : Verdict::Drop;
    }
    allowance_ -= 1.0;
    drops_ = 0;
    return Verdict::Pass;
}

void FloodControl::RaiseForHost() {
    rateFactor_ = kHostRateFactor;
    allowance_ *= kHostRateFactor;
}

}  // namespace sk
