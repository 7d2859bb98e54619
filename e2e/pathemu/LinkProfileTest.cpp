// The path emulator's text forms: profiles, the schedule and stdin commands, good and bad.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "LinkProfile.h"
#include "PathSchedule.h"

namespace {

using namespace std::chrono_literals;
using sk::LinkProfile;

// Pairs a profile string with the profile expected after applying it to a default LinkProfile;
// fields the text does not name must keep their defaults.
struct GoodProfile {
    const char* text;
    LinkProfile expected;
};

// Builds a default LinkProfile and lets a captureless lambda, which converts to this function
// pointer, change only the fields a case expects.
LinkProfile with(void (*change)(LinkProfile&)) {
    LinkProfile profile;
    change(profile);
    return profile;
}

TEST(LinkProfileTest, ParsesEveryKeyAndUnit) {
    // Cases include "delay=0" (a bare zero is the only unitless value accepted),
    // "rate=8mbit,rate=off" (a later item overwrites an earlier one and off means 0, no limit) and
    // fractions such as 1.5s, which becomes 1500ms.
    const GoodProfile cases[] = {
        {"delay=20ms", with([](LinkProfile& p) { p.delay = 20ms; })},
        {"delay=1.5s,jitter=250us", with([](LinkProfile& p) {
             p.delay = 1500ms;
             p.jitter = 250us;
         })},
        {"delay=0", LinkProfile{}},
        {"rate=8mbit,queue=300ms", with([](LinkProfile& p) {
             p.rateBitsPerSecond = 8'000'000;
             p.queue = 300ms;
         })},
        {"rate=512kbit", with([](LinkProfile& p) { p.rateBitsPerSecond = 512'000; })},
        {"rate=1gbit", with([](LinkProfile& p) { p.rateBitsPerSecond = 1'000'000'000; })},
        {"rate=8mbit,rate=off", LinkProfile{}},
        {"loss=1%", with([](LinkProfile& p) { p.loss = 0.01; })},
        {"loss=0.25", with([](LinkProfile& p) { p.loss = 0.25; })},
        {"reorder=on", with([](LinkProfile& p) { p.reorder = true; })},
        {"ge-p=1%,ge-r=30%,ge-good=0.1%,ge-bad=50%", with([](LinkProfile& p) {
             // Order follows GilbertElliott's members: enterBad, leaveBad, lossGood, lossBad.
             p.burst = {0.01, 0.30, 0.001, 0.50};
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LinkProfile profile;
        std::string error;
        // Each case starts from a fresh default profile; on failure ASSERT ends the whole test and
        // prints the parser's error.
        ASSERT_TRUE(sk::applyLinkProfile(c.text, profile, error)) << error;
        EXPECT_EQ(profile.delay, c.expected.delay);
        EXPECT_EQ(profile.jitter, c.expected.jitter);
        EXPECT_EQ(profile.reorder, c.expected.reorder);
        EXPECT_EQ(profile.rateBitsPerSecond, c.expected.rateBitsPerSecond);
        EXPECT_EQ(profile.queue, c.expected.queue);
        // Probabilities come from divisions such as 1 / 100, so they are compared with
        // EXPECT_DOUBLE_EQ rather than exactly.
        EXPECT_DOUBLE_EQ(profile.loss, c.expected.loss);
        EXPECT_DOUBLE_EQ(profile.burst.enterBad, c.expected.burst.enterBad);
        EXPECT_DOUBLE_EQ(profile.burst.leaveBad, c.expected.burst.leaveBad);
        EXPECT_DOUBLE_EQ(profile.burst.lossGood, c.expected.burst.lossGood);
        EXPECT_DOUBLE_EQ(profile.burst.lossBad, c.expected.burst.lossBad);
    }
}

TEST(LinkProfileTest, RejectsBadInputAndLeavesTheProfileAsItWas) {
    // Each case breaks one rule: no unit, a negative value, a space before the unit, over 60 s,
    // NaN, an unknown unit, a rate under the minimum, a probability over 1, an unknown or empty
    // key, a missing value, or an empty item from a leading or trailing comma. The last has a good
    // first item, so it checks that nothing is applied when a later item fails.
    const char* cases[] = {
        "",
        "delay=20",
        "delay=-5ms",
        "delay=20 ms",
        "delay=61s",
        "delay=nanms",
        "jitter=5min",
        "rate=5mbps",
        "rate=100bit",
        "rate=-1mbit",
        "loss=120%",
        "loss=1.5",
        "ge-p=%",
        "reorder=maybe",
        "bogus=1",
        "=5",
        "delay",
        "delay=20ms,",
        ",delay=20ms",
        "delay=20ms,loss=2",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        LinkProfile profile;
        // A non-default delay shows that a failing call neither resets the profile to defaults nor
        // keeps an earlier good item.
        profile.delay = 7ms;
        std::string error;
        EXPECT_FALSE(sk::applyLinkProfile(text, profile, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(profile.delay, 7ms);
        EXPECT_DOUBLE_EQ(profile.loss, 0.0);
    }
}

// Expected values follow (leaveBad * lossGood + enterBad * lossBad) / (enterBad + leaveBad); in
// the last case both transitions are zero, so the chain stays good and the loss is lossGood.
TEST(LinkProfileTest, GilbertElliottStationaryLoss) {
    struct Case {
        sk::GilbertElliott model;
        double expected;
    };
    const Case cases[] = {
        {{0.0, 1.0, 0.0, 0.0}, 0.0},
        {{0.01, 0.25, 0.0, 1.0}, 0.01 / 0.26},
        {{0.02, 0.5, 0.001, 0.3}, (0.5 * 0.001 + 0.02 * 0.3) / 0.52},
        {{0.0, 0.0, 0.05, 1.0}, 0.05},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.model.stationaryLoss(), c.expected, 1e-12);
    }
}

TEST(PathScheduleTest, ParsesTimesSidesAndFollowOnItems) {
    std::string error;
    // Items without a "time:" prefix belong to the time before them, and a "side." prefix applies
    // to one item only: delay=40ms after 25:up.rate is at 25 s for Both.
    const auto changes = sk::parsePathSchedule(
        "25:up.rate=20mbit,delay=40ms,10:rate=5mbit,12.5:down.loss=2%", error);
    ASSERT_TRUE(changes) << error;
    struct Expected {
        std::chrono::nanoseconds at;
        sk::PathSide side;
        const char* profile;
    };
    // Listed in time order rather than input order, with the two 25 s items kept in their input
    // order.
    const Expected expected[] = {
        {10s, sk::PathSide::Both, "rate=5mbit"},
        {12500ms, sk::PathSide::Down, "loss=2%"},
        {25s, sk::PathSide::Up, "rate=20mbit"},
        {25s, sk::PathSide::Both, "delay=40ms"},
    };
    ASSERT_EQ(changes->size(), std::size(expected));
    for (std::size_t i = 0; i < changes->size(); ++i) {
        EXPECT_EQ((*changes)[i].at, expected[i].at) << i;
        EXPECT_EQ((*changes)[i].side, expected[i].side) << i;
        EXPECT_EQ((*changes)[i].profile, expected[i].profile) << i;
    }
}

TEST(PathScheduleTest, RejectsBadSchedules) {
    // Rejected: no leading time, a non-numeric or negative time, a bad value, an unknown side, an
    // empty change, an empty trailing item, and a time of 1e9.
    const char* cases[] = {
        "rate=5mbit", "x:rate=5mbit",    "-1:rate=5mbit",  "10:rate=fast", "10:sideways.rate=1mbit",
        "10:",        "10:rate=5mbit,,", "1e9:rate=5mbit",
    };
    for (const char* text : cases) {
        std::string error;
        EXPECT_FALSE(sk::parsePathSchedule(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(PathScheduleTest, ParsesCommands) {
    struct Case {
        const char* line;
        bool valid;
        sk::PathSide side;
        const char* profile;
    };
    // A command is an optional side word and a space before the profile text; without a side word
    // it applies to Both. A side with no profile, an unknown side or a bad profile gives nothing.
    const Case cases[] = {
        {"up rate=5mbit", true, sk::PathSide::Up, "rate=5mbit"},
        {"down delay=10ms,loss=1%", true, sk::PathSide::Down, "delay=10ms,loss=1%"},
        {"rate=5mbit", true, sk::PathSide::Both, "rate=5mbit"},
        {"up", false, sk::PathSide::Both, ""},
        {"sideways rate=5mbit", false, sk::PathSide::Both, ""},
        {"up rate=fast", false, sk::PathSide::Both, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        const auto change = sk::parsePathCommand(c.line, error);
        // valid decides whether a change is expected; side and profile are compared only when one
        // is returned, so for invalid cases they are not checked.
        ASSERT_EQ(change.has_value(), c.valid) << error;
        if (change) {
            EXPECT_EQ(change->side, c.side);
            EXPECT_EQ(change->profile, c.profile);
        }
    }
}

}  // namespace
