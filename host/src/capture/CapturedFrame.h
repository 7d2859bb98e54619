#pragma once

#include <cstdint>

#include "capture/Texture.h"

namespace sk {

// One captured frame. For a frame straight from capture the texture is the capture's own
// buffer and is valid only until the frame callback returns; the record holds a reference.
struct CapturedFrame {
    TexturePtr texture;
    uint32_t width = 0;      // content size, may be smaller than the texture after a resize
    uint32_t height = 0;
    int64_t timestamp = 0;   // performance-counter ticks (sk::PerformanceCounter)
};

}  // namespace sk
