#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/Texture.h"

namespace sk {

// The one device every image of a run lives on: capture buffers, scaler output, encoder input.
// Created once per mode (CreateGpuDevice) and shared by std::shared_ptr. The adapter it was
// created on is only informational in this build (textures live in memory).
// Thread safety: CreateTexture may be called from any thread.
class GpuDevice {
  public:
    struct Adapter {
        uint32_t vendorId = 0;
        std::string description;
        bool software = false;
    };

    explicit GpuDevice(Adapter adapter) : adapter_(std::move(adapter)) {}
    virtual ~GpuDevice() = default;

    // A new B8G8R8A8 texture, zero-filled; null only when memory runs out.
    virtual TexturePtr CreateTexture(uint32_t width, uint32_t height);
    // The adapter the device was created on; an empty description means the default path.
    const Adapter& adapter() const { return adapter_; }

  private:
    Adapter adapter_;
};

using GpuDevicePtr = std::shared_ptr<GpuDevice>;

// Creates the device on the first NVIDIA adapter when preferNvidia (logging "Using NVIDIA
// adapter: <description>"), else on the first hardware adapter, else on the default path.
// Null after logging "D3D11CreateDevice failed".
GpuDevicePtr CreateGpuDevice(bool preferNvidia);

}  // namespace sk
