#include <gtest/gtest.h>
#include <opus/opus.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AudioSignal.h"
#include "audio/OpusAudioEncoder.h"

namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t timestamp;
};

// An encoder at 128 kbit/s that records its packets.
class OpusEncoderFixture : public testing::Test {
  protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(encoder_.Init(128));
        initOutput_ = testing::internal::GetCapturedStdout();
        encoder_.SetPacketCallback(Recorder());
    }

    sk::OpusPacketCallback Recorder() {
        return [this](const uint8_t* data, size_t size, uint32_t timestamp) {
            packets_.push_back({std::vector<uint8_t>(data, data + size), timestamp});
        };
    }

    void PushFrames(uint32_t frames) {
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
    uint32_t pending;
};

class OpusReframeTest : public OpusEncoderFixture,
                        public testing::WithParamInterface<ReframeCase> {};

TEST_P(OpusReframeTest, CutsAnyPacketSizeIntoTwentyMillisecondBlocks) {
    for (const uint32_t frames : GetParam().pushes) {
        PushFrames(frames);
    }
    EXPECT_EQ(Timestamps(), GetParam().timestamps);
    EXPECT_EQ(encoder_.pendingFrames(), GetParam().pending);
    for (const Packet& packet : packets_) {
        EXPECT_EQ(opus_packet_get_nb_samples(packet.bytes.data(),
                                             static_cast<opus_int32>(packet.bytes.size()), 48000),
                  960);
        EXPECT_EQ(opus_packet_get_nb_channels(packet.bytes.data()), 2);
    }
}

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
    PushFrames(960 * 3 + 480);
    ASSERT_EQ(Timestamps(), (std::vector<uint32_t>{0, 960, 1920}));
    encoder_.Reset();
    EXPECT_EQ(encoder_.pendingFrames(), 0u);
    PushFrames(480);
    EXPECT_EQ(packets_.size(), 3u) << "the 480 frames from before Reset must be gone";
    PushFrames(480);
    ASSERT_EQ(packets_.size(), 4u);
    EXPECT_EQ(packets_.back().timestamp, 0u);
}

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

size_t EncodedBytesOfNoise(int32_t kbps) {
    sk::OpusAudioEncoder encoder;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(encoder.Init(kbps));
    testing::internal::GetCapturedStdout();
    size_t total = 0;
    encoder.SetPacketCallback([&](const uint8_t*, size_t size, uint32_t) { total += size; });
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-12000, 12000);
    std::vector<int16_t> noise(48000 * 2);
    for (int16_t& value : noise) {
        value = static_cast<int16_t>(sample(random));
    }
    encoder.Push(noise.data(), 48000);
    return total;
}

TEST(OpusEncoderTest, BitrateFollowsTheSetting) {
    // One second of noise: the encoder spends close to its budget.
    const size_t at128 = EncodedBytesOfNoise(128);
    const size_t at16 = EncodedBytesOfNoise(16);
    EXPECT_NEAR(static_cast<double>(at128) * 8 / 1000, 128, 40);
    EXPECT_GT(at128, at16 * 4);
}

}  // namespace
