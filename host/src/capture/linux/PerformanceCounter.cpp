#include "capture/PerformanceCounter.h"

#include <ctime>

namespace sk {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

// CLOCK_MONOTONIC: never jumps with wall-clock changes, as frame timestamps must not.
int64_t PerformanceCounter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * kNanosecondsPerSecond + now.tv_nsec;
}

int64_t PerformanceFrequency() {
    return kNanosecondsPerSecond;
}

}  // namespace sk
