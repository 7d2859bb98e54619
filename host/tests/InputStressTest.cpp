// Many threads on one hub while seats are plugged and everything is unplugged, over the real
// socket transport to an in-process bus server. Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

#include "InputTestBus.h"
#include "bus/BusService.h"
#include "bus/linux/BusServer.h"
#include "input/ViGEmClient.h"
#include "input/ViGEmHub.h"
#include "input/linux/SocketBusTransport.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace sk {
namespace {

// A bus server on its own thread, stopped and joined on destruction.
class ServerThread {
  public:
    explicit ServerThread(const std::string& path) : service_(backend), server_(service_) {
        listening_ = server_.Listen(path);
        if (listening_) {
            thread_ = std::thread([this] { server_.Run(); });
        }
    }
    ~ServerThread() { Stop(); }
    void Stop() {
        server_.Stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool listening() const { return listening_; }

    test::MemoryPadBackend backend;

  private:
    bus::BusService service_;
    bus::BusServer server_;
    bool listening_ = false;
    std::thread thread_;
};

// Buttons that tell which seat a report came from.
std::uint16_t ButtonsForSeat(int seat) {
    return static_cast<std::uint16_t>(1u << (seat - 1));
}

TEST(InputStress, UpdatesRaceWithPlugAndUnplugAll) {
    test::TempDir dir;
    const std::string path = (dir.path() / "bus.sock").string();
    ServerThread server(path);
    ASSERT_TRUE(server.listening());
    ViGEmHub hub(std::make_shared<SocketBusTransport>(path));

    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(hub.Connect());
        const std::size_t reportsBefore = server.backend.events("report").size();
        std::array<std::atomic<std::uint64_t>, ViGEmHub::kSeatCount> sent{};
        // Stopped and joined when the round ends, also when an ASSERT ends the test early.
        std::vector<std::jthread> players;
        for (int seat = 1; seat <= ViGEmHub::kSeatCount; ++seat) {
            players.emplace_back([&hub, &sent, seat](std::stop_token stop) {
                InputMessage message;
                message.buttons = ButtonsForSeat(seat);
                while (!stop.stop_requested()) {
                    ++message.sequence;
                    message.leftStickX = static_cast<std::int16_t>(message.sequence);
                    hub.Update(seat, message);
                    hub.Release(seat + 1);  // also neutral reports on the neighbour
                    ++sent[seat - 1];
                }
            });
        }
        for (int seat = 1; seat <= ViGEmHub::kSeatCount; ++seat) {
            ASSERT_TRUE(hub.Plug(seat)) << "round " << round << " seat " << seat;
        }
        // Reports reach the controllers before everything is unplugged under the players.
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                return server.backend.events("report").size() >=
                       reportsBefore + 4 * ViGEmHub::kSeatCount;
            },
            std::chrono::seconds(10)));
        hub.UnplugAll();  // while the players keep sending
        // Every player goes on sending to the unplugged hub for a while.
        std::array<std::uint64_t, ViGEmHub::kSeatCount> atUnplug{};
        for (std::size_t i = 0; i < sent.size(); ++i) {
            atUnplug[i] = sent[i].load() + 10;
        }
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                for (std::size_t i = 0; i < sent.size(); ++i) {
                    if (sent[i].load() < atUnplug[i]) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(10)));
        for (std::jthread& player : players) {
            player.request_stop();
        }
        players.clear();
        EXPECT_FALSE(hub.connected());
    }
    server.Stop();

    // Each round plugs serials 1..4 for seats 1..4 in order, so a report's serial names the
    // seat whose buttons it must carry (or it is a neutral report).
    std::size_t reports = 0;
    for (const test::PadEvent& event : server.backend.events("report")) {
        ++reports;
        const std::uint16_t expected = MapButtons(ButtonsForSeat(static_cast<int>(event.serial)));
        EXPECT_TRUE(event.report.wButtons == expected || event.report == XUSB_REPORT{})
            << "serial " << event.serial << " got buttons " << event.report.wButtons;
    }
    EXPECT_GT(reports, 0u);
    EXPECT_EQ(server.backend.events("plug").size(), 4u * kRounds);
    EXPECT_EQ(server.backend.events("unplug").size(), 4u * kRounds);
    for (const test::PadEvent& event : server.backend.events("unplug")) {
        EXPECT_FALSE(event.clientGone);  // every controller was removed by UnplugAll itself
    }
}

TEST(InputStress, ConcurrentRequestsGetTheirOwnReplies) {
    test::TempDir dir;
    const std::string path = (dir.path() / "bus.sock").string();
    ServerThread server(path);
    ASSERT_TRUE(server.listening());
    VigemClientPtr client = vigem_alloc(std::make_shared<SocketBusTransport>(path));
    ASSERT_EQ(vigem_connect(client.get()), VIGEM_ERROR_NONE);
    std::vector<VigemTargetPtr> targets;
    for (int i = 0; i < 4; ++i) {
        targets.push_back(vigem_target_x360_alloc());
        ASSERT_EQ(vigem_target_add(client.get(), targets.back().get()), VIGEM_ERROR_NONE);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 300; ++n) {
                std::uint32_t slot = 99;
                if (vigem_target_x360_get_user_index(client.get(), targets[i].get(), &slot) !=
                        VIGEM_ERROR_NONE ||
                    slot != static_cast<std::uint32_t>(i)) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    for (VigemTargetPtr& target : targets) {
        EXPECT_EQ(vigem_target_remove(client.get(), target.get()), VIGEM_ERROR_NONE);
    }
    vigem_disconnect(client.get());
}

}  // namespace
}  // namespace sk
