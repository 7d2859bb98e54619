// Adapter choice and the Linux adapter list read from a DRM class folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/GpuDeviceSelection.h"
#include "capture/linux/DrmAdapters.h"
#include "support/TempDir.h"

namespace {

using Adapter = sk::GpuDevice::Adapter;

// Runs the action with stdout captured and returns what it printed. The INFO log lines checked
// below are written there, so a choice that logs nothing gives an empty string.
std::string LoggedInfo(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// software defaults to false, so only adapters built with true take part as software ones.
Adapter Make(uint32_t vendor, std::string description, bool software = false) {
    return Adapter{vendor, std::move(description), software};
}

// With the preference on, the first adapter with vendor 0x10DE wins over an earlier Intel adapter
// and a later NVIDIA one. The chosen description appears in the INFO line.
TEST(GpuDeviceSelectionTest, PrefersFirstNvidiaAndLogsIt) {
    const std::vector<Adapter> adapters = {Make(0x8086, "Intel iGPU"), Make(0x10DE, "RTX A"),
                                           Make(0x10DE, "RTX B")};
    std::optional<Adapter> chosen;
    const std::string log = LoggedInfo([&] { chosen = sk::PickAdapter(adapters, true); });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->description, "RTX A");
    EXPECT_NE(log.find("][INFO ] Using NVIDIA adapter: RTX A\n"), std::string::npos) << log;
}

// Without the preference, the first hardware adapter is taken even though an NVIDIA one follows.
// With the preference but no NVIDIA hardware, the first hardware adapter is also taken. The
// software adapter at index 0 is skipped both times, and neither fallback logs anything.
TEST(GpuDeviceSelectionTest, FallsBackToFirstHardwareAdapterSilently) {
    const std::vector<Adapter> adapters = {Make(0x1414, "Basic Render", true),
                                           Make(0x1002, "Radeon"), Make(0x10DE, "GeForce")};
    std::optional<Adapter> withoutPreference;
    std::optional<Adapter> amdOnly;
    const std::string log = LoggedInfo([&] {
        withoutPreference = sk::PickAdapter(adapters, false);
        amdOnly = sk::PickAdapter({adapters[0], adapters[1]}, true);
    });
    EXPECT_EQ(withoutPreference->description, "Radeon");
    EXPECT_EQ(amdOnly->description, "Radeon");
    EXPECT_EQ(log, "");
}

// Even with the preference on, a software adapter with the NVIDIA vendor is not picked.
// CreateGpuDeviceFrom still returns a device with an empty adapter description. Its textures are
// usable, with a row pitch of at least 1920 * 4 = 7680 bytes.
TEST(GpuDeviceSelectionTest, SoftwareOnlyGivesDeviceOnDefaultPath) {
    const std::vector<Adapter> adapters = {Make(0x10DE, "emulated", true)};
    EXPECT_FALSE(sk::PickAdapter(adapters, true).has_value());
    const sk::GpuDevicePtr device = sk::CreateGpuDeviceFrom(adapters, true);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->adapter().description, "");
    const sk::TexturePtr texture = device->CreateTexture(1920, 1080);
    ASSERT_NE(texture, nullptr);
    EXPECT_GE(texture->rowPitch(), 1920u * 4);
}

TEST(GpuDeviceSelectionTest, ThisMachineAlwaysGetsADevice) {
    // Holds on any machine, because the fallback device shown above needs no hardware adapter.
    EXPECT_NE(sk::CreateGpuDevice(true), nullptr);
}

// Lays out one card folder as the lister expects it. An empty vendor omits both the vendor and
// device files, which marks a card without a PCI vendor. The uevent file always carries the DRIVER
// line plus one extra line that the lister must ignore.
void AddCard(const sk::test::TempDir& dir, const std::string& card, const std::string& vendor,
             const std::string& device, const std::string& driver) {
    if (!vendor.empty()) {
        dir.Write("drm/" + card + "/device/vendor", vendor + "\n");
        dir.Write("drm/" + card + "/device/device", device + "\n");
    }
    dir.Write("drm/" + card + "/device/uevent", "DRIVER=" + driver + "\nPCI_ID=X\n");
}

// The cards must come out as card0, card2, card3, card10, which is numeric order; plain string
// order would put card10 before card2. The connector folder, renderD128 and the version file are
// not cards, which leaves four. A description is the vendor name, the lowercase hex vendor:device
// pair without 0x, and the driver in parentheses.
TEST(DrmAdaptersTest, ListsCardsInNumberOrderAndMarksVirtualOnesSoftware) {
    sk::test::TempDir dir;
    AddCard(dir, "card10", "0x10de", "0x2684", "nvidia");
    AddCard(dir, "card2", "0x8086", "0x46a6", "i915");
    AddCard(dir, "card0", "", "", "vkms");
    AddCard(dir, "card3", "0x1af4", "0x1050", "vgem");
    dir.Write("drm/card2-HDMI-A-1/status", "connected\n");
    dir.Write("drm/renderD128/dev", "226:128\n");
    dir.Write("drm/version", "drm 1.1.0\n");
    const auto adapters = sk::ListDrmAdapters(dir.path() / "drm");
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_TRUE(adapters[0].software);  // no PCI vendor
    EXPECT_EQ(adapters[1].vendorId, 0x8086u);
    EXPECT_EQ(adapters[1].description, "Intel [8086:46a6] (i915)");
    EXPECT_FALSE(adapters[1].software);
    EXPECT_TRUE(adapters[2].software);  // vgem driver
    EXPECT_EQ(adapters[3].vendorId, 0x10DEu);
    EXPECT_EQ(adapters[3].description, "NVIDIA [10de:2684] (nvidia)");

    std::optional<Adapter> chosen;
    // The NVIDIA card is last in the list but is still the one chosen.
    const std::string log = LoggedInfo([&] { chosen = sk::PickAdapter(adapters, true); });
    EXPECT_EQ(chosen->vendorId, 0x10DEu);
    EXPECT_NE(log.find("Using NVIDIA adapter: NVIDIA [10de:2684] (nvidia)"), std::string::npos);
}

TEST(DrmAdaptersTest, MissingFolderGivesNoAdapters) {
    sk::test::TempDir dir;
    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(sk::ListDrmAdapters(dir.path() / "absent").empty());
}

}  // namespace
