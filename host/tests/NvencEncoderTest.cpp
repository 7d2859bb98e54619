// sk::NvencEncoder over the test build of the NVENC stand-in runtime: real H.264/HEVC out of
// textures, the call sequence and what it passes, and every failure line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncodeTestSupport.h"
#include "StandInEncoderTest.h"
#include "encode/EncoderRuntime.h"
#include "encode/NvencApi.h"
#include "encode/NvencEncoder.h"
#include "fakes/FakeRuntime.h"
#include "support/TempDir.h"

namespace {

using sk::test::CountOf;
using sk::test::FakeRuntime;
using sk::test::LogCapture;

using Packet = sk::test::RecordedPacket;

// The base is given the runtime variant "nvenc" and the library file name. It supplies what the
// tests below use: MakeEncoder, Frame, the packets_ the encoder emits, runtime_ with its Noted,
// NoteCount and Fail records, and device_.
class NvencEncoderTest : public sk::test::StandInEncoderTest<sk::NvencEncoder> {
  protected:
    NvencEncoderTest() : StandInEncoderTest("nvenc", "libnvEncodeAPI64.so") {}

    // Splits one Annex B packet into NAL units and returns their types in order. It also expects a
    // four-byte start code before each unit; a failed check is reported, but the types are still
    // returned.
    static std::vector<int> NalTypes(const Packet& packet, bool hevc) {
        std::vector<int> types;
        for (const auto& unit :
             sk::test::SplitAnnexB(packet.bytes.data(), packet.bytes.size(), hevc)) {
            EXPECT_TRUE(unit.longStartCode)
                << "three-byte start code before NAL type " << unit.type;
            types.push_back(unit.type);
        }
        return types;
    }

    static bool Has(const std::vector<int>& types, int type) {
        return std::find(types.begin(), types.end(), type) != types.end();
    }
};

// NAL unit type numbers from the H.264 and HEVC standards: parameter sets and IDR slices.
constexpr int kH264Sps = 7, kH264Pps = 8, kH264Idr = 5;
constexpr int kHevcVps = 32, kHevcSps = 33, kHevcPps = 34, kHevcIdrWRadl = 19, kHevcIdrNLp = 20;

// Twelve 320x240 frames. Each Encode must deliver exactly one packet before it returns, carrying
// that frame's timestamp. The decoded stream must reproduce every input above 28 dB PSNR.
TEST_F(NvencEncoderTest, H264DecodesToTheInputPictures) {
    auto encoder = MakeEncoder();
    std::vector<sk::CapturedFrame> frames;
    sk::test::StreamDecoder decoder(sk::test::StreamDecoder::Codec::H264);
    for (int i = 0; i < 12; ++i) {
        frames.push_back(Frame(320, 240, i));
        ASSERT_TRUE(encoder->Encode(frames.back()));
        ASSERT_EQ(packets_.size(), static_cast<size_t>(i + 1)) << "one packet per frame, in Encode";
        EXPECT_EQ(packets_.back().timestamp, frames.back().timestamp);
        // Packets are fed to the decoder as they arrive. Drain then flushes any pictures the
        // decoder still holds.
        ASSERT_TRUE(decoder.Feed(packets_.back().bytes.data(), packets_.back().bytes.size()));
    }
    decoder.Drain();

    const auto first = NalTypes(packets_[0], false);
    EXPECT_TRUE(packets_[0].keyframe);
    EXPECT_TRUE(Has(first, kH264Sps) && Has(first, kH264Pps) && Has(first, kH264Idr));
    // Constrained baseline: profile_idc 66 with constraint_set1, as offered to browsers.
    const auto sps =
        sk::test::SplitAnnexB(packets_[0].bytes.data(), packets_[0].bytes.size(), false);
    // The test reads byte [1] as profile_idc and byte [2] as the constraint flags, so offset
    // points at the SPS NAL header. In the flags byte, 0x40 is constraint_set1_flag.
    const uint8_t* spsBytes =
        packets_[0].bytes.data() +
        sps[std::find(first.begin(), first.end(), kH264Sps) - first.begin()].offset;
    EXPECT_EQ(spsBytes[1], 66);
    EXPECT_NE(spsBytes[2] & 0x40, 0);
    for (size_t i = 1; i < packets_.size(); ++i) {
        EXPECT_FALSE(packets_[i].keyframe) << "infinite GOP: only the first picture is IDR";
        EXPECT_FALSE(Has(NalTypes(packets_[i], false), kH264Idr));
    }

    ASSERT_EQ(decoder.pictures().size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(decoder.pictures()[i].width, 320);
        ASSERT_EQ(decoder.pictures()[i].height, 240);
        EXPECT_GT(sk::test::Psnr(decoder.pictures()[i], *frames[i].texture), 28.0)
            << "picture " << i;
    }
}

// A keyframe is requested before frame 5. Packets 0 and 5 must each carry VPS, SPS, PPS and an IDR
// slice of either IDR type. Packet 6 must not be a keyframe, so the request is used up once.
TEST_F(NvencEncoderTest, HevcDecodesWithParameterSetsBeforeEveryIdr) {
    sk::EncoderConfig config;
    config.codec = 1;
    auto encoder = MakeEncoder(config);
    std::vector<sk::CapturedFrame> frames;
    sk::test::StreamDecoder decoder(sk::test::StreamDecoder::Codec::HEVC);
    for (int i = 0; i < 8; ++i) {
        if (i == 5) {
            encoder->RequestKeyframe();
        }
        frames.push_back(Frame(256, 144, i));
        ASSERT_TRUE(encoder->Encode(frames.back()));
        ASSERT_EQ(packets_.size(), frames.size());
        decoder.Feed(packets_.back().bytes.data(), packets_.back().bytes.size());
    }
    decoder.Drain();
    for (size_t i : {size_t{0}, size_t{5}}) {
        const auto types = NalTypes(packets_[i], true);
        EXPECT_TRUE(packets_[i].keyframe) << i;
        EXPECT_TRUE(Has(types, kHevcVps) && Has(types, kHevcSps) && Has(types, kHevcPps)) << i;
        EXPECT_TRUE(Has(types, kHevcIdrWRadl) || Has(types, kHevcIdrNLp))
            << i << " types " << testing::PrintToString(types);
    }
    EXPECT_FALSE(packets_[6].keyframe);
    ASSERT_EQ(decoder.pictures().size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_GT(sk::test::Psnr(decoder.pictures()[i], *frames[i].texture), 28.0)
            << "picture " << i;
    }
}

// AV1 is not decoded here. Only the keyframe flags and the codec value passed to the runtime are
// checked.
TEST_F(NvencEncoderTest, Av1ProducesAKeyframeFirst) {
    sk::EncoderConfig config;
    config.codec = 2;
    auto encoder = MakeEncoder(config);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(encoder->Encode(Frame(160, 96, i)));
    }
    ASSERT_EQ(packets_.size(), 3u);
    EXPECT_TRUE(packets_[0].keyframe);
    EXPECT_FALSE(packets_[1].keyframe);
    EXPECT_EQ(runtime_.Noted("codec"), 2);
}

// Two requests before frame 2 become a single forced picture. Frame 2 is sent with FORCEIDR and
// OUTPUT_SPSPPS, and frame 3 with no flags. Packet 2 holds exactly one SPS and one PPS, so the
// repeat setting and the forced output do not duplicate them. Packet 3 carries none.
TEST_F(NvencEncoderTest, TwoKeyframeRequestsMakeOneIdrPicture) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(320, 240, 0)));
    ASSERT_TRUE(encoder->Encode(Frame(320, 240, 1)));
    encoder->RequestKeyframe();
    encoder->RequestKeyframe();
    ASSERT_TRUE(encoder->Encode(Frame(320, 240, 2)));
    EXPECT_EQ(runtime_.Noted("encodePicFlags"),
              NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS);
    ASSERT_TRUE(encoder->Encode(Frame(320, 240, 3)));
    EXPECT_EQ(runtime_.Noted("encodePicFlags"), 0);

    ASSERT_EQ(packets_.size(), 4u);
    const std::vector<bool> keyframes = {packets_[0].keyframe, packets_[1].keyframe,
                                         packets_[2].keyframe, packets_[3].keyframe};
    EXPECT_EQ(keyframes, (std::vector<bool>{true, false, true, false}));
    const auto forced = NalTypes(packets_[2], false);
    EXPECT_EQ(std::count(forced.begin(), forced.end(), kH264Sps), 1);
    EXPECT_EQ(std::count(forced.begin(), forced.end(), kH264Pps), 1);
    EXPECT_TRUE(Has(forced, kH264Idr));
    EXPECT_FALSE(Has(NalTypes(packets_[3], false), kH264Sps));
}

// A keyframe asked for just before the first picture, or before a reset for a new size, is met
// by that first picture (an IDR picture anyway), not by a second IDR picture right after it.
struct EarlyKeyframeCase {
    std::string name;
    int framesBefore;  // at 320x240, before the request
    bool reset;        // for a new size (640x480) after the request
    // The expected keyframe flag of each packet. The length also sets how many frames are encoded
    // in total.
    std::vector<bool> keyframes;
};

class NvencEarlyKeyframeTest : public NvencEncoderTest,
                               public testing::WithParamInterface<EarlyKeyframeCase> {};

// Trace of "BeforeAReset": two 320x240 frames give {true, false}. Then come the request and the
// reset, then three 640x480 frames. The first of those is the IDR picture of the new configuration
// and meets the request, so the flags continue {true, false, false}.
TEST_P(NvencEarlyKeyframeTest, TheFirstIdrPictureMeetsTheRequest) {
    const EarlyKeyframeCase& c = GetParam();
    auto encoder = MakeEncoder();
    int index = 0;
    for (; index < c.framesBefore; ++index) {
        ASSERT_TRUE(encoder->Encode(Frame(320, 240, index)));
    }
    encoder->RequestKeyframe();
    if (c.reset) {
        encoder->ResetForNewCaptureSize();
    }
    const uint32_t width = c.reset ? 640 : 320;
    const uint32_t height = c.reset ? 480 : 240;
    // index carries on from framesBefore, so frame numbers keep increasing across the request.
    for (; index < static_cast<int>(c.keyframes.size()); ++index) {
        ASSERT_TRUE(encoder->Encode(Frame(width, height, index)));
    }
    std::vector<bool> keyframes;
    for (const Packet& packet : packets_) {
        keyframes.push_back(packet.keyframe);
    }
    EXPECT_EQ(keyframes, c.keyframes);
    EXPECT_EQ(runtime_.Noted("encodePicFlags"), 0);  // the last picture was not forced
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NvencEarlyKeyframeTest,
    testing::Values(EarlyKeyframeCase{"BeforeTheFirstPicture", 0, false, {true, false, false}},
                    EarlyKeyframeCase{"BeforeAReset", 2, true, {true, false, true, false, false}}),
    [](const auto& info) { return info.param.name; });

// Without a reset, a frame of another size returns false, gives no packet and logs one warning.
// The configured 320x240 stays, and the next frame of that size encodes again.
TEST_F(NvencEncoderTest, FrameOfAnotherSizeIsDroppedWithWarning) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(320, 240, 0)));
    LogCapture log;
    EXPECT_FALSE(encoder->Encode(Frame(160, 120, 1)));
    EXPECT_EQ(packets_.size(), 1u);
    EXPECT_TRUE(encoder->Encode(Frame(320, 240, 2)));
    EXPECT_EQ(packets_.size(), 2u);
    EXPECT_EQ(CountOf(log.Text(),
                      "[WARN ] NVENC: frame size changed; dynamic resolution not handled yet\n"),
              1);
}

// After a reset, the first 2560x1440 frame logs the reset and the new configuration. It is a
// keyframe, the old session is destroyed exactly once, and the packet alone decodes to a 2560-wide
// picture.
TEST_F(NvencEncoderTest, ResetConfiguresTheNextSizeWithAKeyframe) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(320, 240, 0)));
    ASSERT_TRUE(encoder->Encode(Frame(320, 240, 1)));
    LogCapture log;
    encoder->ResetForNewCaptureSize();
    sk::CapturedFrame big = Frame(2560, 1440, 2);
    ASSERT_TRUE(encoder->Encode(big));
    const std::string text = log.Text();
    EXPECT_NE(text.find("[INFO ] NVENC: encoder reset for new capture size\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[INFO ] NVENC: encoder configured 2560x1440\n"), std::string::npos)
        << text;
    ASSERT_EQ(packets_.size(), 3u);
    EXPECT_TRUE(packets_[2].keyframe);
    EXPECT_EQ(runtime_.NoteCount("destroyed"), 1);
    sk::test::StreamDecoder decoder(sk::test::StreamDecoder::Codec::H264);
    decoder.Feed(packets_[2].bytes.data(), packets_[2].bytes.size());
    decoder.Drain();
    ASSERT_EQ(decoder.pictures().size(), 1u);
    EXPECT_EQ(decoder.pictures()[0].width, 2560);
    EXPECT_GT(sk::test::Psnr(decoder.pictures()[0], *big.texture), 28.0);
}

// Before the first Encode there is nothing to reset: no line mentions "reset", and the first frame
// still configures and encodes.
TEST_F(NvencEncoderTest, ResetBeforeConfigurationDoesNothing) {
    auto encoder = MakeEncoder();
    LogCapture log;
    encoder->ResetForNewCaptureSize();
    EXPECT_EQ(log.Text().find("reset"), std::string::npos);
    EXPECT_TRUE(encoder->Encode(Frame(320, 240, 0)));
}

struct ConfigCase {
    uint32_t codec;
    uint32_t rateControl;
    bool lowLatency;
    // The codec, rate-control mode and tuning the runtime must receive for the inputs above.
    int64_t expectedCodec;
    int64_t expectedMode;
    int64_t expectedTuning;
};

class NvencConfigTest : public NvencEncoderTest, public testing::WithParamInterface<ConfigCase> {};

// 15000 kbit/s must reach the runtime as 15'000'000 bit/s, for both average and maximum. The GOP
// is infinite, with no B frames (frameIntervalP 1), picture type decision on and synchronous
// encoding. For H.264 and HEVC, parameter sets repeat and the IDR period is infinite.
TEST_P(NvencConfigTest, PassesTheDesignedSettings) {
    const ConfigCase c = GetParam();
    sk::EncoderConfig config;
    config.codec = c.codec;
    config.rateControl = c.rateControl;
    config.lowLatency = c.lowLatency;
    config.bitrateKbps = 15000;
    config.fps = 30;
    auto encoder = MakeEncoder(config);
    // Codec() reports the configured value unchanged, including 7 in the last case, while the
    // runtime receives the expected codec.
    EXPECT_EQ(static_cast<uint32_t>(encoder->Codec()), c.codec);
    ASSERT_TRUE(encoder->Encode(Frame(192, 108, 0)));
    EXPECT_EQ(runtime_.Noted("codec"), c.expectedCodec);
    EXPECT_EQ(runtime_.Noted("rateControlMode"), c.expectedMode);
    EXPECT_EQ(runtime_.Noted("averageBitRate"), 15'000'000);
    EXPECT_EQ(runtime_.Noted("maxBitRate"), 15'000'000);
    EXPECT_EQ(runtime_.Noted("tuningInfo"), c.expectedTuning);
    EXPECT_EQ(runtime_.Noted("presetTuning"), c.expectedTuning);
    EXPECT_EQ(runtime_.Noted("gopLength"), NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(runtime_.Noted("frameIntervalP"), 1);
    EXPECT_EQ(runtime_.Noted("enablePTD"), 1);
    EXPECT_EQ(runtime_.Noted("enableEncodeAsync"), 0);
    if (c.expectedCodec != 2) {
        EXPECT_EQ(runtime_.Noted("repeatSPSPPS"), 1);
        EXPECT_EQ(runtime_.Noted("idrPeriod"), NVENC_INFINITE_GOPLENGTH);
    }
}

// rateControl 0 gives CBR and 3 gives VBR. lowLatency selects ultra-low-latency tuning, otherwise
// high quality. Codec 7 reaches the runtime as H.264 (0).
INSTANTIATE_TEST_SUITE_P(Cases, NvencConfigTest,
                         testing::Values(ConfigCase{0, 0, true, 0, NV_ENC_PARAMS_RC_CBR,
                                                    NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY},
                                         ConfigCase{1, 3, true, 1, NV_ENC_PARAMS_RC_VBR,
                                                    NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY},
                                         ConfigCase{7, 0, false, 0, NV_ENC_PARAMS_RC_CBR,
                                                    NV_ENC_TUNING_INFO_HIGH_QUALITY}));

// Serve mode asks for an 80 ms rate buffer when it adapts to the players' links.
sk::EncoderConfig WithRateBuffer(uint32_t milliseconds) {
    // Only rateBufferMs is set; every other field keeps its default.
    sk::EncoderConfig config;
    config.rateBufferMs = milliseconds;
    return config;
}

// The buffer is kbit/s × ms = bits: 150 × 80 = 12000 bits, that is 80 ms of data at 150 kbit/s.
// The change must not force an IDR picture.
TEST_F(NvencEncoderTest, LiveBitrateChangeKeepsTheStreamAndShrinksThePictures) {
    auto encoder = MakeEncoder(WithRateBuffer(80));
    ExpectLiveBitrateChange(*encoder, 6000, 150);
    EXPECT_EQ(runtime_.NoteCount("reconfigured"), 2);  // once per SetBitrate, no more
    EXPECT_EQ(runtime_.Noted("averageBitRate"), 150'000);
    EXPECT_EQ(runtime_.Noted("maxBitRate"), 150'000);
    EXPECT_EQ(runtime_.Noted("vbvBufferSize"), 150 * 80);  // 80 ms at the rate
    EXPECT_EQ(runtime_.Noted("forceIDR"), 0);
}

// A rate set live survives a reset. The new 96x64 configuration is built at 2500 kbit/s, with a
// buffer of 2500 × 80 = 200000 bits.
TEST_F(NvencEncoderTest, RateSetBeforeAResetIsKeptByTheNextConfiguration) {
    auto encoder = MakeEncoder(WithRateBuffer(80));
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    encoder->SetBitrate(2500);
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 1)));
    encoder->ResetForNewCaptureSize();
    ASSERT_TRUE(encoder->Encode(Frame(96, 64, 2)));
    EXPECT_EQ(runtime_.Noted("averageBitRate"), 2'500'000);
    EXPECT_EQ(runtime_.Noted("vbvBufferSize"), 2500 * 80);
}

// The rate buffer follows the rate only when asked for (at start and at every live change);
// otherwise the preset's stays (the stand-in preset leaves it 0: the driver's choice).
TEST_F(NvencEncoderTest, RateBufferIsTheAskedDurationOrThePresets) {
    // With 0 ms the buffer stays 0 at both rates. With 80 ms it is 480000 bits at 6000 kbit/s and
    // 120000 bits at 1500 kbit/s.
    struct Case {
        uint32_t rateBufferMs;
        int64_t atStart;      // at 6000 kbit/s
        int64_t afterChange;  // at 1500 kbit/s
    };
    const Case cases[] = {
        {0, 0, 0},
        {80, 6000 * 80, 1500 * 80},
        {250, 6000 * 250, 1500 * 250},
    };
    for (const Case& c : cases) {
        // Each case builds its own encoder, so every pair of checks reads the values that encoder
        // sent.
        sk::EncoderConfig config = WithRateBuffer(c.rateBufferMs);
        config.bitrateKbps = 6000;
        auto encoder = MakeEncoder(config);
        ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
        EXPECT_EQ(runtime_.Noted("vbvBufferSize"), c.atStart) << c.rateBufferMs << " ms";
        encoder->SetBitrate(1500);
        ASSERT_TRUE(encoder->Encode(Frame(64, 64, 1)));
        EXPECT_EQ(runtime_.Noted("averageBitRate"), 1'500'000) << c.rateBufferMs << " ms";
        EXPECT_EQ(runtime_.Noted("vbvBufferSize"), c.afterChange) << c.rateBufferMs << " ms";
    }
}

// The reconfiguration fails once with INVALID_PARAM. The frame is still encoded and returns true,
// and exactly one error line names the call and the status.
TEST_F(NvencEncoderTest, FailedReconfigurationLogsAndTheStreamGoesOn) {
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder->Encode(Frame(64, 64, 0)));
    runtime_.Fail("nvEncReconfigureEncoder", NV_ENC_ERR_INVALID_PARAM, 1);
    encoder->SetBitrate(1000);
    LogCapture log;
    EXPECT_TRUE(encoder->Encode(Frame(64, 64, 1)));
    EXPECT_EQ(packets_.size(), 2u);
    // Timestamps are stripped so the whole line can be matched exactly.
    const std::string text = sk::test::WithoutTimestamps(log.Text());
    EXPECT_EQ(CountOf(text, "[ERROR] NVENC: ReconfigureEncoder INVALID_PARAM\n"), 1) << text;
}

// Init with no device returns false and logs nothing, yet Codec() already reports the HEVC from
// the config. Encode then returns false.
TEST_F(NvencEncoderTest, NullDeviceFailsSilentlyButKeepsTheConfig) {
    sk::NvencEncoder encoder;
    sk::EncoderConfig config;
    config.codec = 1;
    LogCapture log;
    EXPECT_FALSE(encoder.Init(nullptr, config));
    EXPECT_EQ(encoder.Codec(), sk::EncoderCodec::HEVC);
    EXPECT_FALSE(encoder.Encode(Frame(64, 64, 0)));
    EXPECT_EQ(log.Text(), "");
}

// With no packet callback set, frames are still submitted (two pictures noted), but the output
// bitstream is never locked.
TEST_F(NvencEncoderTest, WithoutSinkFramesEncodeAndNothingIsLocked) {
    sk::NvencEncoder encoder;
    ASSERT_TRUE(encoder.Init(&device_, {}));
    EXPECT_TRUE(encoder.Encode(Frame(64, 64, 0)));
    EXPECT_TRUE(encoder.Encode(Frame(64, 64, 1)));
    EXPECT_EQ(runtime_.NoteCount("encodePicFlags"), 2);
    EXPECT_EQ(runtime_.NoteCount("locked"), 0);
}

// A frame without a texture is refused before any configuration: no codec value ever reaches the
// runtime.
TEST_F(NvencEncoderTest, NullTextureIsNotSubmitted) {
    auto encoder = MakeEncoder();
    sk::CapturedFrame frame = Frame(64, 64, 0);
    frame.texture = nullptr;
    EXPECT_FALSE(encoder->Encode(frame));
    EXPECT_EQ(runtime_.NoteCount("codec"), 0);
}

struct InitFailureCase {
    std::string variant;  // empty: a folder without any runtime
    // The runtime call to fail. When it is empty, together with status 0, no call is failed, and
    // the variant alone decides the outcome.
    std::string step;
    int status;
    // The complete log expected, one entry per line, in order.
    std::vector<std::string> lines;
};

class NvencInitFailureTest : public testing::TestWithParam<InitFailureCase> {};

// Loads the given runtime variant, fails the named step with the given status, and requires Init
// to fail and log exactly these lines.
TEST_P(NvencInitFailureTest, LogsTheStepAndFails) {
    const InitFailureCase& c = GetParam();
    const auto outcome = sk::test::InitWithFault<sk::NvencEncoder>(c.variant, "libnvEncodeAPI64.so",
                                                                   c.step, c.status);
    EXPECT_FALSE(outcome.ok);
    std::string expected;
    for (const auto& line : c.lines) {
        expected += line + "\n";
    }
    EXPECT_EQ(outcome.log, expected);
}

// Cases in order: no runtime at all; a runtime without the create export; failure of the version
// query, of instance creation, and of opening the session. From the version case on, the
// driver-version line is logged before the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, NvencInitFailureTest,
    testing::Values(
        InitFailureCase{
            "", "", 0, {"[ERROR] NVENC: nvEncodeAPI64.dll not found (NVIDIA driver missing?)"}},
        InitFailureCase{
            "nvenc-no-create", "", 0, {"[ERROR] NVENC: NvEncodeAPICreateInstance not exported"}},
        InitFailureCase{
            "nvenc",
            "NvEncodeAPIGetMaxSupportedVersion",
            194,
            {"[INFO ] NVENC: driver max API 12.2, targeting API 13.0",
             "[ERROR] NVENC: driver too old even for the targeted API — update the NVIDIA driver"}},
        InitFailureCase{"nvenc",
                        "NvEncodeAPICreateInstance",
                        NV_ENC_ERR_INVALID_VERSION,
                        {"[INFO ] NVENC: driver max API 13.0, targeting API 13.0",
                         "[ERROR] NVENC: CreateInstance failed INVALID_VERSION"}},
        InitFailureCase{"nvenc",
                        "nvEncOpenEncodeSessionEx",
                        NV_ENC_ERR_NO_ENCODE_DEVICE,
                        {"[INFO ] NVENC: driver max API 13.0, targeting API 13.0",
                         "[ERROR] NVENC: OpenEncodeSessionEx failed NO_ENCODE_DEVICE"}}));

// A runtime that does not export the version query still initialises, and the driver-version line
// is skipped. The directory is cleared afterwards so later tests load from the default location.
TEST(NvencRuntimeWithoutVersionExport, InitialisesWithoutTheVersionLine) {
    FakeRuntime runtime("nvenc-no-version", "libnvEncodeAPI64.so");
    ASSERT_TRUE(runtime.ok());
    sk::SetEncoderRuntimeDirectory(runtime.folder());
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    sk::NvencEncoder encoder;
    LogCapture log;
    EXPECT_TRUE(encoder.Init(&device, {}));
    EXPECT_EQ(log.Text().find("driver max API"), std::string::npos);
    sk::SetEncoderRuntimeDirectory({});
}

struct FrameFailureCase {
    std::string step;
    int status;
    // What the failing Encode must return.
    bool encodeResult;
    std::string line;  // empty: silent
    // How many times the input resource must be unregistered after the failure.
    int64_t unregistered;
};

class NvencFrameFailureTest : public NvencEncoderTest,
                              public testing::WithParamInterface<FrameFailureCase> {};

// One runtime call fails once during the first frame. No packet may come out, every mapped input
// must be unmapped again, and unregistrations must match the case.
TEST_P(NvencFrameFailureTest, FailsOneFrameAndRecovers) {
    const FrameFailureCase c = GetParam();
    auto encoder = MakeEncoder();
    runtime_.Fail(c.step, c.status, 1);
    {
        LogCapture log;
        EXPECT_EQ(encoder->Encode(Frame(128, 96, 0)), c.encodeResult);
        const std::string text = log.Text();
        if (c.line.empty()) {
            EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
            EXPECT_EQ(text.find("[WARN "), std::string::npos) << text;
        } else {
            EXPECT_EQ(CountOf(text, "[ERROR] " + c.line + "\n"), 1) << text;
        }
    }
    EXPECT_TRUE(packets_.empty());
    EXPECT_EQ(runtime_.NoteCount("unregistered"), c.unregistered);
    EXPECT_EQ(runtime_.NoteCount("mapped"), runtime_.NoteCount("unmapped"));
    // The next frame encodes (a failed configuration is tried again).
    EXPECT_TRUE(encoder->Encode(Frame(128, 96, 1)));
    EXPECT_EQ(packets_.size(), 1u);
}

// Setup failures (preset, initialize, bitstream buffer, register) return false before any resource
// stays registered. A map failure returns false and unregisters once. EncodePicture and
// LockBitstream failures return true and unregister once. NEED_MORE_INPUT and a lock failure log
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, NvencFrameFailureTest,
    testing::Values(FrameFailureCase{"nvEncGetEncodePresetConfigEx", NV_ENC_ERR_INVALID_PARAM,
                                     false, "NVENC: GetEncodePresetConfigEx INVALID_PARAM", 0},
                    FrameFailureCase{"nvEncInitializeEncoder", NV_ENC_ERR_UNSUPPORTED_PARAM, false,
                                     "NVENC: InitializeEncoder UNSUPPORTED_PARAM", 0},
                    FrameFailureCase{"nvEncCreateBitstreamBuffer", NV_ENC_ERR_OUT_OF_MEMORY, false,
                                     "NVENC: CreateBitstreamBuffer OUT_OF_MEMORY", 0},
                    FrameFailureCase{"nvEncRegisterResource", NV_ENC_ERR_INVALID_DEVICE, false,
                                     "NVENC: RegisterResource INVALID_DEVICE", 0},
                    FrameFailureCase{"nvEncMapInputResource", NV_ENC_ERR_MAP_FAILED, false,
                                     "NVENC: MapInputResource ERR", 1},
                    FrameFailureCase{"nvEncEncodePicture", NV_ENC_ERR_INVALID_PARAM, true,
                                     "NVENC: EncodePicture INVALID_PARAM", 1},
                    FrameFailureCase{"nvEncEncodePicture", NV_ENC_ERR_NEED_MORE_INPUT, true, "", 1},
                    FrameFailureCase{"nvEncLockBitstream", NV_ENC_ERR_GENERIC, true, "", 1}));

}  // namespace
