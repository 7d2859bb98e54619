#pragma once

#include <optional>
#include <vector>

#include "capture/GpuDevice.h"

namespace sk {

// Display adapters of this machine in the system's enumeration order (platform code).
std::vector<GpuDevice::Adapter> EnumerateAdapters();

// The adapter a device should be created on: the first NVIDIA hardware adapter when
// preferNvidia (logging "Using NVIDIA adapter: <description>"), else the first hardware
// adapter; nothing when the list holds only software adapters or none.
std::optional<GpuDevice::Adapter> PickAdapter(const std::vector<GpuDevice::Adapter>& adapters,
                                              bool preferNvidia);

// CreateGpuDevice over a given adapter list (CreateGpuDevice passes EnumerateAdapters()).
GpuDevicePtr CreateGpuDeviceFrom(const std::vector<GpuDevice::Adapter>& adapters,
                                 bool preferNvidia);

}  // namespace sk
