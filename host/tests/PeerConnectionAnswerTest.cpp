#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/AnswerMedia.h"

namespace {

struct AnswerCase {
    const char* name;
    std::string sdp;
    std::optional<std::string> video;
    std::optional<std::string> audio;
};

class PeerConnectionAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(PeerConnectionAnswerTest, AcceptedCodecPerMediaSection) {
    const AnswerCase& c = GetParam();
    EXPECT_EQ(sk::AcceptedCodec(c.sdp, "video"), c.video);
    EXPECT_EQ(sk::AcceptedCodec(c.sdp, "audio"), c.audio);
}

const std::string kHead = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
const std::string kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\na=rtpmap:111 opus/48000/2\r\n";
const std::string kData = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, PeerConnectionAnswerTest,
    testing::Values(
        AnswerCase{"ChromiumTakesH264",
                   kHead + "a=group:BUNDLE audio video data\r\n" + kAudio +
                       "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video\r\na=rtpmap:96 "
                       "H264/90000\r\na=rtpmap:97 rtx/90000\r\n" +
                       kData,
                   "H264", "OPUS"},
        // Firefox without H.264: VP8, the second codec of the offer, and LF line ends.
        AnswerCase{"FirefoxTakesVp8",
                   "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n"
                   "m=video 9 UDP/TLS/RTP/SAVPF 98\na=rtpmap:96 H264/90000\n"
                   "a=rtpmap:98 VP8/90000\n",
                   "VP8", "OPUS"},
        AnswerCase{"RejectedVideoHasPortZero",
                   kHead + "a=group:BUNDLE audio data\r\n" + kAudio +
                       "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\na=rtpmap:96 "
                       "H264/90000\r\n" +
                       kData,
                   "", "OPUS"},
        // Port 0 with bundle-only is a bundled section, not a rejected one.
        AnswerCase{"BundleOnlyIsAccepted",
                   kHead + kAudio +
                       "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=bundle-only\r\na=rtpmap:96 "
                       "H264/90000\r\n",
                   "H264", "OPUS"},
        AnswerCase{"NoVideoSection", kHead + kAudio + kData, std::nullopt, "OPUS"},
        AnswerCase{"UnnamedPayloadTypeIsNamedByNumber",
                   kHead + "m=video 9 UDP/TLS/RTP/SAVPF 34\r\n", "34", std::nullopt},
        AnswerCase{"NoFormatsAtAll", kHead + "m=video 9 UDP/TLS/RTP/SAVPF\r\n", "unknown",
                   std::nullopt},
        AnswerCase{
            "RtpmapOfAnotherSectionIsNotTaken",
            kHead + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + kAudio + "a=rtpmap:96 H264/90000\r\n",
            "96", "OPUS"},
        // A section without a port cannot carry anything: rejected.
        AnswerCase{"Garbage", "m=\r\n\r\nm=video\r\na=rtpmap:\r\n", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
