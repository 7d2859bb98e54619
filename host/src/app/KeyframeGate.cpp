/*
 * Request and Tick share, under one mutex, the time of the last forwarded keyframe and whether an
 * urgent request is held.
 */
#include "app/KeyframeGate.h"

namespace sk {

bool KeyframeGate::Request(int64_t nowMs, Kind kind) {
    std::lock_guard lock(mutex_);
    // Before any keyframe the elapsed time counts as unlimited, so the first request of either
    // kind passes.
    const int64_t since = lastSentMs_ < 0 ? INT64_MAX : nowMs - lastSentMs_;
    if (kind == Kind::Routine) {
        if (since < kRoutineWindowMs || held_) {
            return false;
        }
    } else if (since < kWindowMs) {
        held_ = true;
        return false;
    }
    lastSentMs_ = nowMs;
    held_ = false;
    return true;
}

bool KeyframeGate::Tick(int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (!held_ || nowMs - lastSentMs_ < kWindowMs) {
        return false;
    }
    held_ = false;
    lastSentMs_ = nowMs;
    return true;
}

}  // namespace sk
