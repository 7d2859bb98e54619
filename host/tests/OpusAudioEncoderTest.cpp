/*
 * Tests sk::OpusAudioEncoder. It takes interleaved stereo 16-bit PCM in pushes of any length, cuts
 * it into 960-frame blocks (20 ms at 48 kHz) and hands each encoded packet, with a timestamp
 * counted in frames, to a callback. The fixture initialises at 128 kbit/s, keeps the Init
 * announcement and records packets. Parameterised tests trace reframing and timestamps across
 * failed blocks. Other tests check that Push keeps nothing before Init or without a callback, that
 * invalid bitrates are refused, that a tone survives a decode round trip, and that packet sizes
 * follow the bitrate while staying CELT-only.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AudioSignal.h"
#include "audio/OpusAudioEncoder.h"
#include "support/CapturedOutput.h"

namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t timestamp;
};

// Restricted low delay leaves libopus only its CELT layer: TOC configurations 16 to 31.
bool IsCeltOnly(const std::vector<uint8_t>& packet) {
    // Shifting out the stereo bit and the frame-count code leaves the TOC configuration. An empty
    // packet counts as not CELT-only.
    return !packet.empty() && (packet[0] >> 3) >= 16;
}

// An encoder at 128 kbit/s that records its packets.
class OpusEncoderFixture : public testing::Test {
  protected:
    // Stdout is captured only around Init, so initOutput_ holds just its announcement. The
    // recorder is attached after Init succeeds.
    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(encoder_.Init(128));
        initOutput_ = testing::internal::GetCapturedStdout();
        encoder_.SetPacketCallback(Recorder());
    }

    sk::OpusPacketCallback Recorder() {
        // Copies each packet's bytes and timestamp so they can be inspected after Push returns.
        return [this](const uint8_t* data, size_t size, uint32_t timestamp) {
            packets_.push_back({std::vector<uint8_t>(data, data + size), timestamp});
        };
    }

    void PushFrames(uint32_t frames) {
        // A 440 Hz stereo tone of the given number of frames.
        const std::vector<int16_t> samples = sk::test::MakeTone(440, frames);
        encoder_.Push(samples.data(), frames);
    }

    std::vector<uint32_t> Timestamps() const {
        std::vector<uint32_t> result;
        for (const Packet& packet : packets_) {
            result.push_back(packet.timestamp);
        }
        return result;
    }

    sk::OpusAudioEncoder encoder_;
    std::vector<Packet> packets_;
    std::string initOutput_;
};

TEST_F(OpusEncoderFixture, InitAnnouncesBitrateAndFrameLength) {
    EXPECT_NE(initOutput_.find("[INFO ] OpusAudioEncoder: 128 kbps, 20 ms frames\n"),
              std::string::npos)
        << initOutput_;
}

struct ReframeCase {
    const char* name;
    std::vector<uint32_t> pushes;  // frames per Push
    std::vector<uint32_t> timestamps;
    // Frames held back after the last push, waiting to complete a block.
    uint32_t pending;
};

class OpusReframeTest : public OpusEncoderFixture,
                        public testing::WithParamInterface<ReframeCase> {};

TEST_P(OpusReframeTest, CutsAnyPacketSizeIntoTwentyMillisecondBlocks) {
    for (const uint32_t frames : GetParam().pushes) {
        PushFrames(frames);
    }
    EXPECT_EQ(Timestamps(), GetParam().timestamps);
    // Pending frames are the pushed total minus 960 × the number of blocks emitted, e.g. 1000 −
    // 960 = 40.
    EXPECT_EQ(encoder_.pendingFrames(), GetParam().pending);
    for (const Packet& packet : packets_) {
        // Each packet decodes to 960 frames per channel at 48 kHz, in 2 channels.
        EXPECT_EQ(opus_packet_get_nb_samples(packet.bytes.data(),
                                             static_cast<opus_int32>(packet.bytes.size()), 48000),
                  960);
        EXPECT_EQ(opus_packet_get_nb_channels(packet.bytes.data()), 2);
        EXPECT_TRUE(IsCeltOnly(packet.bytes)) << "TOC " << int(packet.bytes.at(0));
    }
}

// 1000 frames give one block at 0 and leave 40. Adding 920 completes a second block at 960. 959
// frames give nothing. One single push of 4800 frames drains five blocks at 0 to 3840. A push of 0
// frames changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Sizes, OpusReframeTest,
    testing::Values(ReframeCase{"FourQuarters", {480, 480, 480, 480}, {0, 960}, 0},
                    ReframeCase{"OneAndABit", {1000}, {0}, 40},
                    ReframeCase{"RemainderCompletesTheNext", {1000, 920}, {0, 960}, 0},
                    ReframeCase{"JustShort", {959}, {}, 959},
                    ReframeCase{"SingleFrameThenRest", {1, 959}, {0}, 0},
                    ReframeCase{"LongerThanTheReserve", {4800}, {0, 960, 1920, 2880, 3840}, 0},
                    ReframeCase{"EmptyPush", {0, 960}, {0}, 0}),
    [](const testing::TestParamInfo<ReframeCase>& info) { return info.param.name; });

TEST_F(OpusEncoderFixture, ResetDropsPendingSamplesAndRestartsTimestamps) {
    // 3 blocks (0, 960, 1920) plus 480 pending.
    PushFrames(960 * 3 + 480);
    ASSERT_EQ(Timestamps(), (std::vector<uint32_t>{0, 960, 1920}));
    encoder_.Reset();
    EXPECT_EQ(encoder_.pendingFrames(), 0u);
    // Had the old 480 frames survived, this push would complete a block.
    PushFrames(480);
    EXPECT_EQ(packets_.size(), 3u) << "the 480 frames from before Reset must be gone";
    PushFrames(480);
    ASSERT_EQ(packets_.size(), 4u);
    // Timestamps restart at 0 after Reset.
    EXPECT_EQ(packets_.back().timestamp, 0u);
}

struct FailedBlockCase {
    const char* name;
    // The value substituted for the result of the second encode call, whatever opus_encode
    // returned.
    int32_t result;  // what the encode of the second block returns
    // The error text expected in the log, or nullptr when the block must fail silently.
    const char* error;
};

class OpusFailedBlockTest : public testing::TestWithParam<FailedBlockCase> {};

// A block that gives no packet still takes its 20 ms: the next packet keeps its place in time.
TEST_P(OpusFailedBlockTest, TimestampsKeepCountingSamples) {
    int calls = 0;
    // The encoder is built around an encode function. This one calls the real opus_encode and
    // replaces only the second call's result.
    sk::OpusAudioEncoder encoder([&](OpusEncoder* codec, const int16_t* pcm, int frames,
                                     uint8_t* out, int32_t capacity) -> int32_t {
        const int32_t size = opus_encode(codec, pcm, frames, out, capacity);
        return ++calls == 2 ? GetParam().result : size;
    });
    std::vector<uint32_t> timestamps;
    encoder.SetPacketCallback(
        [&](const uint8_t*, size_t, uint32_t timestamp) { timestamps.push_back(timestamp); });
    sk::test::CapturedOutput output;
    ASSERT_TRUE(encoder.Init(128));
    const std::vector<int16_t> tone = sk::test::MakeTone(440, 960 * 3);
    encoder.Push(tone.data(), 960 * 3);
    // Three blocks are pushed and the second gives no packet. The third still carries 1920, not
    // 960, so timestamps keep counting frames. A result of 0 also sends nothing and logs nothing.
    EXPECT_EQ(timestamps, (std::vector<uint32_t>{0, 1920}));
    EXPECT_EQ(encoder.pendingFrames(), 0u);
    const std::string errors = output.err();
    if (GetParam().error != nullptr) {
        EXPECT_NE(errors.find(std::string("[ERROR] OpusAudioEncoder: encode error: ") +
                              GetParam().error + "\n"),
                  std::string::npos)
            << errors;
    } else {
        EXPECT_EQ(errors, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, OpusFailedBlockTest,
    testing::Values(FailedBlockCase{"Error", OPUS_INTERNAL_ERROR, "internal error"},
                    FailedBlockCase{"BufferTooSmall", OPUS_BUFFER_TOO_SMALL, "buffer too small"},
                    FailedBlockCase{"NothingToSend", 0, nullptr}),
    [](const testing::TestParamInfo<FailedBlockCase>& info) { return info.param.name; });

// Before Init, pushed samples are dropped. After Init, 480 frames give no packet and 480 more give
// the first packet at 0, so none of the earlier 1440 frames were kept.
TEST(OpusEncoderTest, BeforeInitPushKeepsNothing) {
    sk::OpusAudioEncoder encoder;
    std::vector<uint32_t> timestamps;
    encoder.SetPacketCallback(
        [&](const uint8_t*, size_t, uint32_t timestamp) { timestamps.push_back(timestamp); });
    const std::vector<int16_t> tone = sk::test::MakeTone(440, 960 + 480);
    encoder.Push(tone.data(), 960 + 480);
    EXPECT_EQ(encoder.pendingFrames(), 0u);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(encoder.Init(128));
    testing::internal::GetCapturedStdout();
    encoder.Push(tone.data(), 480);
    EXPECT_TRUE(timestamps.empty()) << "samples pushed before Init were kept";
    encoder.Push(tone.data(), 480);
    EXPECT_EQ(timestamps, (std::vector<uint32_t>{0}));
}

// Without a callback, samples are dropped as well. After the callback is set, 300 frames alone
// cannot complete a block, which shows the earlier 700 were not kept.
TEST(OpusEncoderTest, WithoutCallbackPushKeepsNothing) {
    sk::OpusAudioEncoder encoder;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(encoder.Init(128));
    testing::internal::GetCapturedStdout();
    const std::vector<int16_t> tone = sk::test::MakeTone(440, 960);
    encoder.Push(tone.data(), 700);
    EXPECT_EQ(encoder.pendingFrames(), 0u);

    std::vector<uint32_t> timestamps;
    encoder.SetPacketCallback(
        [&](const uint8_t*, size_t, uint32_t timestamp) { timestamps.push_back(timestamp); });
    encoder.Push(tone.data(), 300);
    EXPECT_TRUE(timestamps.empty());
}

// 0 and −5 are refused with an error naming the value. A Push after the failed Init produces no
// packet.
TEST(OpusEncoderTest, RefusesBitratesThatAreNotPositive) {
    for (const int32_t kbps : {0, -5}) {
        sk::OpusAudioEncoder encoder;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(encoder.Init(kbps));
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("[ERROR] OpusAudioEncoder: invalid bitrate: " + std::to_string(kbps) +
                              " kbps"),
                  std::string::npos)
            << errors;
        bool called = false;
        encoder.SetPacketCallback([&](const uint8_t*, size_t, uint32_t) { called = true; });
        const std::vector<int16_t> tone = sk::test::MakeTone(440, 960);
        encoder.Push(tone.data(), 960);
        EXPECT_FALSE(called);
    }
}

struct DecoderDeleter {
    // Lets unique_ptr free the decoder through libopus when Decode returns or fails.
    void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

// Decodes packets back to interleaved stereo PCM.
std::vector<int16_t> Decode(const std::vector<Packet>& packets) {
    int error = 0;
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(opus_decoder_create(48000, 2, &error));
    EXPECT_EQ(error, OPUS_OK);
    std::vector<int16_t> pcm;
    std::vector<int16_t> frame(960 * 2);
    for (const Packet& packet : packets) {
        const int frames =
            opus_decode(decoder.get(), packet.bytes.data(),
                        static_cast<opus_int32>(packet.bytes.size()), frame.data(), 960, 0);
        EXPECT_EQ(frames, 960);
        pcm.insert(pcm.end(), frame.begin(), frame.end());
    }
    return pcm;
}

// 48000 frames pushed in 441-frame pieces (108 full pieces and a last one of 372) must give
// exactly 48000 / 960 = 50 packets.
TEST_F(OpusEncoderFixture, ToneSurvivesTheRoundTrip) {
    // Pushed in odd packet sizes, as a sound server would deliver them.
    const std::vector<int16_t> tone = sk::test::MakeTone(440, 48000);
    for (uint32_t at = 0; at < 48000;) {
        const uint32_t frames = std::min<uint32_t>(441, 48000 - at);
        encoder_.Push(tone.data() + size_t{at} * 2, frames);
        at += frames;
    }
    ASSERT_EQ(packets_.size(), 50u);
    const std::vector<int16_t> decoded = Decode(packets_);
    // Skip the codec's start-up: the last half second.
    const std::vector<int16_t> tail(decoded.end() - 48000, decoded.end());
    EXPECT_NEAR(sk::test::DominantFrequency(tail), 440, 2);
    EXPECT_NEAR(sk::test::ToneLevel(tail, 440), 0.3, 0.05);
}

// Bytes of one second of noise at `kbps`; every packet must be CELT-only, also at 8 kbit/s,
// where the other applications switch to SILK.
size_t EncodedBytesOfNoise(int32_t kbps) {
    sk::OpusAudioEncoder encoder;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(encoder.Init(kbps));
    testing::internal::GetCapturedStdout();
    size_t total = 0;
    size_t notCelt = 0;
    encoder.SetPacketCallback([&](const uint8_t* data, size_t size, uint32_t) {
        total += size;
        notCelt += IsCeltOnly(std::vector<uint8_t>(data, data + size)) ? 0 : 1;
    });
    // The fixed seed makes the noise, and so the byte counts, the same on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-12000, 12000);
    // One second of stereo: 48000 frames × 2 channels.
    std::vector<int16_t> noise(48000 * 2);
    for (int16_t& value : noise) {
        value = static_cast<int16_t>(sample(random));
    }
    // The whole second goes in one Push, which yields 50 packets.
    encoder.Push(noise.data(), 48000);
    EXPECT_EQ(notCelt, 0u) << "at " << kbps << " kbit/s";
    return total;
}

TEST(OpusEncoderTest, BitrateFollowsTheSetting) {
    // One second of noise: the encoder spends close to its budget.
    const size_t at128 = EncodedBytesOfNoise(128);
    const size_t at8 = EncodedBytesOfNoise(8);
    // Bytes × 8 / 1000 is kbit for one second: about 16000 bytes at 128 kbit/s, allowed within ±40
    // kbit. The 128 kbit/s output must be more than four times the 8 kbit/s output.
    EXPECT_NEAR(static_cast<double>(at128) * 8 / 1000, 128, 40);
    EXPECT_GT(at128, at8 * 4);
}

}  // namespace
