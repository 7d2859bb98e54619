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
