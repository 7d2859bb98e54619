// sk::AmfEncoder over the test build of the AMF stand-in runtime.

#include <gtest/gtest.h>

#include "EncodeTestSupport.h"
#include "StandInEncoderTest.h"
#include "encode/AmfApi.h"
#include "encode/AmfEncoder.h"
#include "encode/EncoderRuntime.h"
#include "fakes/FakeRuntime.h"
#include "support/TempDir.h"

namespace {

using sk::test::CountOf;
using sk::test::FakeRuntime;
using sk::test::LogCapture;

using Packet = sk::test::RecordedPacket;

// Fixture for sk::AmfEncoder. Every TEST_F below uses MakeEncoder, Frame, packets_ and runtime_
// from the StandInEncoderTest base. runtime_ records each property or call the encoder makes
// through Noted and NoteCount, and packets_ collects the packets the encoder emits.
class AmfEncoderTest : public sk::test::StandInEncoderTest<sk::AmfEncoder> {
  protected:
    // The variant name picks which runtime build is loaded. The init-failure cases below use ""
    // when the library cannot be found and "amf-no-init" when AMFInit is missing, so "amf" is the
    // complete runtime.
    AmfEncoderTest() : StandInEncoderTest("amf", "libamfrt64.so") {}
};

TEST_F(AmfEncoderTest, EncodesDecodableH264WithTheDesignedProperties) {
    sk::EncoderConfig config;
    config.codec = 1;  // ignored: AMF always makes H.264
    config.rateControl = 2;
    config.bitrateKbps = 8000;
    config.fps = 30;
    auto encoder = MakeEncoder(config);
    // The encoder must pass AMF_FULL_VERSION to AMFInit. The runtime notes the argument it
    // received.
    EXPECT_EQ(runtime_.Noted("AMFInit.version"), static_cast<int64_t>(AMF_FULL_VERSION));
    LogCapture log;
    std::vector<sk::CapturedFrame> frames;
    sk::test::StreamDecoder decoder(sk::test::StreamDecoder::Codec::H264);
    // Each Encode must hand over exactly one packet before it returns, because packets_ grows by
    // one per frame. That packet carries the frame's timestamp, and only the first packet of the
    // run is a keyframe, which fits IDRPeriod being noted as 0 below.
    for (int i = 0; i < 6; ++i) {
        frames.push_back(Frame(240, 136, i));
        ASSERT_TRUE(encoder->Encode(frames.back()));
        ASSERT_EQ(packets_.size(), frames.size());
        EXPECT_EQ(packets_.back().timestamp, frames.back().timestamp);
        EXPECT_EQ(packets_.back().keyframe, i == 0);
        decoder.Feed(packets_.back().bytes.data(), packets_.back().bytes.size());
    }
    decoder.Drain();
    // The log is captured only after MakeEncoder, yet the configuration line appears exactly once.
    // So the component is configured from the first frame's size during Encode, not again for
    // later frames.
    EXPECT_EQ(CountOf(log.Text(), "[INFO ] AMF: encoder configured 240x136\n"), 1);
    ASSERT_EQ(decoder.pictures().size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // Each decoded picture must come within 28 dB PSNR of the texture it was encoded from.
        EXPECT_GT(sk::test::Psnr(decoder.pictures()[i], *frames[i].texture), 28.0);
    }
    EXPECT_EQ(runtime_.Noted("Usage"), AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY);
    // bitrateKbps is multiplied by 1000, so 8000 kbps becomes 8,000,000 bits per second, and the
    // peak is set to the same value as the target.
    EXPECT_EQ(runtime_.Noted("TargetBitrate"), 8'000'000);
    EXPECT_EQ(runtime_.Noted("PeakBitrate"), 8'000'000);
    // rateControl 2 selects peak-constrained VBR. With a default config the next test shows CBR
    // instead.
    EXPECT_EQ(runtime_.Noted("RateControlMethod"),
              AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR);
    EXPECT_EQ(runtime_.Noted("FrameRate"), 30);
    EXPECT_EQ(runtime_.Noted("IDRPeriod"), 0);
    EXPECT_EQ(runtime_.Noted("BPicturesPattern"), 0);
    EXPECT_EQ(runtime_.Noted("LowLatencyInternal"), 1);
    EXPECT_EQ(runtime_.Noted("QualityPreset"), AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED);
}

TEST_F(AmfEncoderTest, ConstantBitrateByDefault) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    EXPECT_EQ(runtime_.Noted("RateControlMethod"), AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR);
}

// A bitrate change costs exactly one TargetBitrate write, made on the next Encode: 15000 kbps
// becomes 15,000,000. The third frame adds no write, so the value is not re-sent every frame.
TEST_F(AmfEncoderTest, SetBitrateAppliesToTheNextFrameOnly) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    // The baseline is taken after the first frame so that the writes made during initial
    // configuration are not counted.
    const int64_t before = runtime_.NoteCount("TargetBitrate");
    encoder->SetBitrate(15000);
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 1)));
    EXPECT_EQ(runtime_.NoteCount("TargetBitrate"), before + 1);
    EXPECT_EQ(runtime_.Noted("TargetBitrate"), 15'000'000);
    EXPECT_EQ(runtime_.Noted("PeakBitrate"), 15'000'000);
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 2)));
    EXPECT_EQ(runtime_.NoteCount("TargetBitrate"), before + 1);
}

TEST_F(AmfEncoderTest, LiveBitrateChangeKeepsTheStreamAndShrinksThePictures) {
    auto encoder = MakeEncoder();
    ExpectLiveBitrateChange(*encoder, 6000, 150);
}

TEST_F(AmfEncoderTest, ForcedKeyframeMarksExactlyOneSurface) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    // Two requests made before one frame collapse into a single forced IDR. Only frame 1's surface
    // gets ForcePictureType, together with SPS and PPS insertion, and frame 2 is an ordinary
    // frame, so the request is cleared once it has been used.
    encoder->RequestKeyframe();
    encoder->RequestKeyframe();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 1)));
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 2)));
    EXPECT_EQ(runtime_.NoteCount("surface.ForcePictureType"), 1);
    EXPECT_EQ(runtime_.Noted("surface.ForcePictureType"), AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR);
    EXPECT_EQ(runtime_.NoteCount("surface.InsertSPS"), 1);
    EXPECT_EQ(runtime_.NoteCount("surface.InsertPPS"), 1);
    ASSERT_EQ(packets_.size(), 3u);
    EXPECT_TRUE(packets_[1].keyframe);
    EXPECT_FALSE(packets_[2].keyframe);
}

TEST_F(AmfEncoderTest, UnreadableOutputTypeIsNotAKeyframe) {
    auto encoder = MakeEncoder();
    // When the picture type cannot be read from the output buffer, the packet is still delivered,
    // only flagged as not a keyframe, and Encode still succeeds.
    runtime_.Fail("Buffer.GetProperty", AMF_FAIL);
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    ASSERT_EQ(packets_.size(), 1u);
    EXPECT_FALSE(packets_[0].keyframe);
}

TEST_F(AmfEncoderTest, PollsThroughRepeatsAndGivesUpAfterAThousand) {
    auto encoder = MakeEncoder();
    // QueryOutput answers AMF_REPEAT five times and then succeeds, which makes 6 calls and one
    // packet. With a count of -1 every call repeats: the encoder stops after 1000 polls and
    // returns true without a packet. AMF_EOF ends polling after a single call.
    runtime_.Fail("QueryOutput", AMF_REPEAT, 5);
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    EXPECT_EQ(packets_.size(), 1u);
    EXPECT_EQ(runtime_.NoteCount("QueryOutput"), 6);
    runtime_.Fail("QueryOutput", AMF_REPEAT, -1);
    EXPECT_TRUE(encoder->Encode(Frame(64, 64, 1)));
    EXPECT_EQ(packets_.size(), 1u);
    EXPECT_EQ(runtime_.NoteCount("QueryOutput"), 6 + 1000);
    runtime_.Fail("QueryOutput", AMF_EOF, -1);
    EXPECT_TRUE(encoder->Encode(Frame(64, 64, 2)));
    EXPECT_EQ(runtime_.NoteCount("QueryOutput"), 6 + 1000 + 1);
}

// A frame of another width is refused with false and a warning, and produces no packet. The next
// frame of the original 64x64 size encodes again, so three frames give two packets.
TEST_F(AmfEncoderTest, FrameOfAnotherSizeIsDroppedWithWarning) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    LogCapture log;
    EXPECT_FALSE(encoder->Encode(Frame(32, 64, 1)));
    EXPECT_TRUE(encoder->Encode(Frame(64, 64, 2)));
    EXPECT_EQ(sk::test::WithoutTimestamps(log.Text()),
              "[WARN ] AMF: frame size changed; dynamic resolution not handled yet\n");
    EXPECT_EQ(packets_.size(), 2u);
}

// step is the runtime call to fail and status the AMF result it returns. result is the value
// Encode must return, and log is the expected message, empty when nothing should be logged.
struct AmfFrameFailure {
    std::string step;
    int status;
    bool result;
    std::string log;
};

class AmfFrameFailureTest : public AmfEncoderTest,
                            public testing::WithParamInterface<AmfFrameFailure> {};

TEST_P(AmfFrameFailureTest, FailsOneFrameAndRecovers) {
    const AmfFrameFailure c = GetParam();
    auto encoder = MakeEncoder();
    ExpectOneFailedFrameThenRecovery(*encoder, c.step, c.status, c.result, c.log);
}

// AMF_NEED_MORE_INPUT and AMF_INPUT_FULL from SubmitInput are not treated as errors: Encode
// returns true and logs nothing. Component.Init failing here shows that component initialization
// happens per frame and can be retried.
INSTANTIATE_TEST_SUITE_P(
    Cases, AmfFrameFailureTest,
    testing::Values(AmfFrameFailure{"Component.Init", AMF_NOT_SUPPORTED, false,
                                    "AMF: encoder Init failed NOT_SUPPORTED"},
                    AmfFrameFailure{"CreateSurfaceFromDX11Native", AMF_FAIL, false,
                                    "AMF: CreateSurfaceFromDX11Native FAIL"},
                    AmfFrameFailure{"SubmitInput", AMF_INVALID_ARG, false, "AMF: SubmitInput ERR"},
                    AmfFrameFailure{"SubmitInput", AMF_NEED_MORE_INPUT, true, ""},
                    AmfFrameFailure{"SubmitInput", AMF_INPUT_FULL, true, ""}));

// An empty step with status 0 injects no fault, so the failure comes from the variant alone: a
// missing library or a missing AMFInit export.
struct AmfInitFailure {
    std::string variant;
    std::string step;
    int status;
    std::string log;
};

class AmfInitFailureTest : public testing::TestWithParam<AmfInitFailure> {};

TEST_P(AmfInitFailureTest, LogsTheStepAndFails) {
    const AmfInitFailure& c = GetParam();
    const auto outcome =
        sk::test::InitWithFault<sk::AmfEncoder>(c.variant, "libamfrt64.so", c.step, c.status);
    EXPECT_FALSE(outcome.ok);
    // Init must fail with exactly one ERROR line naming the failing step and the name of its
    // status.
    EXPECT_EQ(outcome.log, "[ERROR] " + c.log + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmfInitFailureTest,
    testing::Values(
        AmfInitFailure{"", "", 0, "AMF: amfrt64.dll not found (AMD driver missing?)"},
        AmfInitFailure{"amf-no-init", "", 0, "AMF: AMFInit not exported by amfrt64.dll"},
        AmfInitFailure{"amf", "AMFInit", AMF_FAIL, "AMF: AMFInit failed FAIL"},
        AmfInitFailure{"amf", "CreateContext", AMF_NO_DEVICE,
                       "AMF: CreateContext failed NO_DEVICE"},
        AmfInitFailure{"amf", "InitDX11", AMF_NOT_SUPPORTED, "AMF: InitDX11 failed NOT_SUPPORTED"},
        AmfInitFailure{"amf", "CreateComponent", AMF_ENCODER_NOT_PRESENT,
                       "AMF: CreateComponent(AVC) failed ENCODER_NOT_PRESENT"}));

// A null device makes Init return false without logging anything.
TEST(AmfEncoderNullDevice, FailsSilently) {
    sk::AmfEncoder encoder;
    LogCapture log;
    EXPECT_FALSE(encoder.Init(nullptr, {}));
    EXPECT_EQ(log.Text(), "");
}

}  // namespace
