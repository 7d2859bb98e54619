#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sk {

// Bursty loss as a two-state Gilbert–Elliott chain: per packet, the packet is lost with the
// current state's loss probability, then the chain moves on. Its long-run loss is
// (leaveBad * lossGood + enterBad * lossBad) / (enterBad + leaveBad).
struct GilbertElliott {
    double enterBad = 0.0;  // p(good -> bad) per packet
    double leaveBad = 1.0;  // p(bad -> good) per packet
    double lossGood = 0.0;
    double lossBad = 0.0;

    bool active() const { return enterBad > 0.0 || lossGood > 0.0; }
    double stationaryLoss() const;
};

// What one direction of the emulated path does to the frames that cross it. Plain data: read
// and copied by whoever holds it.
//
// Text form (the command line, the schedule and commands on stdin), keys separated by commas:
//   delay=20ms  jitter=5ms  reorder=on|off  rate=8mbit (bit, kbit, mbit, gbit; 0 or off: no
//   limit)  queue=300ms  loss=1% (or 0.01)  ge-p=1%  ge-r=30%  ge-good=0%  ge-bad=50%
struct LinkProfile {
    std::chrono::nanoseconds delay{0};
    // Each frame's delay is drawn uniformly from delay ± jitter (never below zero).
    std::chrono::nanoseconds jitter{0};
    // Off: a frame never leaves before the one ahead of it, so jitter stretches gaps instead.
    bool reorder = false;
    std::uint64_t rateBitsPerSecond = 0;  // 0: no limit
    // Drop-tail: a frame that would wait longer than this at the current rate is dropped.
    std::chrono::nanoseconds queue{std::chrono::milliseconds(100)};
    double loss = 0.0;  // independent random loss
    GilbertElliott burst;
};

// Applies "key=value,key=value" on top of `profile`. On a bad key or value leaves `profile`
// unchanged, sets `error` to one line naming the item and returns false.
bool applyLinkProfile(std::string_view text, LinkProfile& profile, std::string& error);

}  // namespace sk
