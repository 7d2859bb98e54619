#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServeFakes.h"
#include "app/VideoGroups.h"
#include "app/VideoPath.h"

namespace {

using sk::test::FakeSessionWorld;

// Answers as browsers write them: each takes one codec of the offer, or turns the video down.
const std::string kTakesH264 =
    "v=0\r\na=group:BUNDLE audio video\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n"
    "a=rtpmap:111 opus/48000/2\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\n"
    "a=rtpmap:96 H264/90000\r\n";
const std::string kTakesVp8 =
    "v=0\r\na=group:BUNDLE audio video\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n"
    "a=rtpmap:111 opus/48000/2\r\nm=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:video\r\n"
    "a=rtpmap:97 VP8/90000\r\n";
const std::string kRejectsVideo =
    "v=0\r\na=group:BUNDLE audio\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n"
    "a=rtpmap:111 opus/48000/2\r\nm=video 0 UDP/TLS/RTP/SAVPF 120\r\na=mid:video\r\n"
    "a=rtpmap:120 VP9/90000\r\n";

// An encoder that records what it was asked, for the group's lifecycle.
struct EncoderLog {
    int made = 0;
    int alive = 0;
    int encoded = 0;
    int keyframes = 0;
    std::vector<int32_t> madeAtKbps;
    std::vector<int32_t> rates;  // applied in the running stream
};

class FakeEncoder : public sk::IEncoder {
  public:
    explicit FakeEncoder(EncoderLog& log) : log_(log) { ++log_.alive; }
    ~FakeEncoder() override { --log_.alive; }
    bool Init(sk::GpuDevice*, const sk::EncoderConfig&) override { return true; }
    bool Encode(const sk::CapturedFrame&) override {
        ++log_.encoded;
        log_.keyframes += TakeKeyframeRequest() ? 1 : 0;
        if (const int32_t kbps = TakePendingBitrate(); kbps > 0) {
            log_.rates.push_back(kbps);
        }
        return true;
    }

  private:
    EncoderLog& log_;
};

sk::OnDemandEncoder MakeGroup(EncoderLog& log) {
    sk::OnDemandEncoder::Ports ports;
    ports.make = [&log](int32_t kbps) -> std::unique_ptr<sk::IEncoder> {
        ++log.made;
        log.madeAtKbps.push_back(kbps);
        return std::make_unique<FakeEncoder>(log);
    };
    return sk::OnDemandEncoder("VP8", 3000, std::move(ports));
}

TEST(OnDemandEncoderTest, RunsFromTheFirstPlayerOfItsGroupToTheLast) {
    EncoderLog log;
    sk::OnDemandEncoder group = MakeGroup(log);
    group.Update(0);
    EXPECT_FALSE(group.Encode({}));  // nobody: nothing made, nothing encoded
    EXPECT_EQ(log.made, 0);

    group.Update(1);
    group.Update(2);
    EXPECT_TRUE(group.running());
    EXPECT_EQ(log.made, 1);  // one encoder for the whole group
    EXPECT_EQ(log.madeAtKbps, std::vector<int32_t>{3000});
    group.RequestKeyframe();
    group.SetBitrate(900);
    EXPECT_TRUE(group.Encode({}));
    EXPECT_TRUE(group.Encode({}));
    EXPECT_EQ(log.encoded, 2);
    EXPECT_EQ(log.keyframes, 1);  // one request, one keyframe
    EXPECT_EQ(log.rates, std::vector<int32_t>{900});

    group.Update(0);
    EXPECT_FALSE(group.running());
    EXPECT_EQ(log.alive, 0);  // ended with the last player
    EXPECT_FALSE(group.Encode({}));
    EXPECT_EQ(log.encoded, 2);

    // Asked for while stopped: the rate is kept for the next start, which starts on a keyframe
    // of its own anyway.
    group.SetBitrate(700);
    group.RequestKeyframe();
    group.Update(1);
    EXPECT_EQ(log.madeAtKbps, (std::vector<int32_t>{3000, 700}));
    EXPECT_TRUE(group.Encode({}));
    EXPECT_EQ(log.keyframes, 1);
    EXPECT_EQ(log.rates, std::vector<int32_t>{900});
}

TEST(OnDemandEncoderTest, AnEncoderThatCannotBeMadeIsTriedAgainOnlyWhenTheGroupStartsOver) {
    int attempts = 0;
    sk::OnDemandEncoder::Ports ports;
    ports.make = [&](int32_t) -> std::unique_ptr<sk::IEncoder> {
        ++attempts;
        return nullptr;
    };
    sk::OnDemandEncoder group("VP8", 3000, std::move(ports));
    group.Update(1);
    group.Update(1);
    EXPECT_EQ(attempts, 1);  // not once per tick
    EXPECT_FALSE(group.Encode({}));
    group.Update(0);
    group.Update(1);
    EXPECT_EQ(attempts, 2);
}

// At the serve loop's level: players' answers sort them into groups; each group's packets reach
// its own players only; the VP8 encoder follows the VP8 group; a player's keyframe request goes
// to the encoder of its codec; a player without video gets neither.
class VideoGroupsTest : public testing::Test {
  protected:
    std::unique_ptr<sk::Admission> Make() {
        auto ports = world_.Ports();
        ports.requestCodecKeyframe = [this](sk::VideoCodec codec) {
            world_.recorder.Add(std::string("keyframe ") + sk::VideoCodecName(codec));
        };
        return std::make_unique<sk::Admission>(std::move(ports), true, nullptr);
    }
    void Seat(sk::Admission& admission, const std::string& id, int seat,
              const std::string& answer) {
        admission.OnClientAssigned(id, seat);
        admission.OnClientDescription(id, answer, "answer");
    }

    FakeSessionWorld world_;
};

TEST_F(VideoGroupsTest, EachGroupGetsItsOwnVideoAndTheVp8EncoderFollowsItsPlayers) {
    auto admission = Make();
    EncoderLog log;
    sk::OnDemandEncoder vp8 = MakeGroup(log);
    const auto tick = [&] {
        vp8.Update(sk::CountPlayers(admission->SnapshotPeers(), sk::PeerVideo::VP8));
    };
    const auto count = [&](sk::PeerVideo video) {
        return sk::CountPlayers(admission->SnapshotPeers(), video);
    };

    admission->OnClientAssigned("chrome", 1);  // no answer yet
    EXPECT_EQ(count(sk::PeerVideo::Pending), 1u);
    admission->OnClientDescription("chrome", kTakesH264, "answer");
    tick();
    EXPECT_FALSE(vp8.running());  // H.264 players need no VP8

    Seat(*admission, "firefox", 2, kTakesVp8);
    Seat(*admission, "novideo", 3, kRejectsVideo);
    tick();
    EXPECT_TRUE(vp8.running());
    EXPECT_EQ(count(sk::PeerVideo::H264), 1u);
    EXPECT_EQ(count(sk::PeerVideo::VP8), 1u);
    EXPECT_EQ(count(sk::PeerVideo::None), 1u);
    EXPECT_EQ(count(sk::PeerVideo::Pending), 0u);

    world_.recorder.Clear();
    const uint8_t unit[4] = {1, 2, 3, 4};
    sk::SendVideoToGroup(admission->SnapshotPeers(), sk::VideoCodec::H264, unit, 4, 90);
    sk::SendVideoToGroup(admission->SnapshotPeers(), sk::VideoCodec::VP8, unit, 3, 90);
    sk::SendAudioToAll(admission->SnapshotPeers(), unit, 2, 960);
    EXPECT_EQ(
        world_.recorder.events(),
        (std::vector<std::string>{"video chrome 4 90", "vp8 firefox 3 90", "audio chrome 2 960",
                                  "audio firefox 2 960", "audio novideo 2 960"}));

    world_.recorder.Clear();
    for (const char* id : {"chrome", "firefox", "novideo"}) {
        world_.Link(id)->events.onKeyframeNeeded();
    }
    world_.Link("firefox")->events.onStateChange("connected");
    EXPECT_EQ(world_.recorder.events(),
              (std::vector<std::string>{"keyframe H264", "keyframe VP8", "keyframe VP8"}));

    admission->OnClientLeft("firefox");
    admission->RemoveQueued();
    tick();
    EXPECT_FALSE(vp8.running());  // the last VP8 player left
    EXPECT_EQ(log.alive, 0);
    EXPECT_EQ(count(sk::PeerVideo::H264), 1u);
    admission->CloseAll();
}

}  // namespace
