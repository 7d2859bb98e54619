// sk::NetworkController: one player's estimates become one decision for the pacer and the
// encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/NetworkController.h"

namespace {

using Signal = sk::BandwidthEstimate::Signal;
using State = sk::NetworkDecision::State;

// One estimate as the connection pushes it and the decision expected after it.
struct Step {
    // The estimate pushed into the controller, then the state and the two rates expected in the
    // decision that comes back.
    uint32_t estimateKbps;
    Signal signal;
    State state;
    uint32_t pacingKbps;
    uint32_t encoderKbps;
};

struct ControllerCase {
    std::string name;
    std::vector<Step> steps;
};

class NetworkControllerTest : public testing::TestWithParam<ControllerCase> {};

TEST_P(NetworkControllerTest, EveryEstimateGivesOneDecisionForPacerAndEncoder) {
    sk::NetworkController controller;
    EXPECT_EQ(controller.decision().state, State::Starting);
    // 4500 = 1.5 × a 3000 kbit/s default start rate.
    EXPECT_EQ(controller.decision().pacingKbps, 4500u) << "paced at 1.5 x the start rate";
    EXPECT_EQ(controller.decision().encoderKbps, 0u) << "no say on the encoder before feedback";
    // One controller receives every step of a case in order, so each expected decision depends on
    // the steps before it.
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        sk::BandwidthEstimate estimate;
        estimate.kbps = step.estimateKbps;
        estimate.signal = step.signal;
        // The decision is held by reference and checked before the next OnEstimate call.
        const sk::NetworkDecision& decision = controller.OnEstimate(estimate);
        // States are compared through NetworkStateName so a failure prints readable names.
        EXPECT_EQ(sk::NetworkStateName(decision.state),
                  std::string(sk::NetworkStateName(step.state)))
            << "step " << i;
        EXPECT_EQ(decision.pacingKbps, step.pacingKbps) << "step " << i;
        EXPECT_EQ(decision.encoderKbps, step.encoderKbps) << "step " << i;
    }
}

// In every case the pacing rate is 1.5 × the estimate (for example, 1200 → 1800) and the encoder
// rate equals the estimate. An estimate of 0 returns the controller to Starting, with start pacing
// and an encoder rate of 0. LossBackoff alone gives LossBased, and the next Hold returns to
// DelayBased.
INSTANTIATE_TEST_SUITE_P(
    Sequences, NetworkControllerTest,
    testing::Values(ControllerCase{"NothingKnownYet",
                                   {{0, Signal::Hold, State::Starting, 4500, 0}}},
                    ControllerCase{"FollowsTheEstimateUpAndDown",
                                   {{3000, Signal::Hold, State::DelayBased, 4500, 3000},
                                    {5000, Signal::Increase, State::DelayBased, 7500, 5000},
                                    {15000, Signal::Increase, State::DelayBased, 22500, 15000},
                                    {1200, Signal::DelayBackoff, State::DelayBased, 1800, 1200}}},
                    ControllerCase{"LossBackoffIsItsOwnState",
                                   {{4000, Signal::Increase, State::DelayBased, 6000, 4000},
                                    {2000, Signal::LossBackoff, State::LossBased, 3000, 2000},
                                    {2100, Signal::Hold, State::DelayBased, 3150, 2100}}},
                    ControllerCase{"ALostEstimateFallsBackToTheStart",
                                   {{8000, Signal::Increase, State::DelayBased, 12000, 8000},
                                    {0, Signal::Hold, State::Starting, 4500, 0}}},
                    ControllerCase{"TheFloorOfThePath",
                                   {{300, Signal::DelayBackoff, State::DelayBased, 450, 300}}}),
    [](const auto& info) { return info.param.name; });

// With custom limits, the pacing rate before any feedback is 1000 × 2.0 = 2000, and an estimate of
// 2500 gives 5000. The rtt and loss of the estimate are copied unchanged into the decision.
TEST(NetworkController, CarriesWhatTheHostPageShowsAndTakesItsLimits) {
    sk::NetworkController::Limits limits;
    limits.startKbps = 1000;
    limits.pacingFactor = 2.0;
    sk::NetworkController controller(limits);
    EXPECT_EQ(controller.decision().pacingKbps, 2000u);
    sk::BandwidthEstimate estimate;
    estimate.kbps = 2500;
    estimate.rttMs = 42;
    estimate.lossFraction = 0.03;
    const sk::NetworkDecision& decision = controller.OnEstimate(estimate);
    EXPECT_EQ(decision.pacingKbps, 5000u);
    EXPECT_EQ(decision.rttMs, 42);
    EXPECT_DOUBLE_EQ(decision.lossFraction, 0.03);
}

}  // namespace
