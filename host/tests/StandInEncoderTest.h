#pragma once

// A fixture for an encoder over the test build of its stand-in runtime: the runtime folder is
// set for the test, encoders are made on an in-memory device, and packets are recorded.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EncodeTestSupport.h"
#include "encode/EncoderRuntime.h"
#include "encode/IEncoder.h"
#include "fakes/FakeRuntime.h"
#include "support/TempDir.h"

namespace sk::test {

struct RecordedPacket {
    std::vector<uint8_t> bytes;
    int64_t timestamp = 0;
    bool keyframe = false;
};

template <typename Encoder>
class StandInEncoderTest : public testing::Test {
  protected:
    StandInEncoderTest(const std::string& variant, const std::string& file)
        : runtime_(variant, file) {}

    void SetUp() override {
        ASSERT_TRUE(runtime_.ok()) << "missing " << runtime_.folder();
        SetEncoderRuntimeDirectory(runtime_.folder());
    }
    void TearDown() override { SetEncoderRuntimeDirectory({}); }

    std::unique_ptr<Encoder> MakeEncoder(EncoderConfig config = {}) {
        auto encoder = std::make_unique<Encoder>();
        EXPECT_TRUE(encoder->Init(&device_, config));
        encoder->SetPacketCallback([this](const EncodedPacket& packet) {
            packets_.push_back({std::vector<uint8_t>(packet.data, packet.data + packet.size),
                                packet.timestamp, packet.keyframe});
        });
        return encoder;
    }

    // Frame `index` of a moving picture, 60 frames per second in nanosecond ticks.
    CapturedFrame Frame(uint32_t width, uint32_t height, int index) {
        CapturedFrame frame;
        frame.texture = MakeMovingPicture(device_, width, height, index);
        frame.width = width;
        frame.height = height;
        frame.timestamp = 1000 + int64_t{index} * 16'666'667;
        return frame;
    }

    // Encodes one frame while `step` fails once with `status`: Encode returns `result` and logs
    // exactly the ERROR line `log` (none when empty); the next frame encodes to one packet again.
    void ExpectOneFailedFrameThenRecovery(Encoder& encoder, const std::string& step, int status,
                                          bool result, const std::string& log) {
        runtime_.Fail(step, status, 1);
        {
            LogCapture capture;
            EXPECT_EQ(encoder.Encode(Frame(64, 64, 0)), result);
            const std::string text = WithoutTimestamps(capture.Text());
            EXPECT_EQ(CountOf(text, "[ERROR]"), log.empty() ? 0 : 1) << text;
            if (!log.empty()) {
                EXPECT_NE(text.find("[ERROR] " + log + "\n"), std::string::npos) << text;
            }
        }
        const size_t before = packets_.size();
        EXPECT_TRUE(encoder.Encode(Frame(64, 64, 1)));
        EXPECT_EQ(packets_.size(), before + 1);
    }

    // A live rate change: frames at `highKbps`, then SetBitrate(lowKbps) and more frames. The
    // stream goes on without a new IDR picture, one packet per frame, and the frames after the
    // change are clearly smaller (the rate control really took the new rate).
    void ExpectLiveBitrateChange(Encoder& encoder, int32_t highKbps, int32_t lowKbps) {
        constexpr int kFrames = 24;
        constexpr int kTail = 10;  // frames the rate control has settled on
        constexpr uint32_t kWidth = 320, kHeight = 240;
        encoder.SetBitrate(highKbps);
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(encoder.Encode(Frame(kWidth, kHeight, i)));
        }
        encoder.SetBitrate(lowKbps);
        for (int i = kFrames; i < 2 * kFrames; ++i) {
            ASSERT_TRUE(encoder.Encode(Frame(kWidth, kHeight, i)));
        }
        ASSERT_EQ(packets_.size(), size_t{2 * kFrames});
        for (size_t i = 1; i < packets_.size(); ++i) {
            EXPECT_FALSE(packets_[i].keyframe) << "picture " << i << " is a keyframe";
        }
        const auto meanSize = [this](size_t end) {
            size_t total = 0;
            for (size_t i = end - kTail; i < end; ++i) {
                total += packets_[i].bytes.size();
            }
            return static_cast<double>(total) / kTail;
        };
        const double before = meanSize(kFrames);
        const double after = meanSize(2 * kFrames);
        EXPECT_LT(after, before * 0.5)
            << "mean packet " << before << " B before, " << after << " B after the change";
    }

    FakeRuntime runtime_;
    GpuDevice device_{GpuDevice::Adapter{}};
    std::vector<RecordedPacket> packets_;
};

// The result and log of Encoder::Init over the stand-in `variant` whose `step` is made to fail
// with `status` (no fault when `step` is empty; no runtime at all when `variant` is empty).
struct InitOutcome {
    bool ok = false;
    std::string log;  // without timestamps
};

template <typename Encoder>
InitOutcome InitWithFault(const std::string& variant, const std::string& file,
                          const std::string& step, int status) {
    TempDir empty;
    std::unique_ptr<FakeRuntime> runtime;
    if (variant.empty()) {
        SetEncoderRuntimeDirectory(empty.path());
    } else {
        runtime = std::make_unique<FakeRuntime>(variant, file);
        SetEncoderRuntimeDirectory(FakeRuntime::Folder(variant));
        if (!step.empty()) {
            runtime->Fail(step, status);
        }
    }
    GpuDevice device{GpuDevice::Adapter{}};
    InitOutcome outcome;
    {
        Encoder encoder;
        LogCapture log;
        outcome.ok = encoder.Init(&device, {});
        outcome.log = WithoutTimestamps(log.Text());
    }
    SetEncoderRuntimeDirectory({});
    return outcome;
}

}  // namespace sk::test
