#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace sk {

// One Ethernet frame as it crossed the emulator; its size is what the rate limit charges.
using Frame = std::vector<std::uint8_t>;

// Times in the emulator's models: nanoseconds since the emulator started.
using PathTime = std::chrono::nanoseconds;

}  // namespace sk
