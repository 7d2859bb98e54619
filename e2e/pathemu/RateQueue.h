#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "Frame.h"

namespace sk {

// The bottleneck link: frames leave one after another at the configured rate from a drop-tail
// queue whose size is a time (a home router's bloated buffer: "300 ms at the uplink's rate").
// A frame is dropped on arrival when it would wait longer than that before its turn. The limit
// is measured at the current rate, so a rate change mid-run changes how many bytes fit and how
// fast the queued ones drain. Rate 0 means no limit: frames leave on arrival.
//
// Thread safety: none; one direction of the emulator owns it and calls it from its thread.
class RateQueue {
  public:
    void configure(std::uint64_t bitsPerSecond, PathTime queueLimit);

    // False when the frame is dropped (the queue is full at `now`).
    bool push(Frame frame, PathTime now);

    // When the head frame has been sent in full, or nothing when empty.
    std::optional<PathTime> nextDeparture() const;

    // Takes the head frame out; its departure time is nextDeparture() before the call.
    Frame pop();

    std::size_t size() const { return queue_.size(); }

  private:
    struct Entry {
        Frame frame;
        PathTime arrival;
    };

    PathTime transmitTime(std::uint64_t bytes) const;

    std::uint64_t bitsPerSecond_ = 0;
    PathTime queueLimit_{0};
    std::deque<Entry> queue_;
    std::uint64_t queuedBytes_ = 0;
    PathTime lastDeparture_{0};
};

}  // namespace sk
