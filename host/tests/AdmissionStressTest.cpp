// Players coming and going while video goes out and input comes in, each from the thread it
// uses in a session: built under ThreadSanitizer too (label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ServeFakes.h"
#include "app/Admission.h"
#include "app/VideoGroups.h"
#include "app/VideoPath.h"

namespace {

TEST(AdmissionStressTest, SeatingRemovalSendsAndInputInterleaveSafely) {
    sk::test::FakeSessionWorld world;
    sk::Admission admission(world.Ports(), true, nullptr);
    std::atomic<bool> done{false};
    constexpr int kRounds = 400;

    testing::internal::CaptureStdout();
    std::thread signaling([&] {  // seats, reseats and kicks
        for (int i = 0; i < kRounds; ++i) {
            const std::string id = "player" + std::to_string(i % 6);
            admission.OnClientAssigned(id, 1 + i % 4);
            if (i % 7 == 0) {
                admission.OnKick(id);
            }
        }
    });
    std::thread capture([&] {  // video fan-out from snapshots
        const uint8_t packet[64] = {};
        uint32_t timestamp = 0;
        while (!done) {
            sk::SendVideoToGroup(admission.SnapshotPeers(), sk::VideoCodec::H264, packet,
                                 sizeof(packet), timestamp += 1500);
        }
    });
    std::thread peers([&] {  // connection states and input from the WebRTC threads
        const uint8_t message[16] = {0x53, 1};
        for (int i = 0; !done; ++i) {
            if (auto link = world.Link("player" + std::to_string(i % 6))) {
                link->events.onInputMessage(message, sizeof(message));
                if (i % 11 == 0) {
                    link->events.onStateChange(i % 2 ? "failed" : "connected");
                }
            }
        }
    });
    // The main thread's loop.
    for (int tick = 0; tick < 200; ++tick) {
        admission.RemoveQueued();
        admission.TakeBurstKeyframe();
        std::this_thread::yield();
    }
    signaling.join();
    done = true;
    capture.join();
    peers.join();
    admission.RemoveQueued();
    const int left = admission.peerCount();
    EXPECT_EQ(static_cast<size_t>(left), admission.SnapshotPeers().size());
    EXPECT_LE(left, 6);
    admission.CloseAll();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(admission.peerCount(), 0);
    EXPECT_TRUE(admission.SnapshotPeers().empty());
}

}  // namespace
