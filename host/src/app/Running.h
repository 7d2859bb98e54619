#pragma once

#include <atomic>

namespace sk {

// The program's only cancellation signal: true until the first Ctrl+C. Every long-running loop
// (serve loop, window wait, local run) polls it.
extern std::atomic<bool> g_running;

}  // namespace sk
