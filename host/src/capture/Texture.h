#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sk {

// Pixel layouts a texture can hold.
enum class TextureFormat { B8G8R8A8 };

// An image owned by the GPU device, shared by counted reference (std::shared_ptr<Texture>).
// This build keeps textures in memory; a GPU-backed device would hand out textures whose
// pixels are reached through the same accessors after a copy. Rows are rowPitch() bytes apart
// (at least width * 4). Not thread-safe: one writer at a time, readers after it.
class Texture {
public:
    Texture(uint32_t width, uint32_t height, TextureFormat format = TextureFormat::B8G8R8A8);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    TextureFormat format() const { return format_; }
    size_t rowPitch() const { return rowPitch_; }
    uint8_t* data() { return pixels_.data(); }
    const uint8_t* data() const { return pixels_.data(); }
    uint8_t* row(uint32_t y) { return pixels_.data() + y * rowPitch_; }
    const uint8_t* row(uint32_t y) const { return pixels_.data() + y * rowPitch_; }

private:
    uint32_t width_;
    uint32_t height_;
    TextureFormat format_;
    size_t rowPitch_;
    std::vector<uint8_t> pixels_;
};

using TexturePtr = std::shared_ptr<Texture>;

}  // namespace sk
