#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "EncodeTestSupport.h"
#include "capture/GpuDevice.h"
#include "capture/PerformanceCounter.h"
#include "encode/Vp8Encoder.h"

namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kFps = 30;

struct Packet {
    std::vector<uint8_t> bytes;
    bool keyframe = false;
    int64_t timestamp = 0;
};

// A VP8 encoder over moving test pictures, with every packet kept and decoded by libavcodec's
// own VP8 decoder (the one a browser's is checked against here).
class Vp8EncoderTest : public testing::Test {
  protected:
    void SetUp() override {
        sk::EncoderConfig config;
        config.codec = static_cast<uint32_t>(sk::EncoderCodec::VP8);
        config.fps = kFps;
        config.bitrateKbps = 2000;
        ASSERT_TRUE(encoder_.Init(&device_, config));
        encoder_.SetPacketCallback([this](const sk::EncodedPacket& packet) {
            packets_.push_back({std::vector<uint8_t>(packet.data, packet.data + packet.size),
                                packet.keyframe, packet.timestamp});
            decoder_.Feed(packet.data, packet.size);
        });
    }

    // Encodes `count` frames of `width` x `height`, 1/kFps s apart; false when one is refused.
    bool EncodeFrames(int count, uint32_t width = kWidth, uint32_t height = kHeight) {
        for (int i = 0; i < count; ++i, ++index_) {
            const sk::TexturePtr picture =
                sk::test::MakeMovingPicture(device_, width, height, index_);
            const int64_t timestamp = index_ * sk::PerformanceFrequency() / kFps;
            if (!encoder_.Encode({picture, width, height, timestamp})) {
                return false;
            }
        }
        return true;
    }

    // Bytes of the packets [from, to), as kilobits per second at kFps.
    double Kbps(size_t from, size_t to) const {
        size_t bytes = 0;
        for (size_t i = from; i < to; ++i) {
            bytes += packets_[i].bytes.size();
        }
        return bytes * 8.0 * kFps / 1000.0 / static_cast<double>(to - from);
    }

    sk::GpuDevice device_{sk::GpuDevice::Adapter{}};
    sk::Vp8Encoder encoder_;
    sk::test::StreamDecoder decoder_{sk::test::StreamDecoder::Codec::VP8};
    std::vector<Packet> packets_;
    int index_ = 0;
};

TEST_F(Vp8EncoderTest, EveryFrameBecomesADecodablePictureStartingWithAKeyframe) {
    ASSERT_TRUE(EncodeFrames(20));
    ASSERT_EQ(packets_.size(), 20u);
    EXPECT_TRUE(packets_[0].keyframe);
    for (size_t i = 1; i < packets_.size(); ++i) {
        EXPECT_FALSE(packets_[i].keyframe) << "frame " << i << ": keyframes only when asked";
        EXPECT_GT(packets_[i].timestamp, packets_[i - 1].timestamp);
    }
    ASSERT_EQ(decoder_.pictures().size(), 20u);
    const auto& last = decoder_.pictures().back();
    EXPECT_EQ(last.width, static_cast<int>(kWidth));
    EXPECT_EQ(last.height, static_cast<int>(kHeight));
    const sk::TexturePtr original = sk::test::MakeMovingPicture(device_, kWidth, kHeight, 19);
    EXPECT_GT(sk::test::Psnr(last, *original), 28.0);
}

TEST_F(Vp8EncoderTest, AKeyframeRequestMakesTheNextFrameAKeyframe) {
    ASSERT_TRUE(EncodeFrames(5));
    encoder_.RequestKeyframe();
    ASSERT_TRUE(EncodeFrames(3));
    ASSERT_EQ(packets_.size(), 8u);
    std::vector<bool> keyframes;
    for (const Packet& packet : packets_) {
        keyframes.push_back(packet.keyframe);
    }
    EXPECT_EQ(keyframes, (std::vector<bool>{true, false, false, false, false, true, false, false}));
    EXPECT_EQ(decoder_.pictures().size(), 8u);
}

TEST_F(Vp8EncoderTest, ALiveBitrateChangeMovesTheRateWithoutAKeyframe) {
    ASSERT_TRUE(EncodeFrames(60));
    encoder_.SetBitrate(300);
    ASSERT_TRUE(EncodeFrames(60));
    ASSERT_EQ(packets_.size(), 120u);
    for (size_t i = 1; i < packets_.size(); ++i) {
        EXPECT_FALSE(packets_[i].keyframe) << "frame " << i;
    }
    // The last two thirds of a second of each rate, once the rate control has followed.
    const double high = Kbps(40, 60);
    const double low = Kbps(100, 120);
    EXPECT_LT(low, high / 2.5) << high << " then " << low << " kbit/s";
    EXPECT_EQ(decoder_.pictures().size(), 120u);
}

TEST_F(Vp8EncoderTest, ANewFrameSizeStartsANewStreamWithAKeyframe) {
    ASSERT_TRUE(EncodeFrames(3));
    ASSERT_TRUE(EncodeFrames(3, 320, 180));
    ASSERT_EQ(packets_.size(), 6u);
    EXPECT_TRUE(packets_[3].keyframe);
    ASSERT_EQ(decoder_.pictures().size(), 6u);
    EXPECT_EQ(decoder_.pictures().back().width, 320);
}

// A rate set while the stream runs is the rate of the stream begun for the next size too, not
// the rate the encoder was set up with.
TEST_F(Vp8EncoderTest, ALiveRateSetBeforeASizeChangeHoldsAfterIt) {
    ASSERT_TRUE(EncodeFrames(60));
    encoder_.SetBitrate(300);
    ASSERT_TRUE(EncodeFrames(30));
    // Nearly the same picture area, so that only the rate can make the difference.
    ASSERT_TRUE(EncodeFrames(60, 624, 352));
    ASSERT_EQ(packets_.size(), 150u);
    EXPECT_TRUE(packets_[90].keyframe);
    const double high = Kbps(40, 60);
    const double afterSizeChange = Kbps(130, 150);
    EXPECT_LT(afterSizeChange, high / 2.5) << high << " then " << afterSizeChange << " kbit/s";
}

// A keyframe asked for just before a frame that begins a stream (the first one, the first of a
// new size) is that frame, not one more right after it.
struct EarlyKeyframeCase {
    std::string name;
    int framesBefore;  // at kWidth x kHeight, before the request
    uint32_t width;    // of the frames after the request
    uint32_t height;
    std::vector<bool> keyframes;
};

class Vp8EarlyKeyframeTest : public Vp8EncoderTest,
                             public testing::WithParamInterface<EarlyKeyframeCase> {};

TEST_P(Vp8EarlyKeyframeTest, TheStreamsFirstKeyframeMeetsTheRequest) {
    const EarlyKeyframeCase& c = GetParam();
    ASSERT_TRUE(EncodeFrames(c.framesBefore));
    encoder_.RequestKeyframe();
    ASSERT_TRUE(
        EncodeFrames(static_cast<int>(c.keyframes.size()) - c.framesBefore, c.width, c.height));
    std::vector<bool> keyframes;
    for (const Packet& packet : packets_) {
        keyframes.push_back(packet.keyframe);
    }
    EXPECT_EQ(keyframes, c.keyframes);
    EXPECT_EQ(decoder_.pictures().size(), c.keyframes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Vp8EarlyKeyframeTest,
    testing::Values(
        EarlyKeyframeCase{"BeforeTheFirstFrame", 0, kWidth, kHeight, {true, false, false, false}},
        EarlyKeyframeCase{
            "BeforeASizeChange", 3, 320, 180, {true, false, false, true, false, false, false}}),
    [](const auto& info) { return info.param.name; });

TEST(Vp8EncoderSetupTest, RefusesWithoutADeviceAndFramesItCannotEncode) {
    sk::Vp8Encoder encoder;
    EXPECT_FALSE(encoder.Init(nullptr, {}));
    EXPECT_FALSE(encoder.Encode({}));  // not initialised
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    ASSERT_TRUE(encoder.Init(&device, {}));
    EXPECT_EQ(encoder.Codec(), sk::EncoderCodec::VP8);
    EXPECT_FALSE(encoder.Encode({}));  // no texture
    const sk::TexturePtr small = sk::test::MakeMovingPicture(device, 64, 64, 0);
    EXPECT_FALSE(encoder.Encode({small, 128, 64, 0}));  // bigger than its texture
}

}  // namespace
