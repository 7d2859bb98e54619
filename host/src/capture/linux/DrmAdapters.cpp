/*
 * Lists display adapters by scanning a DRM sysfs class folder for "cardN" entries, sorting them by
 * card number and describing each from its "device" folder. The driver name comes from the driver
 * link or uevent, and the vendor and model ids come from hex files. A card with no readable vendor
 * id, or whose driver is a virtual one, is marked software. EnumerateAdapters runs this on the
 * system folder.
 */
#include "capture/linux/DrmAdapters.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "capture/GpuDeviceSelection.h"

namespace sk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDrmClassDir = "/sys/class/drm";

// Drivers of virtual cards: they have no hardware behind them.
const std::set<std::string>& SoftwareDrivers() {
    static const std::set<std::string> drivers = {"vkms", "vgem", "simpledrm"};
    return drivers;
}

// "card0" -> 0; connectors ("card0-HDMI-A-1"), render nodes and others -> nothing.
std::optional<int> CardNumber(const std::string& name) {
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) {
        return std::nullopt;
    }
    // Only digits may follow "card", and names over 12 characters are refused, so at most eight
    // digits reach stoi and it cannot overflow. For example, "card12" gives 12.
    if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        name.size() > 12) {
        return std::nullopt;
    }
    return std::stoi(name.substr(4));
}

std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // A missing or unreadable file leaves the line empty, which HexId turns into nothing.
    std::getline(in, line);
    return line;
}

// sysfs writes ids as "0x10de".
std::optional<uint32_t> HexId(const std::string& text) {
    try {
        size_t used = 0;
        // Base 16 accepts the "0x" prefix, so "0x10de" gives 0x10DE. Empty text throws and is
        // caught below. Values above 16 bits are refused.
        const unsigned long value = std::stoul(text, &used, 16);
        if (used == 0 || value > 0xFFFF) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string DriverName(const fs::path& device) {
    std::error_code error;
    // The "driver" entry links to the driver's folder, and that folder's name is the driver name.
    const fs::path target = fs::read_symlink(device / "driver", error);
    if (!error) {
        return target.filename().string();
    }
    // Without the link, uevent names the driver too.
    std::ifstream uevent(device / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line.rfind("DRIVER=", 0) == 0) {
            return line.substr(7);
        }
    }
    return {};
}

const char* VendorName(uint32_t vendorId) {
    switch (vendorId) {
        case 0x10DE:
            return "NVIDIA";
        case 0x1002:
            return "AMD";
        case 0x8086:
            return "Intel";
        default:
            return "GPU";
    }
}

GpuDevice::Adapter DescribeCard(const fs::path& card) {
    const fs::path device = card / "device";
    GpuDevice::Adapter adapter;
    const std::string driver = DriverName(device);
    const std::optional<uint32_t> vendor = HexId(FirstLine(device / "vendor"));
    const std::optional<uint32_t> model = HexId(FirstLine(device / "device"));
    // Example: vendor 0x8086, model 0x1234 and driver "i915" give "Intel [8086:1234] (i915)", not
    // software.
    adapter.software = !vendor || SoftwareDrivers().count(driver) > 0;
    adapter.vendorId = vendor.value_or(0);
    char ids[32];
    // Missing ids print as 0000.
    std::snprintf(ids, sizeof ids, "[%04x:%04x]", adapter.vendorId, model.value_or(0));
    adapter.description = std::string(VendorName(adapter.vendorId)) + " " + ids;
    if (!driver.empty()) {
        adapter.description += " (" + driver + ")";
    }
    return adapter;
}

}  // namespace

std::vector<GpuDevice::Adapter> ListDrmAdapters(const fs::path& drmClassDir) {
    std::vector<std::pair<int, fs::path>> cards;
    std::error_code error;
    // A folder that cannot be opened or read ends the scan, giving an empty or partial list
    // instead of an error.
    for (fs::directory_iterator it(drmClassDir, error), end; !error && it != end;
         it.increment(error)) {
        if (const auto number = CardNumber(it->path().filename().string())) {
            cards.emplace_back(*number, it->path());
        }
    }
    // Pairs sort by card number first, so card2 comes before card10, unlike name order.
    std::sort(cards.begin(), cards.end());
    std::vector<GpuDevice::Adapter> adapters;
    for (const auto& [number, path] : cards) {
        adapters.push_back(DescribeCard(path));
    }
    return adapters;
}

std::vector<GpuDevice::Adapter> EnumerateAdapters() {
    return ListDrmAdapters(kDrmClassDir);
}

}  // namespace sk
