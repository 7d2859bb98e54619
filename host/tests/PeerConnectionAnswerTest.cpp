#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/AnswerMedia.h"
#include "net/VideoCodec.h"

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
    const sk::AnswerSummary summary(c.sdp);
    EXPECT_EQ(summary.AcceptedCodec("video"), c.video);
    EXPECT_EQ(summary.AcceptedCodec("audio"), c.audio);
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

// A section the player turned down gets the transport attributes it lacks from the first
// section that has them, so that the WebRTC engine takes the answer; everything else is left
// as it is.
struct RepairCase {
    const char* name;
    std::string answer;
    std::string repaired;  // empty: unchanged
};

class RepairRejectedSectionsTest : public testing::TestWithParam<RepairCase> {};

TEST_P(RepairRejectedSectionsTest, RejectedSectionsGetTheTransportOfTheBundle) {
    const RepairCase& c = GetParam();
    EXPECT_EQ(sk::RepairRejectedSections(c.answer), c.repaired.empty() ? c.answer : c.repaired);
    // What it made still reads as the same choice of codecs.
    const std::string out = sk::RepairRejectedSections(c.answer);
    EXPECT_EQ(sk::AnswerSummary(out).AcceptedCodec("video"),
              sk::AnswerSummary(c.answer).AcceptedCodec("video"));
}

const std::string kFirefoxAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\na=ice-pwd:pw\r\na=ice-ufrag:uf\r\n"
    "a=setup:active\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RepairRejectedSectionsTest,
    testing::Values(
        // Firefox without a video codec in common: fingerprint for the session, none of the
        // rest in the rejected section.
        RepairCase{"FirefoxRejectedVideo",
                   "v=0\r\na=fingerprint:sha-256 AB\r\na=group:BUNDLE audio\r\n" + kFirefoxAudio +
                       "m=video 0 UDP/TLS/RTP/SAVPF 120\r\na=inactive\r\na=mid:video\r\n",
                   "v=0\r\na=fingerprint:sha-256 AB\r\na=group:BUNDLE audio\r\n" + kFirefoxAudio +
                       "m=video 0 UDP/TLS/RTP/SAVPF 120\r\na=ice-ufrag:uf\r\na=ice-pwd:pw\r\n"
                       "a=setup:active\r\na=inactive\r\na=mid:video\r\n"},
        // A per-section fingerprint is copied too; LF line ends come back as CRLF.
        RepairCase{
            "FingerprintPerSection",
            "v=0\nm=audio 9 X 111\na=ice-ufrag:u\na=ice-pwd:p\na=fingerprint:f\nm=video 0 X 96\n",
            "v=0\r\nm=audio 9 X 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:f\r\n"
            "m=video 0 X 96\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:f\r\n"},
        // Nothing rejected, a bundle-only section, or a rejected section that has its own: as is.
        RepairCase{"NothingRejected", "v=0\r\n" + kFirefoxAudio + "m=video 9 X 96\r\n", ""},
        RepairCase{"BundleOnlyIsNotRejected",
                   "v=0\r\n" + kFirefoxAudio + "m=video 0 X 96\r\na=bundle-only\r\n", ""},
        RepairCase{"RejectedWithItsOwn",
                   "v=0\r\n" + kFirefoxAudio +
                       "m=video 0 X 96\r\na=ice-ufrag:v\r\na=ice-pwd:w\r\na=setup:active\r\n",
                   ""},
        // No section to take them from: nothing to do.
        RepairCase{"EverythingRejected", "v=0\r\nm=audio 0 X 111\r\nm=video 0 X 96\r\n", ""},
        RepairCase{"Garbage", "m=\r\n\r\nm=video\r\na=ice-ufrag:\r\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Which encoder serves a player, from what its answer took: the codec by name, or by the
// offer's payload type when the answer does not name it; nothing for anything else.
TEST(AnsweredVideoCodecTest, NamesAndPayloadTypesOfTheOffer) {
    const struct {
        const char* taken;
        std::optional<sk::VideoCodec> codec;
    } cases[] = {
        {"H264", sk::VideoCodec::H264}, {"h264", sk::VideoCodec::H264},
        {"VP8", sk::VideoCodec::VP8},   {"vp8", sk::VideoCodec::VP8},
        {"96", sk::VideoCodec::H264},   {"97", sk::VideoCodec::VP8},
        {"98", std::nullopt},           {"VP9", std::nullopt},
        {"AV1", std::nullopt},          {"", std::nullopt},
        {"unknown", std::nullopt},      {"H2640", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sk::AnsweredVideoCodec(c.taken), c.codec) << '"' << c.taken << '"';
    }
}

}  // namespace
