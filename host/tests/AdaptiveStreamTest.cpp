// sk::AdaptiveStream: the players' estimates reach the controller, and its decisions reach the
// encoder and the video path.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EncodeTestSupport.h"
#include "ServeFakes.h"
#include "app/AdaptiveStream.h"
#include "app/Admission.h"
#include "app/CodecGroup.h"

namespace {

// A player's link; the adaptation reads the player's network decision, not the link.
class QuietLink : public sk::IPeerLink {
  public:
    void SetRemoteDescription(const std::string&, const std::string&) override {}
    void AddRemoteCandidate(const std::string&, const std::string&) override {}
    void SendVideo(const uint8_t*, size_t, uint32_t) override {}
    void SendAudio(const uint8_t*, size_t, uint32_t) override {}
    void SetPacingRate(uint32_t) override {}
    void Close() override {}
};

// A player whose connection's estimate the test sets.
struct EstimatePlayer {
    std::shared_ptr<sk::Peer> peer;
    void SetKbps(uint32_t kbps) {
        sk::BandwidthEstimate estimate;
        estimate.kbps = kbps;
        sk::NetworkDecision decision;
        peer->DecideNetwork(estimate, &decision);
    }
};

// A codec group whose encoder is never made: the adaptation only needs its rate controller.
std::unique_ptr<sk::CodecGroup> Group(sk::VideoCodec codec, bool common) {
    sk::CodecGroup::Config config;
    config.codec = codec;
    config.takesPending = common;
    config.onDemand = !common;
    config.rateLimits = {3000, 15000, 250, 60};
    sk::OnDemandEncoder::Ports ports;
    ports.make = [](int32_t) { return std::unique_ptr<sk::IEncoder>(); };
    return std::make_unique<sk::CodecGroup>(config, std::move(ports));
}

struct Harness {
    std::vector<std::shared_ptr<sk::Peer>> peers;
    std::vector<int32_t> bitrates;
    std::vector<sk::StreamShape> shapes;
    std::vector<std::vector<sk::ClientEstimate>> published;
    std::vector<uint32_t> publishedEncoderKbps;
    sk::FrameSize full{1280, 720};
    sk::CodecGroups groups;

    EstimatePlayer AddPlayer(const std::string& id, uint32_t kbps) {
        auto peer = std::make_shared<sk::Peer>();
        peer->clientId = id;
        peer->pc = std::make_shared<QuietLink>();
        peers.push_back(peer);
        EstimatePlayer player{peer};
        player.SetKbps(kbps);
        return player;
    }

    // One group (H.264) that every player counts with.
    sk::AdaptiveStream Make() {
        groups.push_back(Group(sk::VideoCodec::H264, true));
        sk::AdaptiveStream::Ports ports;
        ports.snapshotPeers = [this] { return peers; };
        ports.setBitrate = [this](sk::CodecGroup&, int32_t kbps) { bitrates.push_back(kbps); };
        ports.setShape = [this](const sk::StreamShape& shape) { shapes.push_back(shape); };
        ports.fullSize = [this] { return full; };
        ports.publishEstimates = [this](const std::vector<sk::ClientEstimate>& players,
                                        uint32_t encoderKbps) {
            published.push_back(players);
            publishedEncoderKbps.push_back(encoderKbps);
        };
        return sk::AdaptiveStream(std::move(ports), groups);
    }
};

TEST(AdaptiveStream, AppliesTheWeakestPlayersRateOnlyWhenItMoves) {
    Harness h;
    auto ana = h.AddPlayer("ana000", 20000);
    h.AddPlayer("bea000", 4000);
    auto stream = h.Make();
    sk::test::LogCapture log;
    for (int64_t now = 0; now < 1000; now += 100) {
        stream.Tick(now);
    }
    EXPECT_EQ(h.bitrates, std::vector<int32_t>{3460}) << "one change, applied once";
    ASSERT_FALSE(h.shapes.empty());
    EXPECT_EQ(h.shapes.back().basis.width, 1280u);
    EXPECT_EQ(h.shapes.back().size.width, 1280u);
    EXPECT_EQ(h.shapes.back().maxFps, 60u);
    ASSERT_EQ(h.published.size(), 1u) << "once a second";
    ASSERT_EQ(h.published[0].size(), 2u);
    EXPECT_EQ(h.published[0][1].clientId, "bea000");
    EXPECT_EQ(h.published[0][1].estimateKbps, 4000u);
    EXPECT_EQ(h.publishedEncoderKbps[0], 3460u) << "the page is told the rate now applied";
    // A player without an estimate yet (connection not up) does not count.
    ana.SetKbps(0);
    stream.Tick(1000);
    EXPECT_EQ(h.published.back().size(), 1u);
    EXPECT_EQ(sk::test::CountOf(log.Text(), "RateControl: 3460 kbit/s, 1280x720 at 60 fps"), 1)
        << log.Text();
}

TEST(AdaptiveStream, WithoutPlayersNothingIsLoggedAndTheStartRateHolds) {
    Harness h;
    auto stream = h.Make();
    sk::test::LogCapture log;
    stream.Tick(0);
    EXPECT_EQ(h.bitrates, std::vector<int32_t>{3000});
    EXPECT_EQ(sk::test::CountOf(log.Text(), "RateControl"), 0);
}

TEST(AdaptiveStream, NoShapeBeforeTheFirstFrame) {
    Harness h;
    h.full = {};
    h.AddPlayer("ana000", 4000);
    auto stream = h.Make();
    stream.Tick(0);
    EXPECT_TRUE(h.shapes.empty());
}

}  // namespace

// Each codec group's encoder follows its own players: a weak VP8 player pulls the VP8 rate
// down, not the H.264 one, and the shared frames take the smaller of the two sizes.
TEST(AdaptiveStream, EachCodecGroupFollowsItsOwnPlayers) {
    Harness h;
    h.AddPlayer("chrome", 20000);
    h.AddPlayer("firefx", 1000);
    h.peers[0]->video = sk::PeerVideo::H264;
    h.peers[1]->video = sk::PeerVideo::VP8;
    std::vector<int32_t> vp8Rates;
    h.groups.push_back(Group(sk::VideoCodec::H264, true));
    h.groups.push_back(Group(sk::VideoCodec::VP8, false));
    sk::AdaptiveStream::Ports ports;
    ports.snapshotPeers = [&h] { return h.peers; };
    ports.setBitrate = [&h, &vp8Rates](sk::CodecGroup& group, int32_t kbps) {
        (group.codec() == sk::VideoCodec::VP8 ? vp8Rates : h.bitrates).push_back(kbps);
    };
    ports.setShape = [&h](const sk::StreamShape& shape) { h.shapes.push_back(shape); };
    ports.fullSize = [&h] { return h.full; };
    sk::AdaptiveStream stream(std::move(ports), h.groups);
    sk::test::LogCapture log;
    for (int64_t now = 0; now < 1000; now += 100) {
        stream.Tick(now);
    }
    const std::string text = log.Text();
    ASSERT_FALSE(h.bitrates.empty());
    ASSERT_FALSE(vp8Rates.empty());
    EXPECT_EQ(h.bitrates.back(), 15000) << "H.264 follows the strong H.264 player (to the ceiling)";
    EXPECT_LT(vp8Rates.back(), 1000) << "VP8 follows the weak VP8 player";
    ASSERT_FALSE(h.shapes.empty());
    EXPECT_LT(h.shapes.back().size.width, 1280u) << "the frames fit the weaker group";
    EXPECT_NE(text.find("VP8 RateControl: "), std::string::npos) << text;

    // The VP8 player leaves: the frames grow back to what H.264 allows (after the hysteresis).
    h.peers.pop_back();
    for (int64_t now = 1000; now < 8000; now += 100) {
        stream.Tick(now);
    }
    EXPECT_EQ(h.shapes.back().size.width, 1280u);
}

// The connection's pushed estimate reaches the player's network controller: the pacer is told
// the decided rate only when it changes, the adaptation reads the same decision, and without
// adaptation no decision is taken at all.
TEST(AdaptiveStream, EachPlayersEstimateBecomesOneDecisionForPacerAndEncoder) {
    for (const bool adaptive : {true, false}) {
        sk::test::FakeSessionWorld world;
        auto ports = world.Ports();
        ports.followLinkEstimates = adaptive;
        sk::Admission admission(std::move(ports), true, nullptr);
        admission.OnClientAssigned("ana000", 1);
        const auto link = world.Link("ana000");
        ASSERT_TRUE(link);
        if (!adaptive) {
            EXPECT_FALSE(link->events.onLinkEstimate) << "no decision without adaptation";
            admission.CloseAll();
            continue;
        }
        world.recorder.Clear();
        sk::BandwidthEstimate estimate;
        for (const uint32_t kbps : {3000u, 3000u, 5000u}) {
            estimate.kbps = kbps;
            link->events.onLinkEstimate(estimate);
        }
        EXPECT_EQ(world.recorder.events(),
                  (std::vector<std::string>{"pacing ana000 4500", "pacing ana000 7500"}));
        {
            const auto peers = admission.SnapshotPeers();
            ASSERT_EQ(peers.size(), 1u);
            EXPECT_EQ(peers[0]->networkDecision().encoderKbps, 5000u);
        }
        admission.CloseAll();
        world.recorder.Clear();
        estimate.kbps = 9000;
        link->events.onLinkEstimate(estimate);  // a removed player's late estimate goes nowhere
        EXPECT_TRUE(world.recorder.events().empty());
    }
}
