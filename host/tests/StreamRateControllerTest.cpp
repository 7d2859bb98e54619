// The shared encoder's rate, size and frame rate from the players' estimates, and the keyframe
// gate that coalesces keyframe requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/KeyframeGate.h"
#include "app/StreamRateController.h"

namespace {

using sk::PlayerBandwidth;
using sk::StreamRateController;

struct SettleCase {
    std::string name;
    std::vector<PlayerBandwidth> players;
    uint32_t fullWidth, fullHeight;
    uint32_t kbps, width, height, fps;
    std::string limitedBy;
};

class RateControllerSettleTest : public testing::TestWithParam<SettleCase> {};

// Steady estimates for 10 s: the settings the controller settles on.
TEST_P(RateControllerSettleTest, ChoosesRateSizeAndFrameRate) {
    const SettleCase c = GetParam();
    StreamRateController controller({});
    sk::StreamSettings settings;
    for (int64_t now = 0; now <= 10'000; now += 100) {
        settings = controller.Update(now, c.players, c.fullWidth, c.fullHeight);
    }
    EXPECT_EQ(settings.kbps, c.kbps);
    EXPECT_EQ(settings.width, c.width);
    EXPECT_EQ(settings.height, c.height);
    EXPECT_EQ(settings.maxFps, c.fps);
    EXPECT_EQ(settings.limitedBy, c.limitedBy);
}

INSTANTIATE_TEST_SUITE_P(
    Players, RateControllerSettleTest,
    testing::Values(
        // 90 % of the path less 140 kbit/s of audio, at most 15 Mbit/s.
        SettleCase{"FastPathHitsTheCeiling", {{"a", 40000}}, 1280, 720, 15000, 1280, 720, 60, "a"},
        SettleCase{"FourMbitKeeps720p", {{"a", 4000}}, 1280, 720, 3460, 1280, 720, 60, "a"},
        SettleCase{"TwoMbitTakes540p", {{"a", 2000}}, 1280, 720, 1660, 960, 540, 60, "a"},
        SettleCase{"OneMbitTakes360p", {{"a", 1000}}, 1280, 720, 760, 640, 360, 60, "a"},
        SettleCase{"StarvedHalvesTheFrameRate", {{"a", 400}}, 1920, 1080, 250, 640, 360, 30, "a"},
        // The weakest player sets the rate...
        SettleCase{"FollowsTheWeakerOfTwo",
                   {{"a", 20000}, {"b", 3000}},
                   1280,
                   720,
                   2560,
                   1280,
                   720,
                   60,
                   "b"},
        // ...but not below the floor while another player could take more.
        SettleCase{"WeakPlayerStopsAtTheFloor",
                   {{"a", 20000}, {"b", 500}},
                   1280,
                   720,
                   940,
                   640,
                   360,
                   60,
                   "b"},
        SettleCase{"TwoWeakPlayersFollowTheStrongerOne",
                   {{"a", 1000}, {"b", 800}},
                   1280,
                   720,
                   760,
                   640,
                   360,
                   60,
                   "a"},
        SettleCase{"OddFullSizeStaysEven", {{"a", 2000}}, 1366, 768, 1660, 1024, 576, 60, "a"}),
    [](const auto& info) { return info.param.name; });

TEST(StreamRateController, StartsAtTheStartRateAtFullSize) {
    StreamRateController controller({.startKbps = 2500});
    const auto& settings = controller.Update(0, {}, 1280, 720);
    EXPECT_EQ(settings.kbps, 2500u);
    EXPECT_EQ(settings.width, 1280u);
    EXPECT_TRUE(settings.limitedBy.empty());
}

// A timeline of one player's estimate and the encoded width expected at each time: down at
// once, up only after the rate allowed it for 4 s, no flapping around a threshold.
struct Step {
    int64_t fromMs;
    uint32_t estimateKbps;
};
struct Expect {
    int64_t atMs;
    uint32_t width;
};

TEST(StreamRateController, SizeChangesWithHysteresis) {
    const std::vector<Step> timeline = {
        {0, 4000},       // 720p
        {5'000, 2500},   // encoder 2110 < 2212: down to 540p at once
        {10'000, 2900},  // encoder 2470: enough to stay but not to go up (needs 3318)
        {15'000, 2600},  // wobbling
        {17'000, 2950}, {20'000, 4000},  // encoder 3460 > 3318: up after 4 s
    };
    const std::vector<Expect> expects = {{4'900, 1280}, {5'000, 960},  {9'900, 960},
                                         {19'900, 960}, {23'800, 960}, {24'100, 1280}};
    StreamRateController controller({});
    size_t step = 0, next = 0;
    int sizeChanges = 0;
    uint32_t lastWidth = 0;
    for (int64_t now = 0; now <= 30'000; now += 100) {
        while (step + 1 < timeline.size() && timeline[step + 1].fromMs <= now) {
            ++step;
        }
        const auto& settings =
            controller.Update(now, {{"a", timeline[step].estimateKbps}}, 1280, 720);
        if (lastWidth != 0 && settings.width != lastWidth) {
            ++sizeChanges;
        }
        lastWidth = settings.width;
        if (next < expects.size() && expects[next].atMs == now) {
            EXPECT_EQ(settings.width, expects[next].width) << "at " << now << " ms";
            ++next;
        }
    }
    EXPECT_EQ(next, expects.size());
    EXPECT_EQ(sizeChanges, 2);
}

// The step up from 960x540 to 1280x720 needs an encoder rate of 3318 kbit/s for 4 s in a row
// (one player's estimate of 4000 gives 3460); 2900 gives 2470, enough to keep 960x540 (1244) but
// not to go up. Every dip restarts the hold from its end.
struct StepUpCase {
    std::string name;
    std::vector<Step> timeline;
    int64_t upAtMs;  // the first update at 1280x720
};

class RateControllerStepUpTest : public testing::TestWithParam<StepUpCase> {};

TEST_P(RateControllerStepUpTest, StepsUpOnlyAfterAFullHoldOfHeadroom) {
    const StepUpCase c = GetParam();
    StreamRateController controller({});
    size_t step = 0;
    int64_t upAtMs = -1;
    for (int64_t now = 0; now <= 15'000; now += 100) {
        while (step + 1 < c.timeline.size() && c.timeline[step + 1].fromMs <= now) {
            ++step;
        }
        const auto& settings =
            controller.Update(now, {{"a", c.timeline[step].estimateKbps}}, 1280, 720);
        if (now == 0) {
            ASSERT_EQ(settings.width, 960u) << "the low start rate takes the smaller size";
        }
        if (upAtMs < 0 && settings.width == 1280) {
            upAtMs = now;
        }
    }
    EXPECT_EQ(upAtMs, c.upAtMs);
}

INSTANTIATE_TEST_SUITE_P(
    Dips, RateControllerStepUpTest,
    testing::Values(
        StepUpCase{"FullHoldWithoutADip", {{0, 2000}, {1'000, 4000}}, 5'000},
        // Dip from 3 s to 3.5 s: 4 s from its end, not from 1 s nor from 3 s.
        StepUpCase{"DipInTheMiddleRestartsTheHold",
                   {{0, 2000}, {1'000, 4000}, {3'000, 2900}, {3'500, 4000}},
                   7'500},
        // A single update below the rate just before the hold ends is enough to restart it.
        StepUpCase{"OneUpdateBelowRestartsTheHold",
                   {{0, 2000}, {1'000, 4000}, {4'900, 2900}, {5'000, 4000}},
                   9'000},
        // Two dips: the hold counts from the end of the last one.
        StepUpCase{
            "EachDipRestartsTheHold",
            {{0, 2000}, {1'000, 4000}, {2'000, 2900}, {2'500, 4000}, {5'000, 2900}, {5'200, 4000}},
            9'200}),
    [](const auto& info) { return info.param.name; });

TEST(StreamRateController, LogsChangesAtMostOnceASecond) {
    StreamRateController controller({});
    controller.Update(0, {{"abcdef0123", 4000}}, 1280, 720);
    EXPECT_EQ(controller.TakeLogLine(0),
              "RateControl: 3460 kbit/s, 1280x720 at 60 fps (path of abcdef: 4000 kbit/s)");
    controller.Update(300, {{"abcdef0123", 4100}}, 1280, 720);  // under 5 %: not worth a line
    EXPECT_EQ(controller.TakeLogLine(1'300), std::nullopt);
    controller.Update(1'400, {{"abcdef0123", 2000}}, 1280, 720);
    const auto line = controller.TakeLogLine(1'400);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "RateControl: 1660 kbit/s, 960x540 at 60 fps (path of abcdef: 2000 kbit/s)");
    controller.Update(1'500, {{"abcdef0123", 1000}}, 1280, 720);
    EXPECT_EQ(controller.TakeLogLine(1'500), std::nullopt) << "a second has not passed";
    const auto next = controller.TakeLogLine(2'400);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->find("RateControl: 760 kbit/s"), 0u) << *next;
}

TEST(StreamRateController, HostileClientIdIsFilteredInTheLog) {
    StreamRateController controller({});
    controller.Update(0, {{"\x1b[2J\nxyz", 4000}}, 1280, 720);
    const auto line = controller.TakeLogLine(0);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->find('\x1b'), std::string::npos) << *line;
    EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
}

// Requests and ticks in time order, with what each returns.
struct GateEvent {
    int64_t atMs;
    enum { Urgent, Routine, Tick } what;
    bool forwarded;
};

struct GateCase {
    std::string name;
    std::vector<GateEvent> events;
};

class KeyframeGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(KeyframeGateTest, ForwardsOneKeyframePerBurst) {
    sk::KeyframeGate gate;
    for (const GateEvent& e : GetParam().events) {
        bool forwarded = false;
        switch (e.what) {
            case GateEvent::Urgent:
                forwarded = gate.Request(e.atMs, sk::KeyframeGate::Kind::Urgent);
                break;
            case GateEvent::Routine:
                forwarded = gate.Request(e.atMs, sk::KeyframeGate::Kind::Routine);
                break;
            case GateEvent::Tick:
                forwarded = gate.Tick(e.atMs);
                break;
        }
        EXPECT_EQ(forwarded, e.forwarded) << "event at " << e.atMs << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, KeyframeGateTest,
    testing::Values(
        GateCase{"FirstRequestGoesAtOnce", {{0, GateEvent::Urgent, true}}},
        // Five players' picture-loss requests within 300 ms: one now, one held, sent at 500 ms.
        GateCase{"BurstOfPictureLossCostsTwoAtMost",
                 {{1000, GateEvent::Urgent, true},
                  {1050, GateEvent::Urgent, false},
                  {1100, GateEvent::Urgent, false},
                  {1200, GateEvent::Tick, false},
                  {1300, GateEvent::Urgent, false},
                  {1400, GateEvent::Tick, false},
                  {1500, GateEvent::Tick, true},
                  {1600, GateEvent::Tick, false},
                  {2100, GateEvent::Tick, false}}},
        // The connect keyframe and the serve loop's eight routine ones every 200 ms.
        GateCase{"ConnectBurstIsOneKeyframe",
                 {{0, GateEvent::Urgent, true},
                  {200, GateEvent::Routine, false},
                  {400, GateEvent::Routine, false},
                  {600, GateEvent::Routine, false},
                  {800, GateEvent::Routine, false},
                  {1000, GateEvent::Routine, false},
                  {1200, GateEvent::Routine, false},
                  {1400, GateEvent::Routine, false},
                  {1600, GateEvent::Routine, false},
                  {1700, GateEvent::Tick, false}}},
        GateCase{"RequestsFarApartAllGo",
                 {{0, GateEvent::Urgent, true},
                  {600, GateEvent::Urgent, true},
                  {3000, GateEvent::Routine, true}}},
        GateCase{"RoutineLeavesAHeldRequestToTheTick",
                 {{0, GateEvent::Urgent, true},
                  {3000, GateEvent::Urgent, true},
                  {3100, GateEvent::Urgent, false},
                  {5100, GateEvent::Routine, false},
                  {5200, GateEvent::Tick, true}}},
        // A request held back, then an urgent one after the window goes at once: it carries
        // the held one too, so the tick at the end of the new window sends nothing more.
        GateCase{"HeldRequestOvertakenBySentOneIsDropped",
                 {{0, GateEvent::Urgent, true},
                  {100, GateEvent::Urgent, false},
                  {500, GateEvent::Urgent, true},
                  {500, GateEvent::Tick, false},
                  {1000, GateEvent::Tick, false},
                  {3000, GateEvent::Tick, false}}},
        // The same with the urgent request later than the held one's due time, before a tick.
        GateCase{"HeldRequestOvertakenBeforeItsTickIsDropped",
                 {{0, GateEvent::Urgent, true},
                  {300, GateEvent::Urgent, false},
                  {700, GateEvent::Urgent, true},
                  {800, GateEvent::Tick, false},
                  {1200, GateEvent::Tick, false},
                  {1500, GateEvent::Tick, false}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
