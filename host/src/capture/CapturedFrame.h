#pragma once

#include <cstdint>

#include "capture/Texture.h"

namespace sk {

// One captured frame. For a frame straight from capture the texture is a lease on one of the
// capture's own few buffers (often memory the window system wrote the picture into): it is not
// written again while any copy of the pointer lives, so a consumer may keep it past the frame
// callback, but capture skips frames while its consumers hold every buffer.
struct CapturedFrame {
    TexturePtr texture;
    uint32_t width = 0;  // content size, may be smaller than the texture after a resize
    uint32_t height = 0;
    int64_t timestamp = 0;  // performance-counter ticks (sk::PerformanceCounter)
};

}  // namespace sk
