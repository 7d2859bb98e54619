#pragma once

#include <cstdint>
#include <vector>

#include "capture/Texture.h"

namespace sk {

// An NV12 picture in memory: a luma plane and an interleaved chroma plane at half height, both
// `pitch` bytes per row. The QSV encoder's input surfaces (video memory on Windows).
struct Nv12Surface {
    uint32_t width = 0;  // allocated size (aligned)
    uint32_t height = 0;
    uint32_t pitch = 0;
    std::vector<uint8_t> pixels;  // luma rows, then chroma rows

    // False when the memory cannot be had.
    bool Allocate(uint32_t alignedWidth, uint32_t alignedHeight);
    uint8_t* luma() { return pixels.data(); }
    uint8_t* chroma() { return pixels.data() + size_t{pitch} * height; }
    const uint8_t* luma() const { return pixels.data(); }
    const uint8_t* chroma() const { return pixels.data() + size_t{pitch} * height; }
};

// Converts the top-left width x height of a BGRA texture into `surface` (BT.601, studio range,
// chroma averaged over 2x2), as the GPU's video processor does for the QSV encoder. False when
// the sizes do not fit.
bool ConvertBgraToNv12(const Texture& source, uint32_t width, uint32_t height,
                       Nv12Surface& surface);

}  // namespace sk
