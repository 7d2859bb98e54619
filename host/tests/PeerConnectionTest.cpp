#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PeerConnectionTestPeer.h"
#include "net/PeerConnection.h"
#include "net/PlayoutDelay.h"
#include "net/RateLimits.h"
#include "support/CapturedOutput.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 15s;
// Both peers are on this machine: ICE on loopback only.
const sk::PeerConnection::Settings kLoopback{.loopbackOnly = true};
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr std::uint32_t kVideoTicksPerFrame = 3000;  // 90 kHz at 30 frames per second
constexpr std::uint32_t kAudioTicksPerPacket = 960;  // 20 ms at 48 kHz
const Bytes kOpusPacket = {0xfc, 0xff, 0xfe};        // one stereo 20 ms frame

// What the host's callbacks saw.
struct HostEvents {
    std::mutex mutex;  // guards everything below
    std::vector<std::string> offers;
    std::vector<std::string> candidateMids;
    std::vector<std::string> states;
    std::vector<Bytes> inputs;
    std::atomic<int> keyframeRequests{0};
    std::vector<sk::BandwidthEstimate> estimates;

    bool HasState(const std::string& state) {
        std::lock_guard lock(mutex);
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    size_t InputCount() {
        std::lock_guard lock(mutex);
        return inputs.size();
    }
    std::vector<sk::BandwidthEstimate> Estimates() {
        std::lock_guard lock(mutex);
        return estimates;
    }
};

// A host peer connection wired to an answering peer on loopback.
class PeerConnectionTest : public testing::Test {
  protected:
    void SetUp() override {
        host_ = std::make_unique<sk::PeerConnection>(kLoopback);
        peer_ = std::make_unique<sk::test::AnsweringPeer>(sk::test::AnsweringPeer::Callbacks{
            [this](const std::string& sdp) { host_->SetRemoteDescription(sdp, "answer"); },
            [this](const std::string& candidate, const std::string& mid) {
                host_->AddRemoteCandidate(candidate, mid);
            }});
    }

    void TearDown() override {
        host_->Close();  // no host callback after this
        peer_.reset();
        host_.reset();
    }

    sk::PeerConnection::Callbacks Wired(HostEvents& events) {
        sk::PeerConnection::Callbacks callbacks;
        callbacks.onLocalDescription = [this, &events](const std::string& sdp,
                                                       const std::string& type) {
            {
                std::lock_guard lock(events.mutex);
                events.offers.push_back(type + "\n" + sdp);
            }
            peer_->SetOffer(sdp);
        };
        callbacks.onLocalCandidate = [this, &events](const std::string& candidate,
                                                     const std::string& mid) {
            {
                std::lock_guard lock(events.mutex);
                events.candidateMids.push_back(mid);
            }
            peer_->AddCandidate(candidate, mid);
        };
        callbacks.onStateChange = [&events](const std::string& state) {
            std::lock_guard lock(events.mutex);
            events.states.push_back(state);
        };
        callbacks.onInputMessage = [&events](const std::uint8_t* data, std::size_t size) {
            std::lock_guard lock(events.mutex);
            events.inputs.emplace_back(data, data + size);
        };
        callbacks.onKeyframeNeeded = [&events] { ++events.keyframeRequests; };
        callbacks.onLinkEstimate = [&events](const sk::BandwidthEstimate& estimate) {
            std::lock_guard lock(events.mutex);
            events.estimates.push_back(estimate);
        };
        return callbacks;
    }

    // Sends `frames` video access units and as many audio packets, paced at 30 frames per
    // second; the first one is a keyframe.
    void SendMedia(int frames) {
        for (int i = 0; i < frames; ++i) {
            const Bytes unit = encoder_.Next(i == 0);
            host_->SendVideo(sk::VideoCodec::H264, unit.data(), unit.size(), videoClock_);
            host_->SendAudio(kOpusPacket.data(), kOpusPacket.size(), audioClock_);
            videoClock_ += kVideoTicksPerFrame;
            audioClock_ += kAudioTicksPerPacket;
            std::this_thread::sleep_for(33ms);
        }
    }

    sk::test::CapturedOutput output_;
    sk::test::TestVideoEncoder encoder_{kWidth, kHeight};
    std::uint32_t videoClock_ = 4'000'000'000u;  // wraps during the test
    std::uint32_t audioClock_ = 0;
    std::unique_ptr<sk::PeerConnection> host_;
    std::unique_ptr<sk::test::AnsweringPeer> peer_;
};

TEST_F(PeerConnectionTest, StreamsVideoAudioAndInputToAnAnsweringPeer) {
    HostEvents events;
    ASSERT_TRUE(host_->Start(Wired(events)));

    // Before the connection is up nothing is sent, and nothing is queued for later.
    SendMedia(5);
    ASSERT_TRUE(sk::test::WaitUntil([&] { return events.HasState("connected"); }, kWait))
        << output_.out();
    EXPECT_TRUE(output_.WaitForOut("[INFO ] PeerConnection state: connected\n", kWait));
    EXPECT_TRUE(
        output_.WaitForOut("[INFO ] PeerConnection: video track open — forcing keyframe\n", kWait));
    EXPECT_EQ(events.keyframeRequests, 1);
    EXPECT_EQ(peer_->accessUnits(), 0);

    const int sent = 45;
    SendMedia(sent);
    ASSERT_TRUE(sk::test::WaitUntil([&] { return peer_->decodedFrames() >= 30; }, kWait))
        << "decoded " << peer_->decodedFrames() << " of " << sent;
    // Only what was sent after connecting arrives.
    EXPECT_LE(peer_->videoTimestamps().size(), static_cast<size_t>(sent));
    EXPECT_EQ(peer_->frameSize(), std::make_pair(kWidth, kHeight));
    // Every video packet asks the player to show its frame at once.
    const auto [packets, zeroDelay] = peer_->videoPackets();
    EXPECT_GT(packets, 0);
    EXPECT_EQ(zeroDelay, packets);

    // The packets carry the caller's clocks: 3000 ticks per video frame (across the 32-bit
    // wrap), 960 per Opus packet.
    const auto video = peer_->videoTimestamps();
    ASSERT_GE(video.size(), 30u);
    for (size_t i = 1; i < video.size(); ++i) {
        EXPECT_EQ(static_cast<std::uint32_t>(video[i] - video[i - 1]), kVideoTicksPerFrame);
    }
    ASSERT_TRUE(sk::test::WaitUntil([&] { return peer_->audioTimestamps().size() >= 30; }, kWait));
    const auto audio = peer_->audioTimestamps();
    for (size_t i = 1; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i] - audio[i - 1], kAudioTicksPerPacket);
    }

    // The estimate is pushed on the connection's own timer, from the start rate on, even
    // without feedback (this answering peer sends none; the browser test covers feedback).
    ASSERT_TRUE(sk::test::WaitUntil([&] { return events.Estimates().size() >= 2; }, kWait));
    EXPECT_EQ(events.Estimates().front().kbps, sk::rate_limits::kStartKbps);

    // Input: binary messages arrive with their bytes, an empty one with size 0; text never.
    ASSERT_TRUE(sk::test::WaitUntil([&] { return peer_->inputChannelOpen(); }, kWait));
    EXPECT_TRUE(output_.WaitForOut("[INFO ] PeerConnection: input channel open\n", kWait));
    EXPECT_EQ(peer_->channelLabel(), "input");
    EXPECT_FALSE(peer_->channelOrdered());
    EXPECT_EQ(peer_->channelMaxRetransmits(), 0);
    const Bytes gamepad = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // (webrtcbin cannot send an empty message; the browser test covers that one.)
    peer_->SendBinary(gamepad);
    peer_->SendText("not for the pad");
    peer_->SendBinary({0xff});
    ASSERT_TRUE(sk::test::WaitUntil([&] { return events.InputCount() >= 2; }, kWait));
    std::this_thread::sleep_for(200ms);  // room for a text message that should not come
    {
        std::lock_guard lock(events.mutex);
        auto inputs = events.inputs;
        std::sort(inputs.begin(), inputs.end());  // the channel is unordered
        EXPECT_EQ(inputs, (std::vector<Bytes>{gamepad, {0xff}}));
    }

    // A picture-loss request from the receiver: one log line, one keyframe request.
    peer_->RequestKeyframe();
    ASSERT_TRUE(sk::test::WaitUntil([&] { return events.keyframeRequests >= 2; }, kWait));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.keyframeRequests, 2);
    EXPECT_TRUE(
        output_.WaitForOut("[INFO ] PeerConnection: PLI/FIR received — forcing keyframe\n", kWait));

    // Close ends the media: nothing arrives afterwards, and sending is a silent no-op.
    host_->Close();
    const int before = peer_->accessUnits();
    SendMedia(10);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer_->accessUnits(), before);
    host_->Close();
    EXPECT_EQ(output_.err().find("PeerConnection"), std::string::npos) << output_.err();
}

// A window switch resets the Opus encoder: its count restarts at 0. A player who joined after
// 5 s of audio must still get timestamps that move on by one frame per packet (one jump is
// allowed at the reset); repeated or falling ones make the browser drop the audio.
TEST_F(PeerConnectionTest, AudioTimestampsKeepAdvancingAcrossAnEncoderReset) {
    HostEvents events;
    ASSERT_TRUE(host_->Start(Wired(events)));
    ASSERT_TRUE(sk::test::WaitUntil([&] { return events.HasState("connected"); }, kWait));
    const int perSide = 25;
    audioClock_ = 5 * 48000;
    SendMedia(perSide);
    audioClock_ = 0;
    SendMedia(perSide);
    ASSERT_TRUE(sk::test::WaitUntil(
        [&] { return peer_->audioTimestamps().size() >= 2 * perSide - 4; }, kWait))
        << peer_->audioTimestamps().size() << " audio packets arrived";
    const auto audio = peer_->audioTimestamps();
    int jumps = 0;
    for (size_t i = 1; i < audio.size(); ++i) {
        const auto step = static_cast<std::int32_t>(audio[i] - audio[i - 1]);
        EXPECT_GT(step, 0) << "packet " << i << " of " << audio.size();
        jumps += step != static_cast<std::int32_t>(kAudioTicksPerPacket) ? 1 : 0;
    }
    EXPECT_LE(jumps, 1);
}

// The picture pauses (an encoder stalled for a second, a window switch): the frames after the
// pause are timed a second after the last one. That is no backlog, and nothing may be dropped.
TEST_F(PeerConnectionTest, APauseInThePictureCostsNoFrame) {
    HostEvents events;
    ASSERT_TRUE(host_->Start(Wired(events)));
    ASSERT_TRUE(sk::test::WaitUntil([&] { return events.HasState("connected"); }, kWait));
    std::vector<std::uint32_t> sent;
    auto sendFrames = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            const Bytes unit = encoder_.Next(sent.empty());
            host_->SendVideo(sk::VideoCodec::H264, unit.data(), unit.size(), videoClock_);
            sent.push_back(videoClock_);
            videoClock_ += kVideoTicksPerFrame;
            std::this_thread::sleep_for(33ms);
        }
    };
    for (int pause = 0; pause < 3; ++pause) {
        sendFrames(10);
        videoClock_ += 90000 * 2;  // two seconds of the caller's clock, sent at once
    }
    sendFrames(10);
    ASSERT_TRUE(
        sk::test::WaitUntil([&] { return peer_->videoTimestamps().size() >= sent.size(); }, kWait))
        << peer_->videoTimestamps().size() << " of " << sent.size() << " frames arrived";
    // The packetizer starts from its own offset: compare the steps.
    const auto arrived = peer_->videoTimestamps();
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(arrived[i] - arrived[i - 1], sent[i] - sent[i - 1]) << "frame " << i;
    }
    EXPECT_EQ(output_.out().find("backlog"), std::string::npos) << output_.out();
}

// The host learns which video codec the player's answer took, and audio and input work
// whichever it is.
struct AnswerEdit {
    const char* name;
    std::string (*edit)(std::string answer);
    std::optional<std::string> codec;
    bool videoArrives;
};

std::string Unchanged(std::string answer) {
    return answer;
}

// Answers the video section with VP8 (the offer's payload type 97) only, as Firefox without
// H.264 does: the host is told, sends that player no H.264, and nothing else breaks. (This
// answering peer decodes H.264 only, so no picture is expected.)
std::string OnlyVp8(std::string answer) {
    const size_t section = answer.find("m=video ");
    const size_t formats = answer.find(" 96", section);
    const size_t end = answer.find("\r\n", section);
    if (section == std::string::npos || formats > end) {
        return answer;
    }
    answer.replace(formats, end - formats, " 97\r\na=rtpmap:97 VP8/90000");
    return answer;
}

// Turns the video section down as Firefox does without a codec in common: port 0, no ICE or
// DTLS attributes there, and out of the bundle. Sound and input must still come.
std::string RejectVideo(std::string answer) {
    const size_t section = answer.find("m=video ");
    if (section == std::string::npos) {
        return answer;
    }
    answer.replace(section, answer.find(' ', section + 8) - section, "m=video 0");
    size_t end = answer.find("\r\nm=", section);
    end = end == std::string::npos ? answer.size() : end + 2;
    std::string kept;
    for (size_t at = answer.find("\r\n", section) + 2; at < end;) {
        const size_t next = answer.find("\r\n", at) + 2;
        const std::string line = answer.substr(at, next - at);
        if (line.rfind("a=ice-", 0) != 0 && line.rfind("a=fingerprint:", 0) != 0 &&
            line.rfind("a=setup:", 0) != 0 && line.rfind("a=candidate:", 0) != 0) {
            kept += line;
        }
        at = next;
    }
    const size_t body = answer.find("\r\n", section) + 2;
    answer.replace(body, end - body, kept);
    const size_t group = answer.find("a=group:BUNDLE ");
    const size_t tag = answer.find(" video", group);
    if (group != std::string::npos && tag < answer.find("\r\n", group)) {
        answer.erase(tag, 6);
    }
    return answer;
}

class PeerConnectionAnswerEditTest : public PeerConnectionTest,
                                     public testing::WithParamInterface<AnswerEdit> {};

TEST_P(PeerConnectionAnswerEditTest, TheHostLearnsTheVideoCodecOfTheAnswer) {
    const AnswerEdit& c = GetParam();
    peer_ = std::make_unique<sk::test::AnsweringPeer>(sk::test::AnsweringPeer::Callbacks{
        [this, &c](const std::string& sdp) { host_->SetRemoteDescription(c.edit(sdp), "answer"); },
        [this](const std::string& candidate, const std::string& mid) {
            host_->AddRemoteCandidate(candidate, mid);
        }});
    HostEvents events;
    ASSERT_TRUE(host_->Start(Wired(events)));
    ASSERT_TRUE(sk::test::WaitUntil([&] { return events.HasState("connected"); }, kWait))
        << output_.out() << output_.err();
    if (!c.codec->empty()) {
        EXPECT_TRUE(output_.WaitForOut(
            "[INFO ] PeerConnection: the player takes " + *c.codec + " video\n", kWait));
    } else {
        EXPECT_TRUE(output_.WaitForErr(
            "[WARN ] PeerConnection: the player takes no video; audio and input go on\n", kWait));
    }
    ASSERT_TRUE(sk::test::WaitUntil([&] { return peer_->inputChannelOpen(); }, kWait));
    peer_->SendBinary({7, 7, 7});
    EXPECT_TRUE(sk::test::WaitUntil([&] { return events.InputCount() == 1; }, kWait));
    SendMedia(15);
    EXPECT_TRUE(sk::test::WaitUntil([&] { return peer_->audioTimestamps().size() >= 10; }, kWait))
        << peer_->audioTimestamps().size() << " audio packets";
    if (c.videoArrives) {
        EXPECT_TRUE(sk::test::WaitUntil([&] { return peer_->decodedFrames() >= 5; }, kWait));
    } else {
        // H.264 goes only to players whose answer took it.
        EXPECT_EQ(peer_->accessUnits(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, PeerConnectionAnswerEditTest,
                         testing::Values(AnswerEdit{"H264Taken", Unchanged, "H264", true},
                                         AnswerEdit{"OnlyVp8Taken", OnlyVp8, "VP8", false},
                                         AnswerEdit{"VideoRejected", RejectVideo, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerConnectionTest, OfferCarriesTheFixedMediaParameters) {
    HostEvents events;
    ASSERT_TRUE(host_->Start(Wired(events)));
    ASSERT_TRUE(sk::test::WaitUntil(
        [&] {
            std::lock_guard lock(events.mutex);
            return !events.offers.empty() && !events.candidateMids.empty();
        },
        kWait));
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.offers.size(), 1u);
    const std::string& offer = events.offers[0];
    const std::string playoutDelay =
        "a=extmap:" + std::to_string(sk::PlayoutDelay::kId) + " " + sk::PlayoutDelay::kUri + "\r\n";
    for (const char* line :
         {"offer\n",
          "a=group:BUNDLE audio video",
          "m=video ",
          "a=mid:video\r\n",
          "a=sendonly\r\n",
          "a=rtpmap:96 H264/90000\r\n",
          "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1\r\n",
          "a=rtcp-fb:96 nack pli\r\n",
          "a=rtcp-fb:96 transport-cc\r\n",
          "a=extmap:1 "
          "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
          playoutDelay.c_str(),
          "a=ssrc:1 cname:skylark\r\n",
          "a=msid:skylark video0\r\n",
          "m=audio ",
          "a=mid:audio\r\n",
          "a=rtpmap:111 OPUS/48000/2\r\n",
          "minptime=10",
          "maxaveragebitrate=96000",
          "stereo=1",
          "sprop-stereo=1",
          "useinbandfec=1",
          "a=ssrc:2 cname:skylark\r\n",
          "a=msid:skylark audio0\r\n",
          "m=application ",
          "webrtc-datachannel"}) {
        EXPECT_NE(offer.find(line), std::string::npos) << "missing " << line << "\n" << offer;
    }
    // Audio first (it tags the bundle), then video with H.264 before VP8, each with the same
    // feedback.
    const size_t audio = offer.find("m=audio ");
    const size_t video = offer.find("m=video ");
    EXPECT_LT(audio, video);
    EXPECT_NE(offer.find(" UDP/TLS/RTP/SAVPF 96 97 ", video), std::string::npos) << offer;
    const size_t h264 = offer.find("a=rtpmap:96 H264/90000\r\n");
    const size_t vp8 = offer.find("a=rtpmap:97 VP8/90000\r\n");
    EXPECT_LT(video, h264);
    EXPECT_LT(h264, vp8);
    for (const char* feedback : {"nack", "nack pli", "ccm fir", "transport-cc"}) {
        EXPECT_NE(offer.find(std::string("a=rtcp-fb:97 ") + feedback + "\r\n"), std::string::npos)
            << feedback;
    }
    // Each media id and stream id once: the second codec adds none of its own.
    EXPECT_EQ(offer.find("a=mid:video"), offer.rfind("a=mid:video"));
    EXPECT_EQ(offer.find("a=msid:skylark video0"), offer.rfind("a=msid:skylark video0"));
    // Loopback only: every candidate is 127.0.0.1, on the bundled first media.
    for (const std::string& mid : events.candidateMids) {
        EXPECT_EQ(mid, "audio");
    }
}

TEST_F(PeerConnectionTest, BadIceUrlIsSkippedWithOneWarningAndTheOfferStillComes) {
    HostEvents events;
    host_->SetIceServers({"turn:u:p@relay.example.com:3478", "nonsense"});
    ASSERT_TRUE(host_->Start(Wired(events)));
    ASSERT_TRUE(sk::test::WaitUntil([&] { return events.HasState("connected"); }, kWait));
    const std::string errors = output_.err();
    const size_t warning =
        errors.find("[WARN ] PeerConnection: bad ICE url 'nonsense': no scheme\n");
    EXPECT_NE(warning, std::string::npos) << errors;
    EXPECT_EQ(errors.find("bad ICE url", warning + 30), std::string::npos) << errors;
}

TEST_F(PeerConnectionTest, StartTwiceLeavesOneWorkingConnection) {
    HostEvents first;
    HostEvents second;
    auto quiet = Wired(first);
    quiet.onLocalDescription = [&first](const std::string& sdp, const std::string& type) {
        std::lock_guard lock(first.mutex);
        first.offers.push_back(type + "\n" + sdp);
    };
    quiet.onLocalCandidate = nullptr;
    ASSERT_TRUE(host_->Start(quiet));
    ASSERT_TRUE(host_->Start(Wired(second)));
    ASSERT_TRUE(sk::test::WaitUntil([&] { return second.HasState("connected"); }, kWait));
    SendMedia(10);
    EXPECT_TRUE(sk::test::WaitUntil([&] { return peer_->decodedFrames() >= 5; }, kWait));
    EXPECT_TRUE(first.states.empty());
    EXPECT_EQ(second.keyframeRequests, 1);
}

TEST(PeerConnectionLifecycleTest, UnstartedConnectionIgnoresEverything) {
    sk::test::CapturedOutput output;
    sk::PeerConnection connection;
    connection.Close();
    const Bytes unit = {0, 0, 0, 1, 0x65};
    connection.SendVideo(sk::VideoCodec::H264, unit.data(), unit.size(), 0);
    connection.SendAudio(kOpusPacket.data(), kOpusPacket.size(), 0);
    EXPECT_TRUE(connection.SetRemoteDescription("v=0", "answer"));
    EXPECT_TRUE(connection.AddRemoteCandidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "video"));
    connection.Close();
    EXPECT_EQ(output.out() + output.err(), "");
}

TEST(PeerConnectionLifecycleTest, UnusableRemoteTextIsRefusedWithAnError) {
    sk::test::CapturedOutput output;
    sk::PeerConnection connection(kLoopback);
    ASSERT_TRUE(connection.Start({}));
    EXPECT_FALSE(connection.SetRemoteDescription("v=0\r\n", "answer"));
    EXPECT_FALSE(connection.SetRemoteDescription("v=0\r\n", "greeting"));
    EXPECT_FALSE(connection.AddRemoteCandidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "data"));
    EXPECT_TRUE(
        output.WaitForErr("[ERROR] PeerConnection: remote description is not usable SDP\n", kWait));
    EXPECT_TRUE(
        output.WaitForErr("[ERROR] PeerConnection: unknown description type 'greeting'\n", kWait));
    connection.Close();
    connection.Close();
}

}  // namespace
