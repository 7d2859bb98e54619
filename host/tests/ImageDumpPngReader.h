#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sk::test {

// A PNG file decoded to 8-bit RGBA, for checking what the image dump wrote.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int colorType = 0;  // as stored in the file (PNG_COLOR_TYPE_*)
    int bitDepth = 0;
    std::vector<uint8_t> pixels;  // width * height * 4

    const uint8_t* at(uint32_t x, uint32_t y) const { return &pixels[(size_t{y} * width + x) * 4]; }
};

std::optional<RgbaImage> ReadPng(const std::string& path);

}  // namespace sk::test
