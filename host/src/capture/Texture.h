#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sk {

// Pixel layouts a texture can hold. B8G8R8X8 is B8G8R8A8 whose fourth byte means nothing (a
// 24-bit picture read straight from the window system): readers that show alpha take it as
// opaque.
enum class TextureFormat { B8G8R8A8, B8G8R8X8 };

// An image owned by the GPU device, shared by counted reference (std::shared_ptr<Texture>).
// This build keeps textures in memory; a GPU-backed device would hand out textures whose
// pixels are reached through the same accessors after a copy. Rows are rowPitch() bytes apart
// (at least width * 4). Not thread-safe: one writer at a time, readers after it.
class Texture {
  public:
    Texture(uint32_t width, uint32_t height, TextureFormat format = TextureFormat::B8G8R8A8);
    // A texture over pixels that live elsewhere (memory shared with the window system, which
    // writes pictures straight into it); `owner` keeps that memory alive as long as the texture.
    Texture(uint32_t width, uint32_t height, size_t rowPitch, uint8_t* pixels,
            std::shared_ptr<void> owner, TextureFormat format);
    // Shared by pointer only: a copy would point into the original's pixels.
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    TextureFormat format() const { return format_; }
    size_t rowPitch() const { return rowPitch_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint8_t* row(uint32_t y) { return data_ + y * rowPitch_; }
    const uint8_t* row(uint32_t y) const { return data_ + y * rowPitch_; }

  private:
    uint32_t width_;
    uint32_t height_;
    TextureFormat format_;
    size_t rowPitch_;
    std::vector<uint8_t> pixels_;  // own pixels; empty over memory from elsewhere
    std::shared_ptr<void> owner_;  // keeps memory from elsewhere alive
    uint8_t* data_;
};

using TexturePtr = std::shared_ptr<Texture>;

}  // namespace sk
