// sk::Pacer: when packets may leave.

#include <gtest/gtest.h>

#include <string>

#include "net/Pacer.h"

namespace {

// `count` packets of `bytes` offered at once at `rateKbps`, each sent when the pacer allows:
// the time the last one leaves.
int64_t DrainTime(sk::Pacer& pacer, int64_t startUs, int count, uint32_t bytes, uint32_t rateKbps) {
    int64_t now = startUs;
    for (int i = 0; i < count; ++i) {
        now += pacer.Admit(now, bytes, rateKbps);  // the sending thread sleeps that long
    }
    return now - startUs;
}

struct RateCase {
    std::string name;
    uint32_t rateKbps;
    uint32_t bytes;
    int count;
};

class PacerRateTest : public testing::TestWithParam<RateCase> {};

TEST_P(PacerRateTest, ABurstLeavesAtTheRate) {
    const RateCase c = GetParam();
    sk::Pacer pacer;
    const int64_t drain = DrainTime(pacer, 1'000'000, c.count, c.bytes, c.rateKbps);
    // All but the burst allowance and the last packet's own time are spread at the rate.
    const double expectedUs = static_cast<double>(c.count) * c.bytes * 8 * 1000 / c.rateKbps;
    EXPECT_NEAR(static_cast<double>(drain), expectedUs - sk::Pacer::kBurstUs,
                expectedUs * 0.02 + c.bytes * 8 * 1000.0 / c.rateKbps);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacerRateTest,
                         testing::Values(RateCase{"Keyframe4Mbit", 4000, 1200, 40},
                                         RateCase{"Keyframe1Mbit", 1000, 1200, 20},
                                         RateCase{"Frame15Mbit", 15000, 1200, 30}),
                         [](const auto& info) { return info.param.name; });

TEST(Pacer, IdleTimeEarnsOnlyTheBurst) {
    sk::Pacer pacer;
    EXPECT_EQ(DrainTime(pacer, 0, 10, 1250, 1000), 90'000 - sk::Pacer::kBurstUs);
    // Ten seconds idle: the next ten packets are not sent at once.
    EXPECT_EQ(DrainTime(pacer, 10'000'000, 10, 1250, 1000), 90'000 - sk::Pacer::kBurstUs);
}

TEST(Pacer, NoPacketWaitsLongerThanTheBound) {
    sk::Pacer pacer;
    int64_t longest = 0;
    for (int i = 0; i < 100; ++i) {
        longest = std::max(longest, pacer.Admit(0, 1200, 100));  // all offered at the same time
    }
    EXPECT_EQ(longest, sk::Pacer::kMaxWaitUs);
}

// A burst, then one more packet: it waits only while the modelled link is still busy with the
// burst, and leaves at once from the moment the backlog could have drained at the rate.
struct DrainCase {
    std::string name;
    uint32_t rateKbps;
    uint32_t bytes;
    int count;
    bool paced;           // the sender sleeps each wait (else all are offered at once)
    int64_t drainedAtUs;  // after the burst's start, at the rate
};

class PacerDrainTest : public testing::TestWithParam<DrainCase> {};

TEST_P(PacerDrainTest, NoWaitOnceTheBacklogCouldHaveDrained) {
    const DrainCase c = GetParam();
    constexpr int64_t kStartUs = 1'000'000;
    sk::Pacer pacer;
    if (c.paced) {
        DrainTime(pacer, kStartUs, c.count, c.bytes, c.rateKbps);
    } else {
        for (int i = 0; i < c.count; ++i) {
            pacer.Admit(kStartUs, c.bytes, c.rateKbps);
        }
    }
    const int64_t drainedUs = kStartUs + c.drainedAtUs;
    // A millisecond earlier the link is still busy (a copy, so that the probe sends nothing).
    EXPECT_EQ(sk::Pacer(pacer).Admit(drainedUs - 1'000, c.bytes, c.rateKbps), 1'000);
    EXPECT_EQ(pacer.Admit(drainedUs, c.bytes, c.rateKbps), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, PacerDrainTest,
    testing::Values(
        // 1250 B at 1 Mbit/s take 10 ms each; the burst allowance leaves at once.
        DrainCase{"Paced1Mbit", 1000, 1250, 10, true, 10 * 10'000 - sk::Pacer::kBurstUs},
        // 1200 B at 4 Mbit/s take 2.4 ms each.
        DrainCase{"PacedKeyframe4Mbit", 4000, 1200, 40, true, 40 * 2'400 - sk::Pacer::kBurstUs},
        // 1200 B at 100 kbit/s take 96 ms each: the backlog stops at the longest wait, so the
        // link is free after that wait and the last packet's own time, not after all of them.
        DrainCase{"OverloadStopsAtTheLongestWait", 100, 1200, 100, false,
                  sk::Pacer::kMaxWaitUs + 96'000}),
    [](const auto& info) { return info.param.name; });

TEST(Pacer, WithoutARateNothingWaits) {
    sk::Pacer pacer;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(pacer.Admit(0, 1200, 0), 0);
    }
}

TEST(Pacer, TheBacklogHoldsHalfASecondOfSendingAndAKeyframe) {
    // 4 Mbit/s: 250 000 bytes leave in half a second.
    EXPECT_EQ(sk::Pacer::BacklogLimitBytes(4000), 250'000u);
    EXPECT_EQ(sk::Pacer::BacklogLimitBytes(22500), 1'406'250u);
    // Slow paths and no rate at all keep room for a keyframe.
    EXPECT_EQ(sk::Pacer::BacklogLimitBytes(450), sk::Pacer::kMinBacklogBytes);
    EXPECT_EQ(sk::Pacer::BacklogLimitBytes(0), sk::Pacer::kMinBacklogBytes);
    EXPECT_GT(sk::Pacer::BacklogLimitBytes(4'000'000'000u), 0u);  // no overflow
}

}  // namespace
