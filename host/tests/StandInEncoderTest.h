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

    FakeRuntime runtime_;
    GpuDevice device_{GpuDevice::Adapter{}};
    std::vector<RecordedPacket> packets_;
};

}  // namespace sk::test
