// Many threads on one hub while seats are plugged and everything is unplugged, over the real
// socket transport to an in-process bus server. Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "InputTestBus.h"
#include "bus/BusService.h"
#include "bus/linux/BusServer.h"
#include "input/BusProtocol.h"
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

// A transport over the in-process bus that holds back the report requests for one serial
// until the test lets them through: a bus slow to answer one controller.
class GatedTransport : public IBusTransport {
  public:
    explicit GatedTransport(std::uint32_t heldSerial) : heldSerial_(heldSerial) {}

    std::vector<std::string> FindBusInterfaces() override { return bus->FindBusInterfaces(); }
    std::unique_ptr<IBusDevice> Open(const std::string& path, std::uint32_t& error) override {
        std::unique_ptr<IBusDevice> inner = bus->Open(path, error);
        if (!inner) {
            return nullptr;
        }
        return std::make_unique<Device>(*this, std::move(inner));
    }

    // Lets the held requests (and every later one) through.
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // Report requests for the held serial waiting (or done waiting) so far.
    int held() const { return held_.load(); }

    std::shared_ptr<test::InProcessBusTransport> bus =
        std::make_shared<test::InProcessBusTransport>();

  private:
    class Device : public IBusDevice {
      public:
        Device(GatedTransport& gate, std::unique_ptr<IBusDevice> inner)
            : gate_(gate), inner_(std::move(inner)) {}
        std::uint32_t Request(std::uint32_t code, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output) override {
            if (code == bus::kSubmitReport && input.size() >= 8 &&
                bus::ReadU32(input.data() + 4) == gate_.heldSerial_) {
                gate_.Hold();
            }
            return inner_->Request(code, input, output);
        }

      private:
        GatedTransport& gate_;
        std::unique_ptr<IBusDevice> inner_;
    };

    void Hold() {
        ++held_;
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

    const std::uint32_t heldSerial_;
    std::atomic<int> held_{0};
    bool open_ = false;
    // Guards open_.
    std::mutex mutex_;
    std::condition_variable opened_;
};

TEST(InputStress, ASlowSeatDoesNotHoldUpTheOthers) {
    auto transport = std::make_shared<GatedTransport>(1);  // seat 1's controller is serial 1
    ViGEmHub hub(transport);
    ASSERT_TRUE(hub.Connect());
    ASSERT_TRUE(hub.Plug(ViGEmHub::kSeatCount));
    InputMessage message;
    message.buttons = ButtonsForSeat(1);
    std::jthread slow([&] { hub.Update(1, message); });
    ASSERT_TRUE(test::WaitUntil([&] { return transport->held() == 1; }, std::chrono::seconds(10)));

    // Seat 1's request is in progress: the other seats' reports get through all the same.
    std::atomic<int> done{0};
    std::jthread others([&] {
        for (int seat = 2; seat <= ViGEmHub::kSeatCount; ++seat) {
            InputMessage other;
            other.buttons = ButtonsForSeat(seat);
            hub.Update(seat, other);
            ++done;
        }
    });
    EXPECT_TRUE(test::WaitUntil([&] { return done.load() == ViGEmHub::kSeatCount - 1; },
                                std::chrono::seconds(10)));
    transport->Open();
    slow.join();
    others.join();
    EXPECT_EQ(transport->bus->backend.events("report").size(),
              static_cast<std::size_t>(ViGEmHub::kSeatCount));
    hub.UnplugAll();
}

TEST(InputStress, UnplugAllWaitsForTheSeatsReportInProgress) {
    auto transport = std::make_shared<GatedTransport>(1);
    ViGEmHub hub(transport);
    ASSERT_TRUE(hub.Connect());
    ASSERT_TRUE(hub.Plug(2));
    InputMessage message;
    message.buttons = ButtonsForSeat(1);
    std::jthread slow([&] { hub.Update(1, message); });
    ASSERT_TRUE(test::WaitUntil([&] { return transport->held() == 1; }, std::chrono::seconds(10)));
    std::jthread unplug([&] { hub.UnplugAll(); });
    // Give UnplugAll the chance to run ahead of the held report (it must not).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    transport->Open();
    slow.join();
    unplug.join();
    hub.Update(1, message);  // after UnplugAll: reaches nothing

    // The report landed on the controller before it was removed, and nothing came after.
    const std::vector<test::PadEvent> events = transport->bus->backend.events();
    std::vector<std::string> serialOne;
    for (const test::PadEvent& event : events) {
        if (event.serial == 1 && (event.op == "report" || event.op == "unplug")) {
            serialOne.push_back(event.op);
        }
    }
    EXPECT_EQ(serialOne, (std::vector<std::string>{"report", "unplug"}));
    EXPECT_FALSE(hub.plugged(1));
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
