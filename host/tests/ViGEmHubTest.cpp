// The hub against a real skylark-bus --record started by each test.
#include <gtest/gtest.h>

#include <chrono>

#include "BusProcess.h"
#include "input/InputMessage.h"
#include "input/ViGEmHub.h"
#include "support/CapturedOutput.h"
#include "support/ScopedEnv.h"

namespace sk {
namespace {

using nlohmann::json;

// Each test starts its own bus process in recording mode. `socket` is declared after `bus` so
// that, in member initialisation order, the bus already knows its socket path when SK_BUS_SOCKET
// is set for the hubs the test creates.
class ViGEmHubTest : public ::testing::Test {
  protected:
    // On failure the bus log is printed to show why it did not start.
    void SetUp() override { ASSERT_TRUE(bus.Start()) << bus.logText(); }

    test::BusProcess bus;
    test::ScopedEnv socket{"SK_BUS_SOCKET", bus.socketPath()};
};

// Every line of `text` that contains `fragment`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& fragment) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (line.find(fragment) != std::string::npos) {
            // Keeps the text after the log prefix. The "] " looked for is the first one after
            // "][", so "[t][info] ViGEmHub: x" yields "ViGEmHub: x".
            lines.push_back(line.substr(line.find("] ", line.find("][")) + 2));
        }
        // Skips the newline; a last line without one ends at text.size(), so the loop then stops.
        start = end + 1;
    }
    return lines;
}

// Plug(n) plugs every seat up to n that is still empty, in ascending order. Plug(3) plugs seats 1
// to 3, Plug(2) then succeeds with nothing new, and seats 0 and 5 are out of range. Plug(4) adds
// only seat 4, as the log and the four bus records show.
TEST_F(ViGEmHubTest, PlugFillsSeatsInAscendingOrderOnce) {
    ViGEmHub hub;
    test::CapturedOutput captured;
    ASSERT_TRUE(hub.Connect());
    ASSERT_TRUE(hub.Plug(3));
    EXPECT_TRUE(hub.Plug(2));
    EXPECT_FALSE(hub.Plug(0));
    EXPECT_FALSE(hub.Plug(5));
    EXPECT_FALSE(hub.plugged(4));
    EXPECT_TRUE(hub.Plug(4));  // the last seat
    const std::string output = captured.out();
    EXPECT_EQ(LinesWith(output, "ViGEmHub: "),
              (std::vector<std::string>{"ViGEmHub: connected to ViGEmBus",
                                        "ViGEmHub: Mando 1 plugged (XInput slot 0)",
                                        "ViGEmHub: Mando 2 plugged (XInput slot 1)",
                                        "ViGEmHub: Mando 3 plugged (XInput slot 2)",
                                        "ViGEmHub: Mando 4 plugged (XInput slot 3)"}));
    // Seat i+1 gets serial i+1 and XInput slot i, all as the same Xbox 360 target type.
    const auto plugs = bus.Records("plug");
    ASSERT_EQ(plugs.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(plugs[i]["serial"], i + 1);
        EXPECT_EQ(plugs[i]["slot"], i);
        EXPECT_EQ(plugs[i]["vendor"], 0x045E);
        EXPECT_EQ(plugs[i]["product"], 0x028E);
        EXPECT_EQ(plugs[i]["type"], 0);
    }
    // Each plug was followed by the readiness wait and at least one slot question.
    EXPECT_EQ(bus.Records("ready").size(), 4u);
    // At least four, since the hub may ask for a slot more than once per plug.
    EXPECT_GE(bus.Records("userIndex").size(), 4u);
    // One version check, from the single Connect.
    EXPECT_EQ(bus.Records("version").size(), 1u);
    EXPECT_TRUE(hub.plugged(4));
}

TEST_F(ViGEmHubTest, UpdateAndReleaseReachTheSeatsController) {
    ViGEmHub hub;
    InputMessage message;
    // The hub remaps these bits to the XUSB layout, which is why the report below shows 0x1030.
    message.buttons = 0x00C1;  // A, back, start
    message.leftStickX = -32768;
    message.leftStickY = 32767;
    message.rightStickX = 1234;
    message.rightStickY = -1;
    message.leftTrigger = 17;
    message.rightTrigger = 255;
    // Update and Release do nothing and return nothing when the hub has no bus connection or no
    // controller at that seat.
    hub.Update(1, message);  // not connected: nothing
    ASSERT_TRUE(hub.Connect());
    hub.Update(1, message);  // no controller yet: nothing
    // Plug(2) plugs seats 1 and 2, so the later Update(1) also reaches a controller, with serial
    // 1.
    ASSERT_TRUE(hub.Plug(2));
    hub.Update(2, message);
    hub.Release(2);
    hub.Update(1, message);
    hub.Update(3, message);  // no controller at seat 3
    hub.Update(0, message);
    hub.Release(4);
    // Reports come in asynchronously, so the test waits for the three expected ones before reading
    // them.
    ASSERT_TRUE(bus.WaitForRecords("report", 3));
    const auto reports = bus.Records("report");
    ASSERT_EQ(reports.size(), 3u);
    // The client id is assigned by the bus, so it is copied from the record rather than predicted.
    EXPECT_EQ(reports[0], json({{"op", "report"},
                                {"client", reports[0]["client"]},
                                {"serial", 2},
                                {"buttons", 0x1030},
                                {"leftTrigger", 17},
                                {"rightTrigger", 255},
                                {"thumbLX", -32768},
                                {"thumbLY", 32767},
                                {"thumbRX", 1234},
                                {"thumbRY", -1}}));
    // Release sends an all-zero report; the controller stays plugged.
    EXPECT_EQ(reports[1], json({{"op", "report"},
                                {"client", reports[0]["client"]},
                                {"serial", 2},
                                {"buttons", 0},
                                {"leftTrigger", 0},
                                {"rightTrigger", 0},
                                {"thumbLX", 0},
                                {"thumbLY", 0},
                                {"thumbRX", 0},
                                {"thumbRY", 0}}));
    EXPECT_EQ(reports[2]["serial"], 1);
    EXPECT_EQ(reports[2]["buttons"], 0x1030);
    EXPECT_TRUE(hub.plugged(2));  // released, still plugged
}

// The inner block destroys the hub before the records are read, so any unplugs done on destruction
// would be counted too. There are still exactly two, both from the first UnplugAll.
TEST_F(ViGEmHubTest, UnplugAllRemovesEverythingOnce) {
    {
        ViGEmHub hub;
        ASSERT_TRUE(hub.Connect());
        ASSERT_TRUE(hub.Plug(2));
        testing::internal::CaptureStdout();
        hub.UnplugAll();
        hub.UnplugAll();  // disconnected now: logs nothing
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(LinesWith(output, "ViGEmHub"),
                  std::vector<std::string>{"ViGEmHub: all virtual controllers unplugged"});
        EXPECT_FALSE(hub.connected());
        EXPECT_FALSE(hub.plugged(1));
        InputMessage message;
        hub.Update(1, message);
        // After UnplugAll the hub is disconnected, so Plug fails until Connect is called again.
        EXPECT_FALSE(hub.Plug(1));
    }
    const auto unplugs = bus.Records("unplug");
    ASSERT_EQ(unplugs.size(), 2u);
    EXPECT_EQ(unplugs[0]["serial"], 1);
    EXPECT_EQ(unplugs[1]["serial"], 2);
    // false: this unplug was requested by the hub, not done by the bus because its client went
    // away.
    EXPECT_EQ(unplugs[0]["clientGone"], false);
    EXPECT_TRUE(bus.Records("report").empty());
}

// UnplugAll drops the connection, but Connect works again, and the freed serial 1 is taken again.
TEST_F(ViGEmHubTest, HubCanConnectAgainAfterUnplugAll) {
    ViGEmHub hub;
    ASSERT_TRUE(hub.Connect());
    ASSERT_TRUE(hub.Plug(1));
    hub.UnplugAll();
    ASSERT_TRUE(hub.Connect());
    ASSERT_TRUE(hub.Plug(1));
    EXPECT_EQ(bus.Records("plug").size(), 2u);
    EXPECT_EQ(bus.Records("plug")[1]["serial"], 1);  // the serial was free again
}

// Each hub is its own bus client. The second hub's seat 1 skips the first hub's serial and slot,
// getting serial 2 and slot 1.
TEST_F(ViGEmHubTest, TwoHostsShareTheBus) {
    ViGEmHub first;
    ViGEmHub second;
    ASSERT_TRUE(first.Connect());
    ASSERT_TRUE(second.Connect());
    ASSERT_TRUE(first.Plug(1));
    ASSERT_TRUE(second.Plug(1));
    const auto plugs = bus.Records("plug");
    ASSERT_EQ(plugs.size(), 2u);
    EXPECT_EQ(plugs[1]["serial"], 2);
    EXPECT_EQ(plugs[1]["slot"], 1);
    EXPECT_NE(plugs[0]["client"], plugs[1]["client"]);
}

// With the bus killed, update, release, a failing plug and UnplugAll all return within three
// seconds. Plug logs the failure to stderr, and UnplugAll still clears the hub's plugged seats.
TEST_F(ViGEmHubTest, VanishedBusLeavesTheHubUsable) {
    ViGEmHub hub;
    ASSERT_TRUE(hub.Connect());
    ASSERT_TRUE(hub.Plug(1));
    bus.Kill();
    const auto start = std::chrono::steady_clock::now();
    InputMessage message;
    hub.Update(1, message);
    hub.Release(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(hub.Plug(2));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("ViGEmHub: vigem_target_add failed for Mando 2"), std::string::npos)
        << errors;
    hub.UnplugAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(hub.plugged(1) == false);
}

// Two unusable paths are tried: a socket file that does not exist, and a regular file. Connect
// prints one error line, and the later calls do nothing; UnplugAll prints nothing because nothing
// was connected.
TEST(ViGEmHubWithoutBus, NoBusMeansNoControllers) {
    test::TempDir dir;
    for (const std::string& path :
         {(dir.path() / "missing.sock").string(), dir.Write("not-a-socket", "x").string()}) {
        test::ScopedEnv socket("SK_BUS_SOCKET", path);
        ViGEmHub hub;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(hub.Connect());
        EXPECT_FALSE(hub.Plug(1));
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(
            LinesWith(errors, "ViGEmHub"),
            std::vector<std::string>{"ViGEmHub: vigem_connect failed (is ViGEmBus installed?)"});
        hub.Update(1, InputMessage{});
        hub.Release(1);
        testing::internal::CaptureStdout();
        hub.UnplugAll();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// A socket file with no process behind it makes connect fail the same way as no socket at all.
TEST(ViGEmHubWithoutBus, StaleSocketOfADeadBusIsNoBus) {
    test::BusProcess bus;
    ASSERT_TRUE(bus.Start());
    bus.Kill();  // leaves its socket file behind
    test::ScopedEnv socket("SK_BUS_SOCKET", bus.socketPath());
    ViGEmHub hub;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(hub.Connect());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("vigem_connect failed (is ViGEmBus installed?)"), std::string::npos);
}

}  // namespace
}  // namespace sk
