/*
 * Makes textures in memory, returning null instead of throwing when allocation fails.
 */
#include "capture/GpuDevice.h"

#include <new>

namespace sk {

TexturePtr GpuDevice::CreateTexture(uint32_t width, uint32_t height) {
    try {
        return std::make_shared<Texture>(width, height);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace sk
