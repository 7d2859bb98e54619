/*
 * Allocates NV12 buffers and fills them from BGRA textures on the CPU, one 2x2 pixel block at a
 * time. Each block gives four luma samples and one averaged U,V pair, using BT.601 studio-range
 * integer coefficients.
 */
#include "encode/Nv12Surface.h"

#include <algorithm>
#include <new>

namespace sk {
namespace {

// BT.601 studio range in 8.8 fixed point.
inline uint8_t Luma(int b, int g, int r) {
    // White (255,255,255) gives (220*255+128)>>8 = 219, plus 16 = 235; black gives 16.
    return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline uint8_t ChromaU(int b, int g, int r) {
    // The coefficients in each chroma formula sum to zero, so any gray gives 128.
    return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline uint8_t ChromaV(int b, int g, int r) {
    return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace

bool Nv12Surface::Allocate(uint32_t alignedWidth, uint32_t alignedHeight) {
    try {
        // The sizes are set before allocating; on failure they remain but pixels is empty, and
        // ConvertBgraToNv12 refuses an empty surface.
        width = alignedWidth;
        height = alignedHeight;
        pitch = alignedWidth;
        // Luma plane plus half-height chroma plane: 1920x1088 takes 1920*1088*3/2 = 3133440 bytes.
        pixels.assign(size_t{pitch} * height * 3 / 2, 0);
        return true;
    } catch (const std::bad_alloc&) {
        pixels.clear();
        return false;
    }
}

bool ConvertBgraToNv12(const Texture& source, uint32_t width, uint32_t height,
                       Nv12Surface& surface) {
    if (width > source.width() || height > source.height() || width > surface.width ||
        height > surface.height || surface.pixels.empty()) {
        return false;
    }
    for (uint32_t y = 0; y < height; y += 2) {
        // With an odd height, the last row pair repeats the final row.
        const uint32_t y1 = std::min(y + 1, height - 1);
        const uint8_t* row0 = source.row(y);
        const uint8_t* row1 = source.row(y1);
        uint8_t* luma0 = surface.luma() + size_t{y} * surface.pitch;
        uint8_t* luma1 = surface.luma() + size_t{y1} * surface.pitch;
        uint8_t* chroma = surface.chroma() + size_t{y / 2} * surface.pitch;
        for (uint32_t x = 0; x < width; x += 2) {
            // With an odd width, the last column pair repeats the final column.
            const uint32_t x1 = std::min(x + 1, width - 1);
            const uint8_t* p[4] = {row0 + x * 4, row0 + x1 * 4, row1 + x * 4, row1 + x1 * 4};
            luma0[x] = Luma(p[0][0], p[0][1], p[0][2]);
            luma0[x1] = Luma(p[1][0], p[1][1], p[1][2]);
            luma1[x] = Luma(p[2][0], p[2][1], p[2][2]);
            luma1[x1] = Luma(p[3][0], p[3][1], p[3][2]);
            // Adding 2 before dividing by 4 rounds the block average to the nearest value.
            const int b = (p[0][0] + p[1][0] + p[2][0] + p[3][0] + 2) / 4;
            const int g = (p[0][1] + p[1][1] + p[2][1] + p[3][1] + 2) / 4;
            const int r = (p[0][2] + p[1][2] + p[2][2] + p[3][2] + 2) / 4;
            // U goes in the even byte of the block's chroma pair and V in the next byte.
            chroma[x] = ChromaU(b, g, r);
            chroma[x + 1] = ChromaV(b, g, r);
        }
    }
    return true;
}

}  // namespace sk
