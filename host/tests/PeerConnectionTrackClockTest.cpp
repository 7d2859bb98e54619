#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/TrackClock.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000;  // nanoseconds

struct Packet {
    std::uint32_t rtpTimestamp;
    std::uint64_t now;       // running time when it is sent
    std::uint64_t expected;  // buffer time it must get
};

struct ClockCase {
    const char* name;
    int clockRate;
    std::vector<Packet> packets;
};

class PeerConnectionTrackClockTest : public testing::TestWithParam<ClockCase> {};

TEST_P(PeerConnectionTrackClockTest, BufferTimesFollowTheCallerAndNeverGoBack) {
    const ClockCase& c = GetParam();
    sk::TrackClock clock(c.clockRate);
    std::uint64_t previous = 0;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const Packet& packet = c.packets[i];
        const std::uint64_t time = clock.BufferTime(packet.rtpTimestamp, packet.now);
        EXPECT_EQ(time, packet.expected) << "packet " << i;
        if (i > 0) {
            EXPECT_GE(time, previous) << "packet " << i << " goes back";
        }
        previous = time;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerConnectionTrackClockTest,
    testing::Values(
        // A player who joins after 5 s of audio: its first packet is its zero.
        ClockCase{"FollowsTheCallerFromALateStart",
                  48000,
                  {{240000, 1000 * kMs, 1000 * kMs},
                   {240960, 1005 * kMs, 1020 * kMs},
                   {241920, 1100 * kMs, 1040 * kMs}}},
        // The Opus encoder is reset by a window switch: its count restarts at 0. The player's
        // times go on from the moment of the restart, then follow the new count.
        ClockCase{"EncoderResetAfterALateJoinGoesOnFromNow",
                  48000,
                  {{480000, 2000 * kMs, 2000 * kMs},
                   {480960, 2020 * kMs, 2020 * kMs},
                   {0, 2500 * kMs, 2500 * kMs},
                   {960, 2510 * kMs, 2520 * kMs},
                   {1920, 2530 * kMs, 2540 * kMs}}},
        // Packets sent in a burst run ahead of the clock; a reset then steps one frame on.
        ClockCase{"ResetWhileAheadOfTheClockStepsOneFrame",
                  48000,
                  {{480000, 2000 * kMs, 2000 * kMs},
                   {480960, 2001 * kMs, 2020 * kMs},
                   {481920, 2002 * kMs, 2040 * kMs},
                   {0, 2003 * kMs, 2060 * kMs},
                   {960, 2004 * kMs, 2080 * kMs}}},
        // A reset after one packet knows no frame length: one tick on, rounded up.
        ClockCase{"ResetAfterOnePacketStepsOneTick",
                  48000,
                  {{5000, 100 * kMs, 100 * kMs}, {0, 100 * kMs, 100 * kMs + 20834}}},
        ClockCase{"WrapOfTheCountIsAStep",
                  90000,
                  {{4294964296u, 0, 0}, {0, 1 * kMs, 33333333}, {3000, 2 * kMs, 66666666}}},
        ClockCase{"SmallStepBackDoesNotGoBack",
                  48000,
                  {{9600, 0, 0}, {10560, 1 * kMs, 20 * kMs}, {9600, 5 * kMs, 40 * kMs}}},
        ClockCase{"StepOfTenSecondsIsFollowed", 48000, {{0, 0, 0}, {480000, 1 * kMs, 10000 * kMs}}},
        // Beyond 10 s it is a leap (a reset after half a day of audio looks like one).
        ClockCase{"LeapGoesOnFromNow",
                  48000,
                  {{1000, 100 * kMs, 100 * kMs},
                   {1960, 120 * kMs, 120 * kMs},
                   {1960 + 48000 * 11, 500 * kMs, 500 * kMs},
                   {2920 + 48000 * 11, 510 * kMs, 520 * kMs}}},
        ClockCase{"RepeatedTimestampKeepsItsTime",
                  48000,
                  {{5000, 7 * kMs, 7 * kMs}, {5000, 9 * kMs, 7 * kMs}, {5960, 9 * kMs, 27 * kMs}}},
        // Four days of video ticks from the anchor: no overflow in the conversion.
        ClockCase{"LongRunsDoNotOverflow", 90000,
                  [] {
                      std::vector<Packet> packets{{0, 0, 0}};
                      std::uint32_t timestamp = 0;
                      for (int i = 1; i <= 4 * 24 * 6; ++i) {  // 10 s steps
                          timestamp += 900000;
                          packets.push_back({timestamp, 0, 10000 * kMs * i});
                      }
                      return packets;
                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
