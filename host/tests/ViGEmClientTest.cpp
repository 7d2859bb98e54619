/*
 * Exercises the ViGEm-style client calls against an in-process bus transport. The transport counts
 * requests in `requestCount` and lets a test fail chosen requests through `intercept`. Each test
 * allocates a client on a transport, connects it, then adds, updates or removes Xbox 360 targets.
 * It checks the returned VIGEM_ERROR, the target's State and SerialNo, and often `requestCount`,
 * which shows that rejected calls sent nothing to the bus. Serials are taken lowest-free from 1
 * upward, shared by every client on the same transport, and the search ends at 65535 or on a lost
 * connection.
 */
#include <gtest/gtest.h>

#include <memory>

#include "InputTestBus.h"
#include "input/BusProtocol.h"
#include "input/ViGEmClient.h"

namespace sk {
namespace {

class ViGEmClientTest : public ::testing::Test {
  protected:
    // EXPECT_EQ rather than ASSERT_EQ, because gtest's fatal assertions can only be used in
    // functions returning void; a failed connect is recorded and the client is still returned.
    VigemClientPtr Connected() {
        VigemClientPtr client = vigem_alloc(bus);
        EXPECT_EQ(vigem_connect(client.get()), VIGEM_ERROR_NONE);
        return client;
    }

    // One transport per fixture, so every client a test makes through Connected() sees the serials
    // the others have taken on it.
    std::shared_ptr<test::InProcessBusTransport> bus =
        std::make_shared<test::InProcessBusTransport>();
};

TEST_F(ViGEmClientTest, ConnectReportsWhyNoBusCouldBeUsed) {
    struct Case {
        const char* name;
        std::vector<std::string> interfaces;
        // 0 lets the open succeed, as in the "works" case; a nonzero code makes opening every
        // listed interface fail.
        std::uint32_t openError;
        std::optional<std::uint32_t> versionError;
        VIGEM_ERROR expected;
    } cases[] = {
        {"no bus interface", {}, 0, std::nullopt, VIGEM_ERROR_BUS_NOT_FOUND},
        {"cannot open",
         {"a", "b"},
         bus::kErrorAccessDenied,
         std::nullopt,
         VIGEM_ERROR_BUS_ACCESS_FAILED},
        {"version refused", {"a"}, 0, bus::kErrorNotSupported, VIGEM_ERROR_BUS_VERSION_MISMATCH},
        {"works", {"a"}, 0, std::nullopt, VIGEM_ERROR_NONE},
    };
    for (const Case& c : cases) {
        auto transport = std::make_shared<test::InProcessBusTransport>();
        transport->interfaces = c.interfaces;
        transport->openError = c.openError;
        // The intercept returns nullopt to let a request run normally, or an error code to fail
        // it; here only the version check is failed, and only when the case gives a code.
        // Capturing `c` by reference holds because the client is used only inside this loop pass.
        transport->intercept = [&](std::uint32_t code, std::uint32_t) {
            return code == bus::kCheckVersion ? c.versionError : std::nullopt;
        };
        VigemClientPtr client = vigem_alloc(transport);
        EXPECT_EQ(vigem_connect(client.get()), c.expected) << c.name;
        // The client keeps an open device exactly when connect succeeds; every failure path leaves
        // it null.
        EXPECT_EQ(client->device != nullptr, c.expected == VIGEM_ERROR_NONE) << c.name;
    }
    EXPECT_EQ(vigem_connect(nullptr), VIGEM_ERROR_BUS_INVALID_HANDLE);
}

TEST_F(ViGEmClientTest, SecondConnectChangesNothing) {
    VigemClientPtr client = Connected();
    const IBusDevice* device = client->device.get();
    // Snapshot taken so the refused second connect can be shown to send no request and keep the
    // same device object.
    const auto requests = bus->requestCount.load();
    EXPECT_EQ(vigem_connect(client.get()), VIGEM_ERROR_BUS_ALREADY_CONNECTED);
    EXPECT_EQ(client->device.get(), device);
    EXPECT_EQ(bus->requestCount.load(), requests);
}

TEST_F(ViGEmClientTest, TargetsTakeTheLowestFreeSerials) {
    VigemClientPtr client = Connected();
    VigemTargetPtr first = vigem_target_x360_alloc();
    VigemTargetPtr second = vigem_target_x360_alloc();
    // A freshly allocated target is Initialized with serial 0 and fixed vendor and product ids;
    // the bus gives it a serial only on add.
    EXPECT_EQ(first->State, VIGEM_TARGET_STATE::Initialized);
    EXPECT_EQ(first->VendorId, 0x045E);
    EXPECT_EQ(first->ProductId, 0x028E);
    EXPECT_EQ(first->SerialNo, 0u);
    ASSERT_EQ(vigem_target_add(client.get(), first.get()), VIGEM_ERROR_NONE);
    ASSERT_EQ(vigem_target_add(client.get(), second.get()), VIGEM_ERROR_NONE);
    // Serials start at 1, not 0: the first add gets 1, the second 2.
    EXPECT_EQ(first->SerialNo, 1u);
    EXPECT_EQ(second->SerialNo, 2u);
    EXPECT_EQ(second->State, VIGEM_TARGET_STATE::Connected);

    // Serial 1 freed: a new target takes it again.
    ASSERT_EQ(vigem_target_remove(client.get(), first.get()), VIGEM_ERROR_NONE);
    EXPECT_EQ(first->State, VIGEM_TARGET_STATE::Disconnected);
    VigemTargetPtr third = vigem_target_x360_alloc();
    ASSERT_EQ(vigem_target_add(client.get(), third.get()), VIGEM_ERROR_NONE);
    EXPECT_EQ(third->SerialNo, 1u);
}

// Both clients share the fixture's bus, so `other` holds serial 1 and the search for `client`
// skips it, giving 2.
TEST_F(ViGEmClientTest, SerialsTakenByAnotherClientAreSkipped) {
    VigemClientPtr other = Connected();
    VigemTargetPtr taken = vigem_target_x360_alloc();
    ASSERT_EQ(vigem_target_add(other.get(), taken.get()), VIGEM_ERROR_NONE);
    VigemClientPtr client = Connected();
    VigemTargetPtr mine = vigem_target_x360_alloc();
    ASSERT_EQ(vigem_target_add(client.get(), mine.get()), VIGEM_ERROR_NONE);
    EXPECT_EQ(mine->SerialNo, 2u);
    // Reports and removal of someone else's serial are refused by the bus.
    VIGEM_TARGET impostor = *taken;
    EXPECT_EQ(vigem_target_x360_update(client.get(), &impostor, XUSB_REPORT{}),
              VIGEM_ERROR_INVALID_TARGET);
    EXPECT_EQ(vigem_target_remove(client.get(), &impostor), VIGEM_ERROR_REMOVAL_FAILED);
}

// All calls below fail on their arguments or target state; the unchanged request count at the end
// shows none of them reached the bus.
TEST_F(ViGEmClientTest, AddChecksComeBeforeAnyRequest) {
    VigemClientPtr client = Connected();
    VigemClientPtr unconnected = vigem_alloc(bus);
    VigemTargetPtr fresh = vigem_target_x360_alloc();
    VIGEM_TARGET brandNew;  // state new
    VigemTargetPtr plugged = vigem_target_x360_alloc();
    ASSERT_EQ(vigem_target_add(client.get(), plugged.get()), VIGEM_ERROR_NONE);
    const auto requests = bus->requestCount.load();
    EXPECT_EQ(vigem_target_add(nullptr, nullptr), VIGEM_ERROR_BUS_INVALID_HANDLE);
    EXPECT_EQ(vigem_target_add(client.get(), nullptr), VIGEM_ERROR_INVALID_TARGET);
    // `brandNew` is also uninitialised, yet the result is BUS_NOT_FOUND, so the connection is
    // checked before the target state.
    EXPECT_EQ(vigem_target_add(unconnected.get(), &brandNew), VIGEM_ERROR_BUS_NOT_FOUND);
    EXPECT_EQ(vigem_target_add(client.get(), &brandNew), VIGEM_ERROR_TARGET_UNINITIALIZED);
    EXPECT_EQ(vigem_target_add(client.get(), plugged.get()), VIGEM_ERROR_ALREADY_CONNECTED);
    // `fresh` was allocated but never added, so it is Initialized rather than Connected.
    EXPECT_EQ(vigem_target_remove(client.get(), fresh.get()), VIGEM_ERROR_TARGET_NOT_PLUGGED_IN);
    EXPECT_EQ(vigem_target_remove(client.get(), &brandNew), VIGEM_ERROR_TARGET_UNINITIALIZED);
    EXPECT_EQ(vigem_target_x360_update(client.get(), fresh.get(), XUSB_REPORT{}),
              VIGEM_ERROR_INVALID_TARGET);
    std::uint32_t slot = 0;
    EXPECT_EQ(vigem_target_x360_get_user_index(client.get(), fresh.get(), &slot),
              VIGEM_ERROR_INVALID_TARGET);
    // A plugged target with a null output pointer is still refused before any request.
    EXPECT_EQ(vigem_target_x360_get_user_index(client.get(), plugged.get(), nullptr),
              VIGEM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bus->requestCount.load(), requests);
}

// After plugging, add waits for the device to be ready. Success and kErrorInvalidParameter both
// count as ready. kErrorInvalidFunction makes add fail and puts the target back to Initialized.
TEST_F(ViGEmClientTest, ReadinessWaitToleratesABusWithoutIt) {
    struct Case {
        std::uint32_t readyError;
        VIGEM_ERROR expected;
        VIGEM_TARGET_STATE state;
    } cases[] = {
        {bus::kErrorSuccess, VIGEM_ERROR_NONE, VIGEM_TARGET_STATE::Connected},
        {bus::kErrorInvalidParameter, VIGEM_ERROR_NONE, VIGEM_TARGET_STATE::Connected},
        {bus::kErrorInvalidFunction, VIGEM_ERROR_TARGET_NOT_PLUGGED_IN,
         VIGEM_TARGET_STATE::Initialized},
    };
    for (const Case& c : cases) {
        auto transport = std::make_shared<test::InProcessBusTransport>();
        transport->intercept = [&](std::uint32_t code,
                                   std::uint32_t) -> std::optional<std::uint32_t> {
            return code == bus::kWaitDeviceReady ? std::optional(c.readyError) : std::nullopt;
        };
        VigemClientPtr client = vigem_alloc(transport);
        ASSERT_EQ(vigem_connect(client.get()), VIGEM_ERROR_NONE);
        VigemTargetPtr target = vigem_target_x360_alloc();
        EXPECT_EQ(vigem_target_add(client.get(), target.get()), c.expected) << c.readyError;
        EXPECT_EQ(target->State, c.state) << c.readyError;
    }
}

// Every plugin request is answered "already exists", so add walks the serials one by one up to
// 65535, then reports no free slot and leaves the target Initialized.
TEST_F(ViGEmClientTest, NoFreeSerialAfterTheWholeRange) {
    VigemClientPtr client = Connected();
    std::uint32_t lastTried = 0;
    bus->intercept = [&](std::uint32_t code, std::uint32_t serial) -> std::optional<std::uint32_t> {
        if (code != bus::kPluginTarget) {
            return std::nullopt;
        }
        lastTried = serial;
        return bus::kErrorAlreadyExists;
    };
    VigemTargetPtr target = vigem_target_x360_alloc();
    EXPECT_EQ(vigem_target_add(client.get(), target.get()), VIGEM_ERROR_NO_FREE_SLOT);
    EXPECT_EQ(lastTried, 65535u);
    EXPECT_EQ(target->State, VIGEM_TARGET_STATE::Initialized);
}

// Every request fails with "device not connected"; add stops after the first plugin attempt
// (requests + 1) instead of trying further serials.
TEST_F(ViGEmClientTest, LostConnectionEndsTheSerialSearch) {
    VigemClientPtr client = Connected();
    bus->intercept = [](std::uint32_t, std::uint32_t) -> std::optional<std::uint32_t> {
        return bus::kErrorDeviceNotConnected;
    };
    const auto requests = bus->requestCount.load();
    VigemTargetPtr target = vigem_target_x360_alloc();
    EXPECT_EQ(vigem_target_add(client.get(), target.get()), VIGEM_ERROR_BUS_NOT_FOUND);
    EXPECT_EQ(bus->requestCount.load(), requests + 1);
}

TEST_F(ViGEmClientTest, UserIndexAndUpdateErrors) {
    VigemClientPtr client = Connected();
    VigemTargetPtr target = vigem_target_x360_alloc();
    ASSERT_EQ(vigem_target_add(client.get(), target.get()), VIGEM_ERROR_NONE);
    // Each case fails every request with `busError`, or fails none when it is nullopt. `slot` is
    // what the output holds afterwards, given that it starts at 99; 99 means the output was left
    // untouched.
    struct Case {
        std::optional<std::uint32_t> busError;
        VIGEM_ERROR userIndexResult;
        VIGEM_ERROR updateResult;
        std::uint32_t slot;
    } cases[] = {
        {std::nullopt, VIGEM_ERROR_NONE, VIGEM_ERROR_NONE, 0},
        {bus::kErrorAccessDenied, VIGEM_ERROR_INVALID_TARGET, VIGEM_ERROR_INVALID_TARGET, 99},
        {bus::kErrorNoUserIndex, VIGEM_ERROR_XUSB_USERINDEX_OUT_OF_RANGE, VIGEM_ERROR_NONE, 99},
        {bus::kErrorNotFound, VIGEM_ERROR_NONE, VIGEM_ERROR_NONE, 0},  // other failures ignored
    };
    for (const Case& c : cases) {
        // The same answer is given whatever the request code, so both the user-index query and the
        // update see it.
        bus->intercept = [&](std::uint32_t, std::uint32_t) { return c.busError; };
        std::uint32_t slot = 99;
        EXPECT_EQ(vigem_target_x360_get_user_index(client.get(), target.get(), &slot),
                  c.userIndexResult);
        EXPECT_EQ(slot, c.slot);
        EXPECT_EQ(vigem_target_x360_update(client.get(), target.get(), XUSB_REPORT{}),
                  c.updateResult);
    }
}

// Targets added one by one on a single client get slots 0 to 3; the fifth target plugs fine but
// has no user index.
TEST_F(ViGEmClientTest, FifthControllerHasNoPlayerSlot) {
    VigemClientPtr client = Connected();
    std::vector<VigemTargetPtr> targets;
    for (std::uint32_t expectedSlot = 0; expectedSlot < 5; ++expectedSlot) {
        targets.push_back(vigem_target_x360_alloc());
        ASSERT_EQ(vigem_target_add(client.get(), targets.back().get()), VIGEM_ERROR_NONE);
        std::uint32_t slot = 99;
        const VIGEM_ERROR result =
            vigem_target_x360_get_user_index(client.get(), targets.back().get(), &slot);
        if (expectedSlot < 4) {
            EXPECT_EQ(result, VIGEM_ERROR_NONE);
            EXPECT_EQ(slot, expectedSlot);
        } else {
            EXPECT_EQ(result, VIGEM_ERROR_XUSB_USERINDEX_OUT_OF_RANGE);
        }
    }
}

// After disconnect the client's device is released, and an update on a target that was Connected
// now reports the bus as gone. The bus logs a single unplug for the target, flagged clientGone,
// since it was never removed through vigem_target_remove.
TEST_F(ViGEmClientTest, DisconnectClosesTheDeviceAndUnplugsOnTheBus) {
    VigemClientPtr client = Connected();
    VigemTargetPtr target = vigem_target_x360_alloc();
    ASSERT_EQ(vigem_target_add(client.get(), target.get()), VIGEM_ERROR_NONE);
    vigem_disconnect(client.get());
    EXPECT_EQ(client->device, nullptr);
    EXPECT_EQ(vigem_target_x360_update(client.get(), target.get(), XUSB_REPORT{}),
              VIGEM_ERROR_BUS_NOT_FOUND);
    const auto unplugs = bus->backend.events("unplug");
    ASSERT_EQ(unplugs.size(), 1u);
    EXPECT_TRUE(unplugs[0].clientGone);
    // vigem_free takes the client by value, so it is moved in.
    vigem_free(std::move(client));
}

}  // namespace
}  // namespace sk
