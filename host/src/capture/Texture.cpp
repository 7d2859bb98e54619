#include "capture/Texture.h"

#include <utility>

namespace sk {
namespace {

constexpr size_t kBytesPerPixel = 4;  // B8G8R8A8
// Rows start on 64-byte boundaries, as GPU textures' do, so that row-wise SIMD stays aligned.
constexpr size_t kRowAlignment = 64;

size_t AlignedPitch(uint32_t width) {
    const size_t bytes = size_t{width} * kBytesPerPixel;
    return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

}  // namespace

Texture::Texture(uint32_t width, uint32_t height, TextureFormat format)
    : width_(width),
      height_(height),
      format_(format),
      rowPitch_(AlignedPitch(width)),
      pixels_(rowPitch_ * height),
      data_(pixels_.data()) {}

Texture::Texture(uint32_t width, uint32_t height, size_t rowPitch, uint8_t* pixels,
                 std::shared_ptr<void> owner, TextureFormat format)
    : width_(width),
      height_(height),
      format_(format),
      rowPitch_(rowPitch),
      owner_(std::move(owner)),
      data_(pixels) {}

}  // namespace sk
