#include "capture/GpuDeviceSelection.h"

#include <new>
#include <string>

#include "log/Log.h"

namespace sk {
namespace {

constexpr uint32_t kNvidiaVendorId = 0x10DE;
// The description is cut like the narrow conversion of the adapter name on Windows.
constexpr size_t kMaxDescriptionBytes = 127;

}  // namespace

std::optional<GpuDevice::Adapter> PickAdapter(const std::vector<GpuDevice::Adapter>& adapters,
                                              bool preferNvidia) {
    std::optional<GpuDevice::Adapter> fallback;
    for (const GpuDevice::Adapter& adapter : adapters) {
        if (adapter.software) {
            continue;
        }
        if (!fallback) {
            fallback = adapter;
        }
        if (preferNvidia && adapter.vendorId == kNvidiaVendorId) {
            Log(LogLevel::Info,
                "Using NVIDIA adapter: " + adapter.description.substr(0, kMaxDescriptionBytes));
            return adapter;
        }
    }
    return fallback;
}

GpuDevicePtr CreateGpuDeviceFrom(const std::vector<GpuDevice::Adapter>& adapters,
                                 bool preferNvidia) {
    // No hardware adapter: the device is made on the default path (an empty adapter record).
    GpuDevice::Adapter adapter = PickAdapter(adapters, preferNvidia).value_or(GpuDevice::Adapter{});
    try {
        return std::make_shared<GpuDevice>(std::move(adapter));
    } catch (const std::bad_alloc&) {
        Log(LogLevel::Error, "D3D11CreateDevice failed");
        return nullptr;
    }
}

GpuDevicePtr CreateGpuDevice(bool preferNvidia) {
    return CreateGpuDeviceFrom(EnumerateAdapters(), preferNvidia);
}

}  // namespace sk
