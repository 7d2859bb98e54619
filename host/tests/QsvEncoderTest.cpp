// sk::IntelEncoder over the test build of the oneVPL stand-in runtime.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "EncodeTestSupport.h"
#include "StandInEncoderTest.h"
#include "encode/EncoderRuntime.h"
#include "encode/IntelEncoder.h"
#include "encode/MfxApi.h"
#include "fakes/FakeRuntime.h"
#include "support/TempDir.h"

namespace {

using sk::test::CountOf;
using sk::test::FakeRuntime;
using sk::test::LogCapture;

using Packet = sk::test::RecordedPacket;

// Each test builds an IntelEncoder with the base fixture's MakeEncoder against the "vpl" runtime
// folder loaded as libvpl.so. runtime_ reports what the encoder set (Noted gives the last value,
// NoteCount the number of calls) and can be told to fail a call (Fail). packets_ collects every
// packet delivered.
class QsvEncoderTest : public sk::test::StandInEncoderTest<sk::IntelEncoder> {
  protected:
    QsvEncoderTest() : StandInEncoderTest("vpl", "libvpl.so") {}
};

// Six 200x120 frames. Each must return its own packet before Encode returns, carrying the frame's
// timestamp, with only the first a keyframe. Every decoded picture must stay within 28 dB PSNR of
// its source.
TEST_F(QsvEncoderTest, EncodesDecodableH264FromNv12Surfaces) {
    auto encoder = MakeEncoder();
    EXPECT_EQ(runtime_.Noted("filter.Impl"), MFX_IMPL_TYPE_HARDWARE);
    LogCapture log;
    std::vector<sk::CapturedFrame> frames;
    sk::test::StreamDecoder decoder(sk::test::StreamDecoder::Codec::H264);
    for (int i = 0; i < 6; ++i) {
        frames.push_back(Frame(200, 120, i));
        ASSERT_TRUE(encoder->Encode(frames.back()));
        // With no packet held back, packet i belongs to frame i, so the comparisons below can
        // index both vectors alike.
        ASSERT_EQ(packets_.size(), frames.size());
        EXPECT_EQ(packets_.back().timestamp, frames.back().timestamp);
        EXPECT_EQ(packets_.back().keyframe, i == 0);
        decoder.Feed(packets_.back().bytes.data(), packets_.back().bytes.size());
    }
    decoder.Drain();
    // The configuration line appears once, so the encoder is set up on the first frame only and
    // not again per frame.
    EXPECT_EQ(CountOf(log.Text(), "[INFO ] QSV: encoder configured 200x120 (3 surfaces)\n"), 1)
        << log.Text();
    ASSERT_EQ(decoder.pictures().size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(decoder.pictures()[i].width, 200);
        EXPECT_GT(sk::test::Psnr(decoder.pictures()[i], *frames[i].texture), 28.0);
    }
    // Surfaces are rounded up to multiples of 16 (200 -> 208, 120 -> 128), and the crop keeps the
    // real frame size.
    EXPECT_EQ(runtime_.Noted("Width"), 208);
    EXPECT_EQ(runtime_.Noted("Height"), 128);
    EXPECT_EQ(runtime_.Noted("CropW"), 200);
    EXPECT_EQ(runtime_.Noted("CropH"), 120);
    // Default config: CBR with target and maximum both 20000 kbit/s. GopRefDist 1 means no
    // B-frames and AsyncDepth 1 keeps one frame in flight, which is what lets each Encode above
    // yield its packet at once.
    EXPECT_EQ(runtime_.Noted("RateControlMethod"), MFX_RATECONTROL_CBR);
    EXPECT_EQ(runtime_.Noted("TargetKbps"), 20000);
    EXPECT_EQ(runtime_.Noted("MaxKbps"), 20000);
    EXPECT_EQ(runtime_.Noted("GopRefDist"), 1);
    EXPECT_EQ(runtime_.Noted("AsyncDepth"), 1);
}

TEST_F(QsvEncoderTest, LiveBitrateChangeKeepsTheStreamAndShrinksThePictures) {
    auto encoder = MakeEncoder();
    ExpectLiveBitrateChange(*encoder, 6000, 150);
    // Two Reset calls are expected over the helper's change from 6000 to 150 kbit/s. The encoder
    // is not torn down, and both rate fields take the new value.
    EXPECT_EQ(runtime_.NoteCount("Reset"), 2);
    EXPECT_EQ(runtime_.Noted("TargetKbps"), 150);
    EXPECT_EQ(runtime_.Noted("MaxKbps"), 150);
}

// The 16-bit rate fields: up to 65535 kbit/s as they are, above that with the smallest
// multiplier that fits (70000 once became 4464 by truncation).
struct RateFieldCase {
    // Requested rate, the value expected in both TargetKbps and MaxKbps, the expected
    // BRCParamMultiplier, and whether a "QSV: bitrate" warning is logged.
    uint32_t kbps;
    int64_t field;
    int64_t multiplier;
    bool warns;
};

class QsvRateFieldTest : public QsvEncoderTest,
                         public testing::WithParamInterface<RateFieldCase> {};

TEST_P(QsvRateFieldTest, FitsTheRateIntoTheFields) {
    const RateFieldCase c = GetParam();
    sk::EncoderConfig config;
    config.bitrateKbps = c.kbps;
    auto encoder = MakeEncoder(config);
    LogCapture log;
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    EXPECT_EQ(runtime_.Noted("TargetKbps"), c.field);
    EXPECT_EQ(runtime_.Noted("MaxKbps"), c.field);
    EXPECT_EQ(runtime_.Noted("BRCParamMultiplier"), c.multiplier);
    EXPECT_EQ(CountOf(log.Text(), "QSV: bitrate"), c.warns ? 1 : 0) << log.Text();
    // Only the 4294967295 case stops here. Its first half still proves the clamp: 65535 x 65535 =
    // 4294836225 is the most the fields can hold, so both fields sit at 65535 and a warning is
    // logged.
    if (c.kbps > INT32_MAX) {
        return;  // beyond what SetBitrate takes
    }
    // The same rule holds for a live change.
    encoder->SetBitrate(static_cast<int32_t>(c.kbps));
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 1)));
    EXPECT_EQ(runtime_.Noted("TargetKbps"), c.field);
    EXPECT_EQ(runtime_.Noted("BRCParamMultiplier"), c.multiplier);
}

// Worked cases: 65536 needs multiplier 2, giving 32768. 131071 / 65535 is just over 2, so
// multiplier 3 gives 131071 / 3 = 43690 after truncation.
INSTANTIATE_TEST_SUITE_P(Boundaries, QsvRateFieldTest,
                         testing::Values(RateFieldCase{15000, 15000, 1, false},
                                         RateFieldCase{65535, 65535, 1, false},
                                         RateFieldCase{65536, 32768, 2, false},
                                         RateFieldCase{70000, 35000, 2, false},
                                         RateFieldCase{131071, 43690, 3, false},
                                         RateFieldCase{4294967295u, 65535, 65535, true}));

TEST_F(QsvEncoderTest, OddSizesAlignTheSurfacesAndCropToTheFrame) {
    sk::EncoderConfig config;
    // A rateControl of 1 must come out as VBR. Width 1366 rounds up to 1376, and 768 is already a
    // multiple of 16.
    config.rateControl = 1;
    auto encoder = MakeEncoder(config);
    ASSERT_TRUE(encoder->Encode(Frame(1366, 768, 0)));
    EXPECT_EQ(runtime_.Noted("Width"), 1376);
    EXPECT_EQ(runtime_.Noted("Height"), 768);
    EXPECT_EQ(runtime_.Noted("CropW"), 1366);
    EXPECT_EQ(runtime_.Noted("CropH"), 768);
    EXPECT_EQ(runtime_.Noted("RateControlMethod"), MFX_RATECONTROL_VBR);
    EXPECT_EQ(packets_.size(), 1u);
}

TEST_F(QsvEncoderTest, NoSuggestedSurfacesGivesAPoolOfFour) {
    // The runtime is made to suggest no surface count once; the encoder then falls back to a pool
    // of four.
    runtime_.Fail("QueryIOSurf.NoSuggestion", 1);
    auto encoder = MakeEncoder();
    LogCapture log;
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    EXPECT_EQ(CountOf(log.Text(), "[INFO ] QSV: encoder configured 64x64 (4 surfaces)\n"), 1)
        << log.Text();
}

TEST_F(QsvEncoderTest, MoreDataIsAFrameWithoutPacket) {
    auto encoder = MakeEncoder();
    // The next two EncodeFrameAsync calls return MFX_ERR_MORE_DATA. This is not an error: Encode
    // reports success with no packet and logs nothing, and the third frame produces the first
    // packet.
    runtime_.Fail("MFXVideoENCODE_EncodeFrameAsync", MFX_ERR_MORE_DATA, 2);
    LogCapture log;
    EXPECT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    EXPECT_TRUE(encoder->Encode(Frame(64, 64, 1)));
    EXPECT_TRUE(packets_.empty());
    EXPECT_TRUE(encoder->Encode(Frame(64, 64, 2)));
    EXPECT_EQ(packets_.size(), 1u);
    EXPECT_EQ(CountOf(log.Text(), "[ERROR]"), 0);
}

TEST_F(QsvEncoderTest, ForcedKeyframeIsAnIdrPacket) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    // The request covers only the next frame. That frame goes out as I, reference and IDR, and the
    // frame after returns to FrameType 0, which leaves the choice to the encoder.
    encoder->RequestKeyframe();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 1)));
    EXPECT_EQ(runtime_.Noted("EncodeFrameAsync.FrameType"),
              MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR);
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 2)));
    EXPECT_EQ(runtime_.Noted("EncodeFrameAsync.FrameType"), 0);
    ASSERT_EQ(packets_.size(), 3u);
    EXPECT_TRUE(packets_[1].keyframe);
    EXPECT_FALSE(packets_[2].keyframe);
}

TEST_F(QsvEncoderTest, FrameOfAnotherSizeIsDroppedWithWarning) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    LogCapture log;
    // The size is fixed at the first frame. A frame of a different size is refused with exactly
    // one warning line, and no reconfiguration follows.
    EXPECT_FALSE(encoder->Encode(Frame(64, 32, 1)));
    EXPECT_EQ(sk::test::WithoutTimestamps(log.Text()),
              "[WARN ] QSV: frame size changed; dynamic resolution not handled yet\n");
}

TEST_F(QsvEncoderTest, DestructionClosesTheSessionAndLoader) {
    {
        auto encoder = MakeEncoder();
        ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    }
    // Leaving the scope destroys the encoder, which must close its session and unload the loader
    // exactly once each.
    EXPECT_EQ(runtime_.NoteCount("MFXClose"), 1);
    EXPECT_EQ(runtime_.NoteCount("MFXUnload"), 1);
}

struct QsvFrameFailure {
    // The runtime call to fail, the status it returns, what Encode must report for that frame, and
    // the expected log text (empty for MFX_WRN_PARTIAL_ACCELERATION, a warning status the encoder
    // accepts).
    std::string step;
    int status;
    bool result;
    std::string log;
};

class QsvFrameFailureTest : public QsvEncoderTest,
                            public testing::WithParamInterface<QsvFrameFailure> {};

TEST_P(QsvFrameFailureTest, FailsOneFrameAndRecovers) {
    const QsvFrameFailure c = GetParam();
    auto encoder = MakeEncoder();
    ExpectOneFailedFrameThenRecovery(*encoder, c.step, c.status, c.result, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QsvFrameFailureTest,
    testing::Values(QsvFrameFailure{"MFXVideoENCODE_Init", MFX_ERR_INVALID_VIDEO_PARAM, false,
                                    "QSV: ENCODE_Init failed (-15)"},
                    QsvFrameFailure{"MFXVideoENCODE_Init", MFX_WRN_PARTIAL_ACCELERATION, true, ""},
                    QsvFrameFailure{"MFXVideoENCODE_EncodeFrameAsync", MFX_ERR_DEVICE_FAILED, false,
                                    "QSV: EncodeFrameAsync failed (-17)"},
                    QsvFrameFailure{"MFXVideoCORE_SyncOperation", MFX_ERR_UNKNOWN, false,
                                    "QSV: SyncOperation failed (-1)"}));

struct QsvInitFailure {
    // Runtime folder to load ("" for none, "vpl-no-init" for a library lacking exports), plus the
    // init call to fail and its status.
    std::string variant;
    std::string step;
    int status;
    std::string log;
};

class QsvInitFailureTest : public testing::TestWithParam<QsvInitFailure> {};

// There is no fixture here: InitWithFault sets up its own runtime and returns whether Init
// succeeded and all it logged, which must be that single error line.
TEST_P(QsvInitFailureTest, LogsTheStepAndFails) {
    const QsvInitFailure& c = GetParam();
    const auto outcome =
        sk::test::InitWithFault<sk::IntelEncoder>(c.variant, "libvpl.so", c.step, c.status);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.log, "[ERROR] " + c.log + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QsvInitFailureTest,
    testing::Values(QsvInitFailure{"", "", 0, "QSV: no VPL/Media SDK DLL found"},
                    QsvInitFailure{"vpl-no-init", "", 0,
                                   "QSV: VPL DLL is missing required exports"},
                    QsvInitFailure{"vpl", "MFXLoad", 1, "QSV: MFXLoad failed"},
                    QsvInitFailure{"vpl", "MFXCreateSession", MFX_ERR_UNSUPPORTED,
                                   "QSV: MFXCreateSession failed (-3)"},
                    QsvInitFailure{"vpl", "MFXVideoCORE_SetHandle", MFX_ERR_INVALID_HANDLE,
                                   "QSV: SetHandle(D3D11) failed (-6)"}));

TEST(QsvMediaSdkRuntime, IsUsedWhenTheDispatcherIsMissing) {
    sk::test::TempDir dir;
    // Only the Media SDK file name exists in the directory, so the encoder must fall back to it
    // and still encode a frame.
    std::filesystem::copy_file(FakeRuntime::Folder("vpl") / "libvpl.so",
                               dir.path() / "libmfxhw64.so");
    sk::SetEncoderRuntimeDirectory(dir.path());
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    {
        sk::IntelEncoder encoder;
        int packets = 0;
        EXPECT_TRUE(encoder.Init(&device, {}));
        // The callback is set after Init and before Encode; a count of 1 shows the single frame
        // was delivered once.
        encoder.SetPacketCallback([&](const sk::EncodedPacket&) { ++packets; });
        sk::CapturedFrame frame;
        frame.texture = sk::test::MakeMovingPicture(device, 64, 64, 0);
        frame.width = frame.height = 64;
        EXPECT_TRUE(encoder.Encode(frame));
        EXPECT_EQ(packets, 1);
    }
    // The runtime directory is cleared so that later tests do not look in this temporary folder.
    sk::SetEncoderRuntimeDirectory({});
}

}  // namespace
