#pragma once

#include <cstdint>
#include <functional>

#include "app/Admission.h"
#include "app/CaptureTargetSelection.h"

namespace sk {

// The serve loop's period and what one tick does (main thread): a keyframe of the burst on
// every second tick, queued removals, a pending window request, auto-detection once a second,
// the window list at the first tick and every 2 s, connection deadlines once a second.
inline constexpr int kServeTickMilliseconds = 100;
void ServeTick(uint64_t tick, Admission& admission, CaptureTargetSelection& target,
               const std::function<void()>& requestKeyframe);

}  // namespace sk
