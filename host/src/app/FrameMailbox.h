#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "capture/CapturedFrame.h"

namespace sk {

// A one-frame slot between capture and encode: the producer always replaces what is waiting
// (the newest frame wins, the replaced one is counted as dropped), so the frame the consumer
// takes is never older than the last one put. It holds at most one frame: a slow consumer can
// never make it grow. Thread safety: any thread may call any member; Take blocks.
class FrameMailbox {
  public:
    // Leaves `frame` waiting and returns the frame it replaced (dropped, unencoded), if any.
    // After Close the frame is refused and handed back.
    std::optional<CapturedFrame> Put(CapturedFrame frame);
    // Waits for a frame and takes it; nothing once closed (a waiting frame is discarded).
    std::optional<CapturedFrame> Take();
    // Removes the waiting frame, if any, without counting it as dropped.
    std::optional<CapturedFrame> Clear();
    // Wakes every Take for good; later Puts are refused.
    void Close();

    uint64_t dropped() const;
    // The frame waiting now, without taking it (null texture when none).
    const Texture* waitingTexture() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<CapturedFrame> slot_;
    uint64_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace sk
