#pragma once

#include <cstdint>

namespace sk {

// The high-resolution clock frame timestamps are taken from (monotonic, nanosecond ticks).
int64_t PerformanceCounter();
// Ticks per second of PerformanceCounter.
int64_t PerformanceFrequency();

}  // namespace sk
