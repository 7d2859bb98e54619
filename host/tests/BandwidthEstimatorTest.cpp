// sk::BandwidthEstimator fed by a simulated path: a sender at the estimated rate, a bottleneck
// link with a 100 ms drop-tail queue (a home router's uplink, as tbf makes it), optional random
// loss behind it, and transport-wide feedback every 100 ms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "net/BandwidthEstimator.h"

namespace {

using Signal = sk::BandwidthEstimate::Signal;

constexpr uint32_t kPacketBytes = 1200;
constexpr int64_t kStepMs = 2;
constexpr int64_t kFeedbackEveryMs = 100;
constexpr double kQueueLimitMs = 100;
constexpr int64_t kReceiverClockOffsetUs = 7'000'000;  // the browser's clock is elsewhere
constexpr double kEncoderShare = 0.9;  // the encoder runs a little under the estimate

struct Sample {
    int64_t timeMs;
    uint32_t estimateKbps;
    double sentKbps;  // over the last feedback period
    double lossFraction;
    Signal signal;
};

struct Path {
    std::function<double(int64_t ms)> capacityKbps;
    std::function<double(int64_t ms)> randomLoss = [](int64_t) { return 0.0; };
    double appLimitKbps = 1e9;
};

// Runs `durationMs` of sending and feedback; one Sample per feedback.
std::vector<Sample> Simulate(const Path& path, int64_t durationMs) {
    sk::BandwidthEstimator estimator({2500, 300, 15000});
    std::mt19937 random(1234);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<sk::PacketFeedback> pending;
    std::vector<Sample> samples;
    double linkFreeAtMs = 0;
    double credit = 0;  // bits the sender may send
    uint64_t bitsThisPeriod = 0;
    uint64_t lostThisPeriod = 0, packetsThisPeriod = 0;
    for (int64_t now = 0; now < durationMs; now += kStepMs) {
        const double rate = std::min(estimator.estimate().kbps * kEncoderShare, path.appLimitKbps);
        credit += rate * kStepMs;  // kbit/s x ms = bits
        while (credit >= kPacketBytes * 8) {
            credit -= kPacketBytes * 8;
            bitsThisPeriod += kPacketBytes * 8;
            ++packetsThisPeriod;
            const double queueMs = std::max(0.0, linkFreeAtMs - static_cast<double>(now));
            sk::PacketFeedback packet{now * 1000, -1, kPacketBytes};
            if (queueMs <= kQueueLimitMs) {
                const double start = std::max(static_cast<double>(now), linkFreeAtMs);
                linkFreeAtMs = start + kPacketBytes * 8 / path.capacityKbps(now);
                if (uniform(random) >= path.randomLoss(now)) {
                    packet.arrivalUs =
                        static_cast<int64_t>(linkFreeAtMs * 1000) + 10'000 + kReceiverClockOffsetUs;
                }
            }
            lostThisPeriod += packet.arrivalUs < 0 ? 1 : 0;
            pending.push_back(packet);
        }
        if (now % kFeedbackEveryMs == 0 && now > 0) {
            // Packets still in the queue are reported in a later feedback.
            std::vector<sk::PacketFeedback> ready;
            std::vector<sk::PacketFeedback> later;
            for (const auto& packet : pending) {
                const bool arrived =
                    packet.arrivalUs < 0 || packet.arrivalUs - kReceiverClockOffsetUs <= now * 1000;
                (arrived ? ready : later).push_back(packet);
            }
            pending.swap(later);
            estimator.OnPacketFeedback(now, ready);
            const auto& estimate = estimator.Update(now);
            samples.push_back(
                {now, estimate.kbps, static_cast<double>(bitsThisPeriod) / kFeedbackEveryMs,
                 packetsThisPeriod != 0
                     ? static_cast<double>(lostThisPeriod) / static_cast<double>(packetsThisPeriod)
                     : 0.0,
                 estimate.signal});
            bitsThisPeriod = lostThisPeriod = packetsThisPeriod = 0;
        }
    }
    return samples;
}

double Mean(const std::vector<Sample>& samples, int64_t fromMs, int64_t toMs,
            double Sample::*field) {
    double sum = 0;
    int count = 0;
    for (const auto& s : samples) {
        if (s.timeMs >= fromMs && s.timeMs < toMs) {
            sum += s.*field;
            ++count;
        }
    }
    return count != 0 ? sum / count : 0;
}

uint32_t EstimateAt(const std::vector<Sample>& samples, int64_t timeMs) {
    for (const auto& s : samples) {
        if (s.timeMs >= timeMs) {
            return s.estimateKbps;
        }
    }
    return samples.back().estimateKbps;
}

int CountSignal(const std::vector<Sample>& samples, Signal signal, int64_t fromMs = 0) {
    return static_cast<int>(std::count_if(samples.begin(), samples.end(), [&](const Sample& s) {
        return s.signal == signal && s.timeMs >= fromMs;
    }));
}

std::function<double(int64_t)> Constant(double kbps) {
    return [kbps](int64_t) { return kbps; };
}

std::function<double(int64_t)> Step(double before, double after, int64_t atMs) {
    return [=](int64_t ms) { return ms < atMs ? before : after; };
}

// A path the estimate must settle on: in the last 10 s the sender uses most of the link (at
// least `minShare`) without overloading it (loss under 1 %).
struct SettleCase {
    std::string name;
    double capacityKbps;
    double minShare;
};

class EstimatorSettlesTest : public testing::TestWithParam<SettleCase> {};

TEST_P(EstimatorSettlesTest, UsesMostOfTheLinkWithoutLoss) {
    const SettleCase c = GetParam();
    const auto samples = Simulate({Constant(c.capacityKbps)}, 40'000);
    const double sent = Mean(samples, 30'000, 40'000, &Sample::sentKbps);
    const double loss = Mean(samples, 30'000, 40'000, &Sample::lossFraction);
    EXPECT_GE(sent, c.minShare * c.capacityKbps) << "sent " << sent << " kbit/s";
    EXPECT_LE(sent, c.capacityKbps) << "sent " << sent << " kbit/s";
    EXPECT_LT(loss, 0.01);
    EXPECT_GT(CountSignal(samples, Signal::DelayBackoff), 0) << "never found the link's limit";
    // (A link below the start rate loses packets in the first second; after that, no more.)
    EXPECT_EQ(CountSignal(samples, Signal::LossBackoff, 10'000), 0) << "settled on loss";
}

INSTANTIATE_TEST_SUITE_P(Links, EstimatorSettlesTest,
                         testing::Values(SettleCase{"Link8Mbit", 8000, 0.7},
                                         SettleCase{"Link4Mbit", 4000, 0.7},
                                         SettleCase{"Link2Mbit", 2000, 0.65},
                                         SettleCase{"Link1Mbit", 1000, 0.6}),
                         [](const auto& info) { return info.param.name; });

TEST(BandwidthEstimator, SteadyFastPathClimbsToTheCeilingWithoutBackingOff) {
    const auto samples = Simulate({Constant(50'000)}, 30'000);
    EXPECT_GE(samples.back().estimateKbps, 15'000u * 0.95);
    EXPECT_EQ(CountSignal(samples, Signal::DelayBackoff), 0);
    EXPECT_EQ(CountSignal(samples, Signal::LossBackoff), 0);
    // From the start rate to the ceiling in well under 20 s.
    EXPECT_GE(EstimateAt(samples, 20'000), 15'000u * 0.95);
}

TEST(BandwidthEstimator, StepDownIsFollowedBelowTheNewLinkWithinTwoSeconds) {
    const auto samples = Simulate({Step(20'000, 4'000, 15'000)}, 30'000);
    ASSERT_GT(EstimateAt(samples, 14'900), 10'000u) << "did not climb before the step";
    int64_t fittedAt = -1;
    for (const auto& s : samples) {
        if (s.timeMs > 15'000 && s.estimateKbps * kEncoderShare < 4'000) {
            fittedAt = s.timeMs;
            break;
        }
    }
    ASSERT_GE(fittedAt, 0);
    EXPECT_LE(fittedAt - 15'000, 2'000);
    EXPECT_LT(Mean(samples, 20'000, 30'000, &Sample::lossFraction), 0.01);
}

TEST(BandwidthEstimator, RecoversWhenTheLinkGrowsAgain) {
    const auto samples = Simulate({Step(3'000, 30'000, 15'000)}, 35'000);
    EXPECT_LT(EstimateAt(samples, 14'900), 4'000u);
    EXPECT_GE(EstimateAt(samples, 34'900), 12'000u);
}

TEST(BandwidthEstimator, RandomLossOfTwoPerCentIsNotCongestion) {
    Path path{Constant(50'000)};
    path.randomLoss = [](int64_t) { return 0.02; };
    const auto samples = Simulate(path, 40'000);
    EXPECT_EQ(CountSignal(samples, Signal::LossBackoff), 0);
    EXPECT_GE(samples.back().estimateKbps, 10'000u);
}

TEST(BandwidthEstimator, HeavyLossBurstBacksOffAndThenRecovers) {
    Path path{Constant(50'000)};
    path.randomLoss = [](int64_t ms) { return ms >= 10'000 && ms < 11'000 ? 0.3 : 0.0; };
    const auto samples = Simulate(path, 30'000);
    const uint32_t before = EstimateAt(samples, 9'900);
    uint32_t lowest = before;
    for (const auto& s : samples) {
        if (s.timeMs >= 10'000 && s.timeMs < 12'000) {
            lowest = std::min(lowest, s.estimateKbps);
        }
    }
    EXPECT_GT(CountSignal(samples, Signal::LossBackoff), 0);
    EXPECT_LT(lowest, before * 0.8);
    EXPECT_GE(samples.back().estimateKbps, before);
}

TEST(BandwidthEstimator, QuietSenderDoesNotLetTheEstimateRunAway) {
    Path path{Constant(50'000)};
    path.appLimitKbps = 3'000;
    const auto samples = Simulate(path, 30'000);
    EXPECT_LE(samples.back().estimateKbps, 1.5 * 3'000 + 200 + 50);
    EXPECT_GE(samples.back().estimateKbps, 3'000u);
}

// One feedback report with a queue (a large picture draining) followed by an empty queue: no
// backoff. The same queue in report after report: backoff.
struct BurstCase {
    std::string name;
    std::vector<double> queueMs;  // per report, 100 ms apart
    bool backsOff;
};

class EstimatorBurstTest : public testing::TestWithParam<BurstCase> {};

TEST_P(EstimatorBurstTest, BacksOffOnlyOnLastingOveruse) {
    const BurstCase c = GetParam();
    sk::BandwidthEstimator estimator({3000, 300, 15000});
    int64_t sendUs = 0;
    int64_t now = 0;
    const auto report = [&](double queueMs) {
        std::vector<sk::PacketFeedback> packets;
        for (int i = 0; i < 20; ++i, sendUs += 5'000) {  // 1200 B every 5 ms: 1.9 Mbit/s
            packets.push_back(
                {sendUs, sendUs + 30'000 + static_cast<int64_t>(queueMs * 1000), 1200});
        }
        now += 100;
        estimator.OnPacketFeedback(now, packets);
        return estimator.Update(now);
    };
    for (int i = 0; i < 10; ++i) {
        report(0);
    }
    const uint32_t before = estimator.estimate().kbps;
    bool backedOff = false;
    for (double queue : c.queueMs) {
        backedOff |= report(queue).signal == Signal::DelayBackoff;
    }
    EXPECT_EQ(backedOff, c.backsOff);
    if (c.backsOff) {
        // From the delivered rate (or half the estimate, the higher), not from the quiet start.
        EXPECT_LT(estimator.estimate().kbps, before);
        EXPECT_GE(estimator.estimate().kbps, static_cast<uint32_t>(0.85 * 0.5 * before));
    }
}

INSTANTIATE_TEST_SUITE_P(Queues, EstimatorBurstTest,
                         testing::Values(BurstCase{"OneLargePicture", {40, 2, 0}, false},
                                         BurstCase{"ShortBelowThreshold", {20, 22, 18, 5}, false},
                                         BurstCase{"GrowingQueue", {28, 35, 45, 60}, true},
                                         BurstCase{"StandingQueue", {60, 60, 60}, true}),
                         [](const auto& info) { return info.param.name; });

// Without transport-wide feedback the receiver reports alone steer it: loss-based only.
struct ReportCase {
    std::string name;
    double fractionLost;
    int direction;  // +1 grows, 0 holds, -1 shrinks
};

class EstimatorReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(EstimatorReportTest, FollowsTheReportedLoss) {
    const ReportCase c = GetParam();
    sk::BandwidthEstimator estimator({2500, 300, 15000});
    for (int64_t now = 0; now <= 5'000; now += 1'000) {
        estimator.OnReceiverReport(now, c.fractionLost, 40);
        estimator.Update(now);
    }
    const uint32_t kbps = estimator.estimate().kbps;
    EXPECT_EQ(estimator.estimate().rttMs, 40);
    if (c.direction > 0) {
        EXPECT_GT(kbps, 2500u);
    } else if (c.direction == 0) {
        EXPECT_EQ(kbps, 2500u);
    } else {
        EXPECT_LT(kbps, 2500u);
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, EstimatorReportTest,
                         testing::Values(ReportCase{"NoLoss", 0.0, +1},
                                         ReportCase{"ModerateLoss", 0.05, 0},
                                         ReportCase{"HeavyLoss", 0.3, -1}),
                         [](const auto& info) { return info.param.name; });

// Heavy-loss reports that come faster than the backoff interval (300 ms, or one round trip if
// longer): the first backoff must take effect before the next is judged, so the estimate drops
// once per interval and not once per report.
struct LossBurstCase {
    std::string name;
    int64_t rttMs;  // -1: the reports allow no measurement
    int64_t everyMs;
    int64_t untilMs;  // reports from 0 up to and including this time
    int backoffs;
};

class EstimatorLossIntervalTest : public testing::TestWithParam<LossBurstCase> {};

TEST_P(EstimatorLossIntervalTest, BacksOffOncePerInterval) {
    const LossBurstCase c = GetParam();
    constexpr double kLoss = 0.3;  // heavy: each backoff keeps 1 - loss / 2 of the estimate
    sk::BandwidthEstimator estimator({2500, 300, 15000});
    uint32_t previous = estimator.estimate().kbps;
    int drops = 0;
    for (int64_t now = 0; now <= c.untilMs; now += c.everyMs) {
        estimator.OnReceiverReport(now, kLoss, c.rttMs);
        const uint32_t kbps = estimator.Update(now).kbps;
        drops += kbps < previous ? 1 : 0;
        previous = kbps;
    }
    EXPECT_EQ(drops, c.backoffs);
    EXPECT_NEAR(estimator.estimate().kbps, 2500 * std::pow(1 - kLoss / 2, c.backoffs), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, EstimatorLossIntervalTest,
    testing::Values(
        // Backoffs at 0, 300, 600 and 900 ms.
        LossBurstCase{"EveryTenthOfASecond", -1, 100, 900, 4},
        // Backoffs at 0 and 300 ms.
        LossBurstCase{"EveryFiftyMsWithAShortRoundTrip", 40, 50, 550, 2},
        // A round trip of 800 ms stretches the interval: backoffs at 0 and 800 ms.
        LossBurstCase{"LongRoundTripStretchesTheInterval", 800, 200, 1000, 2},
        // Within one interval: a single backoff.
        LossBurstCase{"ThreeReportsInOneInterval", 500, 100, 200, 1}),
    [](const auto& info) { return info.param.name; });

TEST(BandwidthEstimator, WithoutAnyFeedbackTheStartRateStands) {
    sk::BandwidthEstimator estimator({2500, 300, 15000});
    for (int64_t now = 0; now <= 10'000; now += 100) {
        EXPECT_EQ(estimator.Update(now).kbps, 2500u);
    }
}

// However heavy and long the loss, the estimate stops at the floor of the limits.
TEST(BandwidthEstimator, LossBacksOffNoFurtherThanTheFloor) {
    sk::BandwidthEstimator estimator({2500, 300, 15000});
    for (int64_t now = 0; now <= 20'000; now += 100) {
        estimator.OnReceiverReport(now, 0.5, -1);
        EXPECT_GE(estimator.Update(now).kbps, 300u) << now;
    }
    EXPECT_EQ(estimator.estimate().kbps, 300u);
}

}  // namespace
