#pragma once

#include <filesystem>
#include <vector>

#include "capture/GpuDevice.h"

namespace sk {

// The display adapters under a DRM class folder (normally /sys/class/drm): one per "cardN"
// entry, in card-number order. An adapter without a PCI vendor (a firmware framebuffer or a
// virtual card such as vkms or vgem) counts as software.
std::vector<GpuDevice::Adapter> ListDrmAdapters(const std::filesystem::path& drmClassDir);

}  // namespace sk
