/*
 * Tests sk::PcmMixer, which sums interleaved stereo int16 sources and hands out blocks paced by a
 * clock. Every test fixes t0_ and passes explicit time points to Write and Mix, so the timing is
 * deterministic. Mix is called repeatedly at one instant until it returns zero frames. The numbers
 * show a rate of 48 frames per ms, so one 10 ms period is 480 frames. The cases cover silence
 * filling, saturating sums, waiting for live sources, source removal, the queue limit, and
 * WaitForData waking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "audio/PcmMixer.h"

namespace {

using namespace std::chrono_literals;
using Clock = sk::PcmMixer::Clock;

// Both channels carry `value`. size_t keeps frames*2 from overflowing 32 bits; for example,
// Constant(7, 960) holds 1920 samples.
std::vector<int16_t> Constant(int16_t value, uint32_t frames) {
    return std::vector<int16_t>(size_t{frames} * 2, value);
}

// Copies a block's frames*2 interleaved samples.
std::vector<int16_t> Samples(const sk::PcmMixer::Block& block) {
    return std::vector<int16_t>(block.samples, block.samples + size_t{block.frames} * 2);
}

class PcmMixerTest : public testing::Test {
  protected:
    void Write(sk::PcmMixer::SourceId id, int16_t value, uint32_t frames, Clock::duration at) {
        const std::vector<int16_t> samples = Constant(value, frames);
        mixer_.Write(id, samples.data(), frames, t0_ + at);
    }
    // Every frame the mixer hands out at `at`, block after block.
    uint32_t Drain(Clock::duration at, bool* allSilent = nullptr) {
        uint32_t total = 0;
        for (sk::PcmMixer::Block block = mixer_.Mix(t0_ + at); block.frames > 0;
             block = mixer_.Mix(t0_ + at)) {
            if (allSilent != nullptr) {
                *allSilent = *allSilent && block.silent;
            }
            total += block.frames;
        }
        return total;
    }

    // One origin per test; every time point is an offset from it.
    const Clock::time_point t0_ = Clock::now();
    sk::PcmMixer mixer_;
};

TEST_F(PcmMixerTest, NothingBeforeStart) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    Write(a, 100, 480, 0ms);
    EXPECT_EQ(mixer_.Mix(t0_ + 100ms).frames, 0u);
}

// With no sources, nothing comes before one period. At 10 ms one silent 480-frame block arrives,
// then nothing more at that instant. Draining every 10 ms up to 1000 ms totals 48000 frames. At
// 1500 ms the missing 500 ms come as 24000 frames.
TEST_F(PcmMixerTest, SilenceComesAtTheRealTimeRateOnePeriodAtATime) {
    mixer_.Start(t0_);
    EXPECT_EQ(mixer_.Mix(t0_ + 5ms).frames, 0u);
    const sk::PcmMixer::Block block = mixer_.Mix(t0_ + 10ms);
    EXPECT_EQ(block.frames, 480u);
    EXPECT_TRUE(block.silent);
    EXPECT_EQ(Samples(block), Constant(0, 480));
    EXPECT_EQ(mixer_.Mix(t0_ + 10ms).frames, 0u);

    uint32_t total = 480;
    bool allSilent = true;
    for (auto at = 20ms; at <= 1000ms; at += 10ms) {
        total += Drain(at, &allSilent);
    }
    EXPECT_EQ(total, 48000u);
    EXPECT_TRUE(allSilent);
    // A late reader catches up with the clock, in blocks of at most 40 ms.
    EXPECT_EQ(Drain(1500ms), 24000u);
}

// 960 frames written at 3 ms come out whole at 4 ms, not flagged silent, with `received` equal to
// the write time.
TEST_F(PcmMixerTest, OneSourcePassesThroughUnchanged) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    mixer_.Start(t0_);
    std::vector<int16_t> ramp(960 * 2);
    for (size_t i = 0; i < ramp.size(); ++i) {
        // Values run from -9000 to 15947, inside the int16 range, so the ramp is exact.
        ramp[i] = static_cast<int16_t>(i * 13 - 9000);
    }
    mixer_.Write(a, ramp.data(), 960, t0_ + 3ms);
    const sk::PcmMixer::Block block = mixer_.Mix(t0_ + 4ms);
    ASSERT_EQ(block.frames, 960u);
    EXPECT_FALSE(block.silent);
    EXPECT_EQ(block.received, t0_ + 3ms);
    EXPECT_EQ(Samples(block), ramp);
}

struct SumCase {
    int16_t a;
    int16_t b;
    int16_t sum;
};

class PcmMixerSumTest : public PcmMixerTest, public testing::WithParamInterface<SumCase> {};

// a writes 960 frames at 1 ms and b writes 480 at 2 ms. The first Mix returns 480 summed frames
// with a's 1 ms as `received`. At 4 ms nothing more comes, because b is still live. After b's next
// 480 frames, a's remainder mixes in.
TEST_P(PcmMixerSumTest, AddsSourcesAndSaturates) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    const sk::PcmMixer::SourceId b = mixer_.AddSource();
    mixer_.Start(t0_);
    Write(a, GetParam().a, 960, 1ms);
    Write(b, GetParam().b, 480, 2ms);
    // Both are live: only what both delivered is mixed, the rest waits for b.
    sk::PcmMixer::Block block = mixer_.Mix(t0_ + 3ms);
    ASSERT_EQ(block.frames, 480u);
    EXPECT_EQ(Samples(block), Constant(GetParam().sum, 480));
    EXPECT_EQ(block.received, t0_ + 1ms);
    EXPECT_EQ(mixer_.Mix(t0_ + 4ms).frames, 0u);
    Write(b, GetParam().b, 480, 20ms);
    block = mixer_.Mix(t0_ + 21ms);
    ASSERT_EQ(block.frames, 480u);
    EXPECT_EQ(Samples(block), Constant(GetParam().sum, 480));
}

// The last two rows check clamping: 60000 becomes 32767 and -60000 becomes -32768.
INSTANTIATE_TEST_SUITE_P(Values, PcmMixerSumTest,
                         testing::Values(SumCase{1000, 234, 1234}, SumCase{-500, 200, -300},
                                         SumCase{30000, 30000, 32767},
                                         SumCase{-30000, -30000, -32768}));

// b writes once, at 0 ms. At 21 ms it still counts as live, so a's extra frames wait. By 80 ms a
// has 4320 unmixed frames, and one Mix hands out 1920 of them alone, which is 40 ms at 48 frames
// per ms.
TEST_F(PcmMixerTest, ASourceThatStopsIsNoLongerAwaited) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    const sk::PcmMixer::SourceId b = mixer_.AddSource();
    mixer_.Start(t0_);
    Write(a, 10, 960, 0ms);
    Write(b, 1, 480, 0ms);
    EXPECT_EQ(Drain(1ms), 480u);
    Write(a, 10, 960, 20ms);
    EXPECT_EQ(Drain(21ms), 0u) << "b has been quiet for only 21 ms";
    Write(a, 10, 960, 40ms);
    Write(a, 10, 960, 60ms);
    Write(a, 10, 960, 80ms);
    const sk::PcmMixer::Block block = mixer_.Mix(t0_ + 80ms);
    EXPECT_EQ(block.frames, 1920u) << "b went quiet 80 ms ago: a plays alone";
    EXPECT_EQ(Samples(block), Constant(10, 1920));
}

// The 960 frames at 100 ms drain at once, and nothing follows at 150 ms. At 170 ms, 3360 zero
// frames (70 ms × 48) arrive at once, then 480 per period.
TEST_F(PcmMixerTest, SilenceFollowsTheLastSoundWithoutAGap) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    mixer_.Start(t0_);
    Write(a, 7, 960, 100ms);
    EXPECT_EQ(Drain(100ms), 960u);
    EXPECT_EQ(Drain(150ms), 0u) << "still within the live window: waiting for more sound";
    bool allSilent = true;
    // 70 ms after the last sound: 70 ms of zeros at once, then one period at a time.
    EXPECT_EQ(Drain(170ms, &allSilent), 3360u);
    EXPECT_EQ(Drain(180ms, &allSilent), 480u);
    EXPECT_TRUE(allSilent);
}

// Ten 4800-frame chunks, one every 100 ms. Silent frames are counted only from the third chunk on,
// after the mixer has seen one interval.
TEST_F(PcmMixerTest, SourceDeliveringLargeChunksIsWaitedForOnceItsRhythmIsKnown) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    mixer_.Start(t0_);
    // 100 ms chunks every 100 ms, as a server with a long fixed latency delivers them.
    uint32_t zeros = 0;
    uint32_t total = 0;
    for (int chunk = 0; chunk < 10; ++chunk) {
        const auto at = std::chrono::milliseconds(100 * chunk);
        Write(a, 100, 4800, at);
        for (auto t = at; t < at + 100ms; t += 10ms) {
            for (sk::PcmMixer::Block block = mixer_.Mix(t0_ + t); block.frames > 0;
                 block = mixer_.Mix(t0_ + t)) {
                total += block.frames;
                if (chunk >= 2) {
                    zeros += block.silent ? block.frames : 0;
                }
            }
        }
    }
    EXPECT_EQ(zeros, 0u) << "silence was inserted between chunks of a steady source";
    // The first interval was not known yet: at most that one gap was filled.
    EXPECT_LE(total, 48000u + 4800u);
    // Ten chunks are 48000 frames, so none of the sound was dropped.
    EXPECT_GE(total, 48000u);
    // A real pause is still noticed: 200 ms after its last chunk the source is silent.
    EXPECT_GT(Drain(1200ms), 0u);
}

// 20 periods of sound, then a 250 ms stall that the mixer fills with zeros. Then 1920 frames of
// sound plus 10080 zeros arrive at once, which is 40 + 210 = 250 ms, followed by 55 more periods
// of sound.
TEST_F(PcmMixerTest, StalledServerThatCatchesUpDoesNotPushTheStreamAhead) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    mixer_.Start(t0_);
    uint64_t total = 0;
    uint64_t sound = 0;
    const auto mixUntil = [&](std::chrono::milliseconds at) {
        for (sk::PcmMixer::Block block = mixer_.Mix(t0_ + at); block.frames > 0;
             block = mixer_.Mix(t0_ + at)) {
            total += block.frames;
            for (uint32_t i = 0; i < block.frames; ++i) {
                // Counts only the left sample, so each non-zero frame counts once.
                sound += block.samples[2 * i] != 0 ? 1 : 0;
            }
        }
    };
    auto at = 0ms;
    for (; at < 200ms; at += 10ms) {
        Write(a, 50, 480, at);
        mixUntil(at);
    }
    // The server stalls for 250 ms: the reader makes up zeros meanwhile...
    for (; at < 450ms; at += 10ms) {
        mixUntil(at);
    }
    // ...then it catches up at once: 40 ms of sound its client had buffered, the rest its
    // client's underrun (zeros), then sound again.
    Write(a, 50, 1920, at);
    Write(a, 0, 10080, at);
    for (; at < 1000ms; at += 10ms) {
        Write(a, 50, 480, at);
        mixUntil(at);
    }
    // 20 periods before the stall, the 1920 buffered frames, and 55 periods after, all at value
    // 50.
    EXPECT_EQ(sound, 20u * 480 + 1920 + 55u * 480) << "sound was lost";
    // Without winning back time it would be 250 ms ahead.
    EXPECT_NEAR(static_cast<double>(total), 48000, 2400);
}

// a is removed with 960 frames still queued. The first Mix sums 480 of them with b's 480, giving 5
// + 3 = 8. After b writes 960 at 20 ms, a's remaining 480 mix with b's first 480, then b plays
// alone.
TEST_F(PcmMixerTest, RemovedSourceIsDrainedThenForgotten) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    const sk::PcmMixer::SourceId b = mixer_.AddSource();
    mixer_.Start(t0_);
    Write(a, 5, 960, 0ms);
    Write(b, 3, 480, 0ms);
    mixer_.RemoveSource(a);
    sk::PcmMixer::Block block = mixer_.Mix(t0_ + 1ms);
    ASSERT_EQ(block.frames, 480u);
    EXPECT_EQ(Samples(block), Constant(8, 480));
    // b is live and empty: nothing more yet.
    EXPECT_EQ(mixer_.Mix(t0_ + 2ms).frames, 0u);
    Write(b, 3, 960, 20ms);
    block = mixer_.Mix(t0_ + 20ms);
    ASSERT_EQ(block.frames, 960u);
    const std::vector<int16_t> expected = [] {
        std::vector<int16_t> v = Constant(8, 480);
        const std::vector<int16_t> rest = Constant(3, 480);
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    }();
    EXPECT_EQ(Samples(block), expected) << "a's remaining 480 frames mix in, then b alone";
    // Writes to a removed source are ignored.
    Write(a, 5, 480, 21ms);
    Write(b, 3, 480, 21ms);
    // Only b's 480 frames appear; a's write after removal added nothing.
    block = mixer_.Mix(t0_ + 21ms);
    EXPECT_EQ(Samples(block), Constant(3, 480));
}

// Both channels of each frame carry its index. With room for 1000 frames, writing 700 then 800
// drops the oldest 500, so the block runs from 500 to 1499.
TEST_F(PcmMixerTest, FullQueueKeepsTheNewestFrames) {
    sk::PcmMixer::Settings settings;
    settings.capacityFrames = 1000;
    sk::PcmMixer mixer(settings);
    const sk::PcmMixer::SourceId a = mixer.AddSource();
    mixer.Start(t0_);
    std::vector<int16_t> ramp(1500 * 2);
    for (size_t i = 0; i < 1500; ++i) {
        ramp[2 * i] = ramp[2 * i + 1] = static_cast<int16_t>(i);
    }
    mixer.Write(a, ramp.data(), 700, t0_);
    mixer.Write(a, ramp.data() + 700 * 2, 800, t0_ + 1ms);
    const sk::PcmMixer::Block block = mixer.Mix(t0_ + 2ms);
    ASSERT_EQ(block.frames, 1000u);
    EXPECT_EQ(block.samples[0], 500);
    EXPECT_EQ(block.samples[2 * 999], 1499);
    // A single chunk larger than the queue keeps its newest part too.
    mixer.Write(a, ramp.data(), 1500, t0_ + 3ms);
    // The queue was emptied by the last Mix, and one 1500-frame write again keeps frames 500 to
    // 1499.
    const sk::PcmMixer::Block second = mixer.Mix(t0_ + 3ms);
    ASSERT_EQ(second.frames, 1000u);
    EXPECT_EQ(second.samples[0], 500);
}

// Writes at 10 and 20 ms mixed together report the earlier 10 ms. The next block reports its own
// 30 ms.
TEST_F(PcmMixerTest, ReportsWhenTheOldestMixedFrameArrived) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    mixer_.Start(t0_);
    Write(a, 1, 480, 10ms);
    Write(a, 1, 480, 20ms);
    sk::PcmMixer::Block block = mixer_.Mix(t0_ + 25ms);
    EXPECT_EQ(block.frames, 960u);
    EXPECT_EQ(block.received, t0_ + 10ms);
    Write(a, 1, 480, 30ms);
    block = mixer_.Mix(t0_ + 31ms);
    EXPECT_EQ(block.received, t0_ + 30ms);
}

// A nullptr write of 100 frames appends 100 zero frames after the 100 frames of 9, so sample index
// 2*100 is 0.
TEST_F(PcmMixerTest, GapsCountAsZeros) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    mixer_.Start(t0_);
    Write(a, 9, 100, 0ms);
    mixer_.Write(a, nullptr, 100, t0_);
    const sk::PcmMixer::Block block = mixer_.Mix(t0_ + 1ms);
    ASSERT_EQ(block.frames, 200u);
    EXPECT_EQ(block.samples[2 * 99], 9);
    EXPECT_EQ(block.samples[2 * 100], 0);
}

// With no write, WaitForData returns false at its 20 ms deadline. A writer thread then writes
// after 30 ms, and the wait must return true well before its 10 s deadline.
TEST_F(PcmMixerTest, WaitWakesOnWriteOrDeadline) {
    const sk::PcmMixer::SourceId a = mixer_.AddSource();
    mixer_.Start(Clock::now());
    EXPECT_FALSE(mixer_.WaitForData(Clock::now() + 20ms));
    std::thread writer([&] {
        std::this_thread::sleep_for(30ms);
        Write(a, 1, 480, 0ms);
    });
    const auto start = Clock::now();
    EXPECT_TRUE(mixer_.WaitForData(Clock::now() + 10s));
    EXPECT_LT(Clock::now() - start, 5s);
    writer.join();
}

}  // namespace
