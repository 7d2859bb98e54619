#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Frame.h"
#include "Random.h"

namespace sk {

// The propagation part of the path: each frame is held for the one-way delay plus a uniform
// draw within ± jitter. Without reordering a frame is never due before the one ahead of it
// (jitter then stretches the gaps between frames, as on a real path with one queue); with
// reordering each frame keeps its own draw and may overtake.
//
// Thread safety: none; one direction of the emulator owns it and calls it from its thread.
class DelayLine {
  public:
    explicit DelayLine(std::uint64_t seed) : random_(seed) {}

    void configure(PathTime delay, PathTime jitter, bool reorder);

    // A frame that left the bottleneck at `departed`.
    void push(Frame frame, PathTime departed);

    // When the earliest frame is due, or nothing when empty.
    std::optional<PathTime> nextDue() const;

    // Takes out the earliest frame (ties in arrival order).
    Frame pop();

    std::size_t size() const { return heap_.size(); }

  private:
    struct Entry {
        PathTime due;
        std::uint64_t sequence;
        Frame frame;
    };
    static bool later(const Entry& a, const Entry& b);

    Random random_;
    PathTime delay_{0};
    PathTime jitter_{0};
    bool reorder_ = false;
    std::vector<Entry> heap_;  // min-heap on (due, sequence)
    std::uint64_t nextSequence_ = 0;
    PathTime lastDue_{0};
};

}  // namespace sk
