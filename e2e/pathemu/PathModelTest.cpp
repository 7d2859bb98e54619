// The path emulator's models fed times and frames: the bottleneck's rate and drop-tail queue,
// the delay line's jitter and ordering, the loss model's long-run loss and bursts, and one
// direction with its profile changed mid-run and its memory cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DelayLine.h"
#include "LossModel.h"
#include "PathDirection.h"
#include "RateQueue.h"

namespace {

using namespace std::chrono_literals;
using sk::Frame;
using sk::PathTime;

// A frame of `bytes` bytes carrying a sequence number in its first four.
Frame numbered(std::uint32_t sequence, std::size_t bytes = 100) {
    // The size is raised to at least four bytes so the sequence number always fits: numbered(7, 2)
    // gives a 4-byte frame.
    Frame frame(std::max<std::size_t>(bytes, sizeof sequence));
    // Stored in host byte order; sequenceOf reads it back the same way, so the round trip holds
    // within one process.
    std::memcpy(frame.data(), &sequence, sizeof sequence);
    return frame;
}

std::uint32_t sequenceOf(const Frame& frame) {
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, frame.data(), sizeof sequence);
    return sequence;
}

TEST(RateQueueTest, DropsOnlyFramesThatWouldWaitBeyondTheQueueTime) {
    struct Case {
        std::uint64_t bitsPerSecond;
        PathTime queue;
        std::size_t frameBytes;
        int offered;   // all at once
        // Worked for the first row: 1000 bytes are 8000 bits, which take 1 ms at 8 Mbit/s, so
        // frames waiting 0, 1, ..., 10 ms fit a 10 ms queue and 11 of the 20 are accepted.
        int accepted;  // frame k waits k frame times; accepted while that is within the queue
    };
    // Fourth row: 1500 bytes at 1 Mbit/s take 12 ms, and 300 / 12 = 25, so waits 0..300 ms give 26
    // frames; the zero rate row accepts all 100.
    const Case cases[] = {
        {8'000'000, 10ms, 1000, 20, 11},     // 1 ms a frame: waits 0..10 ms fit
        {8'000'000, 0ms, 1000, 5, 1},        // no queue: only the frame on the wire
        {80'000'000, 10ms, 1000, 200, 101},  // 100 us a frame
        {1'000'000, 300ms, 1500, 50, 26},    // 12 ms a frame: the bloated home uplink
        {0, 10ms, 1500, 100, 100},           // no limit: nothing waits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitsPerSecond);
        sk::RateQueue queue;
        queue.configure(c.bitsPerSecond, c.queue);
        int accepted = 0;
        for (int i = 0; i < c.offered; ++i) {
            // Every frame is offered at time zero, so nothing has left when the later ones arrive.
            accepted += queue.push(numbered(i, c.frameBytes), 0ms) ? 1 : 0;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(queue.size(), static_cast<std::size_t>(c.accepted));
    }
}

TEST(RateQueueTest, MakesRoomAsItDrains) {
    sk::RateQueue queue;
    queue.configure(8'000'000, 10ms);  // 1000-byte frames take 1 ms
    for (int i = 0; i < 20; ++i) {
        // Only 11 of these 20 are kept, as in the first case of the test above.
        queue.push(numbered(i, 1000), 0ms);
    }
    // By 5 ms five frames have left; the head has just started, so five more fit.
    for (int i = 0; i < 5; ++i) {
        // Frame i departs once its own 1 ms transmission ends, at (i + 1) ms.
        ASSERT_EQ(queue.nextDeparture(), PathTime(1ms) * (i + 1));
        queue.pop();
    }
    int accepted = 0;
    for (int i = 0; i < 10; ++i) {
        // After five pops, six frames remain, so the new ones would wait 6, 7, 8, 9 and 10 ms;
        // those five fit the 10 ms queue and the rest are dropped.
        accepted += queue.push(numbered(100 + i, 1000), 5ms) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 5);
}

// Offers twice the rate for two seconds and counts what leaves in the middle second.
TEST(RateQueueTest, HoldsTheRateOverAWindow) {
    const std::uint64_t rates[] = {1'000'000, 8'000'000, 50'000'000};
    constexpr std::size_t kFrameBytes = 1200;
    for (const std::uint64_t rate : rates) {
        SCOPED_TRACE(rate);
        sk::RateQueue queue;
        queue.configure(rate, 50ms);
        // Half of one frame's transmission time, which offers twice the rate: at 1 Mbit/s a
        // 9600-bit frame takes 9.6 ms, so frames are offered every 4.8 ms.
        const PathTime spacing(static_cast<std::int64_t>(kFrameBytes * 8 * 1e9 / (2.0 * rate)));
        std::uint64_t bytesInWindow = 0;
        PathTime lastDeparture{0};
        auto drainUntil = [&](PathTime until) {
            // Pops, in order, every frame whose departure falls at or before `until`, and checks
            // that departures never go backwards.
            for (auto at = queue.nextDeparture(); at && *at <= until; at = queue.nextDeparture()) {
                ASSERT_GE(*at, lastDeparture);
                lastDeparture = *at;
                const Frame frame = queue.pop();
                // The window skips the first half second and everything after 1.5 s, so it avoids
                // the start-up and the final drain.
                if (*at > 500ms && *at <= 1500ms) {
                    bytesInWindow += frame.size();
                }
            }
        };
        for (PathTime now{0}; now < 2s; now += spacing) {
            // Draining before each push frees the room that departures up to `now` have made, so
            // the queue stays full at the offered load.
            drainUntil(now);
            queue.push(numbered(0, kFrameBytes), now);
        }
        drainUntil(10s);
        // One second of the link's rate in bytes: 1 Mbit/s gives 125000; the tolerance of two
        // frames covers the window's edges.
        const double expected = rate / 8.0;
        EXPECT_NEAR(static_cast<double>(bytesInWindow), expected, 2.0 * kFrameBytes);
    }
}

TEST(DelayLineTest, JitterReordersOnlyWhenAllowed) {
    struct Case {
        PathTime delay;
        PathTime jitter;
        bool reorder;
        bool expectOvertaking;
    };
    const Case cases[] = {
        {20ms, 0ms, false, false},
        {20ms, 5ms, false, false},
        {20ms, 5ms, true, true},
        {2ms, 10ms, false, false},  // jitter larger than the delay: clamped at zero, in order
    };
    constexpr PathTime kSpacing = 1ms;
    constexpr int kFrames = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.delay.count() << "/" << c.jitter.count() << "/" << c.reorder);
        // A fixed seed makes the jitter draws, and so the outcome, the same on every run.
        sk::DelayLine line(7);
        line.configure(c.delay, c.jitter, c.reorder);
        for (int i = 0; i < kFrames; ++i) {
            line.push(numbered(i), kSpacing * i);
        }
        bool overtaken = false;
        std::int64_t previous = -1;
        double totalDelayMs = 0.0;
        PathTime previousDue{0};
        for (int n = 0; n < kFrames; ++n) {
            const PathTime due = *line.nextDue();
            ASSERT_GE(due, previousDue);  // delivered in due order
            previousDue = due;
            const std::uint32_t sequence = sequenceOf(line.pop());
            // Each frame was pushed at its sequence number times the spacing, so frame 10, pushed
            // at 10 ms and due at 31 ms, was held 21 ms.
            const PathTime held = due - kSpacing * sequence;
            // The lower bound is clamped at zero, so in the 2 ms delay and 10 ms jitter row it is
            // 0.
            ASSERT_GE(held, std::max(PathTime(0), c.delay - c.jitter));
            if (c.reorder) {
                ASSERT_LE(held, c.delay + c.jitter);
            }
            totalDelayMs += std::chrono::duration<double, std::milli>(held).count();
            // A frame is counted as overtaken when its sequence is below the highest already
            // delivered.
            overtaken = overtaken || static_cast<std::int64_t>(sequence) < previous;
            previous = std::max<std::int64_t>(previous, sequence);
        }
        EXPECT_EQ(overtaken, c.expectOvertaking);
        EXPECT_EQ(line.size(), 0u);
        if (c.reorder || c.jitter == 0ms) {
            // Independent draws centred on the delay.
            const double delayMs = std::chrono::duration<double, std::milli>(c.delay).count();
            EXPECT_NEAR(totalDelayMs / kFrames, delayMs, 0.25);
        }
    }
}

TEST(LossModelTest, LongRunLossAndBurstLengthMatchTheModel) {
    struct Case {
        sk::GilbertElliott burst;
        double loss;
        double meanBurst;  // mean run of consecutive losses; 0: not checked
    };
    const Case cases[] = {
        {{0.0, 1.0, 0.0, 0.0}, 0.0, 0.0},    {{0.0, 1.0, 0.0, 0.0}, 0.01, 1.0 / 0.99},
        {{0.01, 0.25, 0.0, 1.0}, 0.0, 4.0},  // every bad-state frame lost: runs of 1/leaveBad
        {{0.02, 0.5, 0.001, 0.3}, 0.0, 0.0}, {{0.05, 0.1, 0.0, 0.5}, 0.02, 0.0},
    };
    constexpr int kFrames = 400000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.burst.enterBad << "/" << c.burst.leaveBad << "/" << c.burst.lossGood
                     << "/" << c.burst.lossBad << "+" << c.loss);
        sk::LossModel model(42);
        model.configure(c.loss, c.burst);
        int lost = 0;
        int runs = 0;
        bool previousLost = false;
        for (int i = 0; i < kFrames; ++i) {
            const bool isLost = model.lose();
            lost += isLost ? 1 : 0;
            // Counts only the first loss of each run, so lost / runs is the mean run length.
            runs += isLost && !previousLost ? 1 : 0;
            previousLost = isLost;
        }
        // A frame survives only if it survives both the plain loss and the burst model: 1% plain
        // loss with no burst loss gives 0.01.
        const double expected = 1.0 - (1.0 - c.loss) * (1.0 - c.burst.stationaryLoss());
        const double measured = static_cast<double>(lost) / kFrames;
        // The 1e-9 floor makes a zero expectation demand that no frame at all is lost.
        EXPECT_NEAR(measured, expected, std::max(0.1 * expected, 1e-9));
        // A zero meanBurst also keeps the division away from the rows where runs can be zero.
        if (c.meanBurst > 0.0) {
            EXPECT_NEAR(static_cast<double>(lost) / runs, c.meanBurst, 0.1 * c.meanBurst);
        }
    }
}

TEST(LossModelTest, TheSeedDecidesTheSequence) {
    const sk::GilbertElliott burst{0.05, 0.3, 0.0, 0.7};
    auto pattern = [&](std::uint64_t seed) {
        sk::LossModel model(seed);
        model.configure(0.01, burst);
        std::vector<bool> lost;
        for (int i = 0; i < 2000; ++i) {
            lost.push_back(model.lose());
        }
        return lost;
    };
    EXPECT_EQ(pattern(3), pattern(3));
    // Over 2000 draws, two seeds are expected to give different patterns.
    EXPECT_NE(pattern(3), pattern(4));
}

struct Delivery {
    PathTime at;
    std::size_t bytes;
};

// Offers 16 Mbit/s of 1000-byte frames for two seconds through an 8 Mbit/s bottleneck that
// drops to 4 Mbit/s at one second.
TEST(PathDirectionTest, ARateChangeMidRunTakesEffect) {
    sk::LinkProfile profile;
    profile.rateBitsPerSecond = 8'000'000;
    profile.queue = 100ms;
    profile.delay = 10ms;
    // The cap of 100000 frames is far above what this run holds, so only the queue drops frames.
    sk::PathDirection path(profile, 1, 100000);
    std::vector<Delivery> delivered;
    auto drainUntil = [&](PathTime until) {
        // Steps from event to event; an event may be a departure from the bottleneck with no
        // delivery, in which case popDue gives nothing.
        for (auto at = path.nextEvent(); at && *at <= until; at = path.nextEvent()) {
            while (auto frame = path.popDue(*at)) {
                delivered.push_back({*at, frame->size()});
            }
        }
    };
    bool changed = false;
    int pushed = 0;
    // One 1000-byte frame every 500 us offers 16 Mbit/s, twice the first rate.
    for (PathTime now{0}; now < 2s; now += 500us, ++pushed) {
        drainUntil(now);
        // The change lands before the frame pushed at 1 s, so that frame already meets the new
        // rate.
        if (!changed && now >= 1s) {
            profile.rateBitsPerSecond = 4'000'000;
            path.setProfile(profile);
            changed = true;
        }
        path.push(numbered(pushed, 1000), now);
    }
    drainUntil(10s);
    auto mbitBetween = [&](PathTime from, PathTime to) {
        std::size_t bytes = 0;
        for (const auto& d : delivered) {
            bytes += d.at >= from && d.at < to ? d.bytes : 0;
        }
        return bytes * 8.0 / std::chrono::duration<double>(to - from).count() / 1e6;
    };
    // The windows leave out the start, the span around the change at 1 s, and the tail.
    EXPECT_NEAR(mbitBetween(200ms, 900ms), 8.0, 0.1);
    EXPECT_NEAR(mbitBetween(1300ms, 1900ms), 4.0, 0.1);
    const auto& counters = path.counters();
    EXPECT_EQ(counters.forwarded, delivered.size());
    // With everything drained by 10 s, each pushed frame is either forwarded or counted in exactly
    // one drop counter.
    EXPECT_EQ(counters.forwarded + counters.droppedByQueue + counters.droppedByLoss,
              static_cast<std::uint64_t>(pushed));
    EXPECT_GT(counters.droppedByQueue, 0u);
    EXPECT_EQ(counters.droppedByLoss, 0u);
}

TEST(PathDirectionTest, DeliversAfterTheDelayAndNotBefore) {
    sk::LinkProfile profile;
    profile.delay = 30ms;
    sk::PathDirection path(profile, 1, 10);
    // Pushed at 5 ms with a 30 ms delay, the frame is due at exactly 35 ms.
    path.push(numbered(1), 5ms);
    EXPECT_FALSE(path.popDue(35ms - 1ns));
    EXPECT_EQ(path.nextEvent(), PathTime(35ms));
    EXPECT_TRUE(path.popDue(35ms));
    EXPECT_FALSE(path.nextEvent());
}

TEST(PathDirectionTest, HoldsNoMoreThanItsCap) {
    sk::LinkProfile profile;
    profile.rateBitsPerSecond = 1'000'000;
    profile.queue = 10s;
    profile.delay = 1s;
    sk::PathDirection path(profile, 1, 100);
    // At 1 Mbit/s a 1500-byte frame takes 12 ms, so a 10 s queue alone would take far more than
    // 100; the cap is what limits, and the 900 frames beyond it count as queue drops.
    for (int i = 0; i < 1000; ++i) {
        path.push(numbered(i, 1500), 0ms);
    }
    EXPECT_EQ(path.held(), 100u);
    EXPECT_EQ(path.counters().droppedByQueue, 900u);
}

}  // namespace
