// From captured frame to the players: output size, the frame gate, the RTP clock, fan-out.
#include <gtest/gtest.h>

#include <algorithm>

#include "ServeFakes.h"
#include "app/VideoGroups.h"
#include "app/VideoPath.h"

namespace {

TEST(ServeVideoPathTest, EncodedSizeIsCappedAndEven) {
    struct Case {
        uint32_t w, h;
        std::optional<std::pair<uint32_t, uint32_t>> out;
        uint32_t maxWidth = sk::kMaxEncodedWidth;
    };
    const Case cases[] = {
        {3840, 2160, {{2560, 1440}}},
        {1919, 1079, {{1918, 1078}}},
        {1920, 1080, {{1920, 1080}}},
        {2560, 1440, {{2560, 1440}}},
        {2561, 1441, {{2560, 1440}}},
        {1366, 768, {{1366, 768}}},
        {1281, 721, {{1280, 720}}},
        {5120, 1440, {{2560, 720}}},
        {3440, 1440, {{2560, 1070}}},  // 1071.6 truncated to 1071, then even: not 1072
        {1000, 3001, {{1000, 3000}}},  // heights are never capped
        {2, 2, {{2, 2}}},
        {1, 500, std::nullopt},  // too narrow
        {0, 0, std::nullopt},
        {2, 1, std::nullopt},  // height rounds down to 0
        {2560, 1, std::nullopt},
        {7680, 2, std::nullopt},  // 2 * 2560 / 7680 = 0
        {8000, 3, std::nullopt},
        // A smaller maximum keeps the same rule.
        {1920, 1080, {{1280, 720}}, 1280},
        {3440, 1440, {{1280, 534}}, 1280},  // 535.8 truncated to 535, then even
        {1279, 720, {{1278, 720}}, 1280},
        {1920, 1080, {{640, 360}}, 641},  // an odd maximum still gives an even width
        {1920, 1080, std::nullopt, 1},    // no even width fits
    };
    for (const Case& c : cases) {
        const auto size = sk::EncodedFrameSize(c.w, c.h, c.maxWidth);
        ASSERT_EQ(size.has_value(), c.out.has_value())
            << c.w << "x" << c.h << " max " << c.maxWidth;
        if (size) {
            EXPECT_EQ(std::make_pair(size->width, size->height), *c.out)
                << c.w << "x" << c.h << " max " << c.maxWidth;
        }
    }
}

TEST(ServeVideoPathTest, RtpClockStartsAtTheFirstPacketAndDoesNotOverflow) {
    const int64_t second = 1'000'000'000;  // nanosecond ticks
    sk::RtpVideoClock clock(second);
    const int64_t start = 5'000 * second;
    EXPECT_EQ(clock.ToRtp(start), 0u);
    EXPECT_EQ(clock.ToRtp(start + second), 90000u);
    EXPECT_EQ(clock.ToRtp(start + second / 60), 1499u);  // truncated, never rounded up
    // Two days in: the 90 kHz count wraps modulo 2^32 like every RTP clock, without overflow.
    const int64_t twoDays = 2 * 86400 * second;
    EXPECT_EQ(clock.ToRtp(start + twoDays), static_cast<uint32_t>(int64_t{2} * 86400 * 90000));
}

class FrameGateTest : public ::testing::Test {
  protected:
    sk::VideoPath::Ports Ports() {
        sk::VideoPath::Ports p;
        p.configureScaler = [this](uint32_t w, uint32_t h) {
            log_.push_back("configure " + std::to_string(w) + "x" + std::to_string(h));
            return configureWorks_;
        };
        p.scale = [this](const sk::TexturePtr&) {
            log_.push_back("scale");
            return std::make_shared<sk::Texture>(4, 4);
        };
        p.encode = [this](const sk::CapturedFrame& f) {
            log_.push_back("encode " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                           " @" + std::to_string(f.timestamp));
            return true;
        };
        p.peerCount = [this] { return peers_; };
        p.resetEncoder = [this] { log_.push_back("reset"); };
        p.ticksPerSecond = 600;  // timestamps in 1/600 s: a 60 fps frame every 10 ticks
        return p;
    }
    sk::CapturedFrame Frame(uint32_t w, uint32_t h, int64_t ts) {
        return {std::make_shared<sk::Texture>(w, h), w, h, ts};
    }

    std::vector<std::string> log_;
    bool configureWorks_ = true;
    int peers_ = 0;
};

TEST_F(FrameGateTest, NothingIsEncodedWhileNobodyWatches) {
    sk::VideoPath path(Ports());
    path.OnFrame(Frame(3840, 2160, 10));
    path.OnFrame(Frame(3840, 2160, 11));
    EXPECT_EQ(log_, std::vector<std::string>{"configure 2560x1440"});
    peers_ = 1;
    path.OnFrame(Frame(3840, 2160, 12));
    EXPECT_EQ(log_,
              (std::vector<std::string>{"configure 2560x1440", "scale", "encode 2560x1440 @12"}));
}

TEST_F(FrameGateTest, SizeChangesAndFailuresReconfigure) {
    peers_ = 2;
    sk::VideoPath path(Ports());
    configureWorks_ = false;
    path.OnFrame(Frame(1280, 720, 1));  // dropped; the next frame tries again
    configureWorks_ = true;
    path.OnFrame(Frame(1280, 720, 2));
    path.OnFrame(Frame(1, 720, 3));  // too narrow: dropped, the old size stays
    path.OnFrame(Frame(1280, 720, 4));
    path.MarkUnconfigured();  // a capture switch
    path.OnFrame(Frame(1281, 721, 5));
    EXPECT_EQ(log_,
              (std::vector<std::string>{"configure 1280x720", "configure 1280x720",
                                        "encode 1280x720 @2", "encode 1280x720 @4",
                                        "configure 1280x720", "scale", "encode 1280x720 @5"}));
}

TEST_F(FrameGateTest, RequestedStreamSizeRestartsTheEncoderAtThatSize) {
    sk::VideoPath path(Ports());
    peers_ = 1;
    path.OnFrame(Frame(1280, 720, 0));
    EXPECT_EQ(path.fullSize().width, 1280u);
    path.SetShape({{1280, 720}, {960, 540}, 0});
    path.OnFrame(Frame(1280, 720, 10));
    path.OnFrame(Frame(1280, 720, 20));
    // A request made for another full size (the window was resized meanwhile) is not applied.
    path.SetShape({{1920, 1080}, {640, 360}, 0});
    path.OnFrame(Frame(1280, 720, 30));
    // A size larger than the full one is never taken, odd sizes are made even.
    path.SetShape({{1280, 720}, {2560, 1440}, 0});
    path.OnFrame(Frame(1280, 720, 40));
    path.SetShape({{1280, 720}, {641, 361}, 0});
    path.OnFrame(Frame(1280, 720, 50));
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "configure 1280x720", "encode 1280x720 @0", "configure 960x540", "reset",
                        "scale", "encode 960x540 @10", "scale", "encode 960x540 @20",
                        "configure 1280x720", "reset", "encode 1280x720 @30", "encode 1280x720 @40",
                        "configure 640x360", "reset", "scale", "encode 640x360 @50"}));
}

// A frame at the stream size reaches the encoder in the capture's own texture (no copy);
// one whose texture is larger than its content (the first frame after a resize) or whose
// size differs from the stream's is scaled.
TEST_F(FrameGateTest, FrameAtTheStreamSizeIsEncodedAsCaptured) {
    struct Case {
        uint32_t textureWidth, textureHeight, width, height;
        bool asCaptured;
    };
    const Case cases[] = {
        {1280, 720, 1280, 720, true},
        {1920, 1080, 1280, 720, false},   // content smaller than its texture
        {1281, 721, 1281, 721, false},    // odd: the stream is 1280x720
        {3840, 2160, 3840, 2160, false},  // wider than the widest stream
    };
    for (const Case& c : cases) {
        peers_ = 1;
        sk::VideoPath::Ports ports = Ports();
        sk::TexturePtr encoded;
        ports.encode = [&](const sk::CapturedFrame& f) {
            encoded = f.texture;
            return true;
        };
        sk::VideoPath path(std::move(ports));
        const sk::CapturedFrame frame{
            std::make_shared<sk::Texture>(c.textureWidth, c.textureHeight), c.width, c.height, 1};
        path.OnFrame(frame);
        ASSERT_NE(encoded, nullptr) << c.width << "x" << c.height;
        EXPECT_EQ(encoded == frame.texture, c.asCaptured) << c.width << "x" << c.height;
    }
}

TEST_F(FrameGateTest, FrameRateLimitSkipsFramesEvenly) {
    struct Case {
        uint32_t maxFps;
        int encodedOf60;
    };
    for (const Case c : {Case{0, 60}, Case{60, 60}, Case{30, 30}, Case{20, 20}}) {
        log_.clear();
        sk::VideoPath path(Ports());
        peers_ = 1;
        path.SetShape({{}, {}, c.maxFps});
        for (int i = 0; i < 60; ++i) {
            // 60 fps with a tick of jitter either way
            path.OnFrame(Frame(64, 64, i * 10 + (i % 2 == 0 ? 1 : -1)));
        }
        EXPECT_EQ(
            std::count_if(log_.begin(), log_.end(),
                          [](const std::string& line) { return line.rfind("encode", 0) == 0; }),
            c.encodedOf60)
            << "limit " << c.maxFps;
    }
}

TEST(ServeFanOutTest, EveryPeerOfTheSnapshotGetsEveryPacket) {
    sk::test::FakeSessionWorld world;
    sk::Admission admission(world.Ports(), true, nullptr);
    admission.OnClientAssigned("b", 2);
    admission.OnClientAssigned("a", 1);
    for (const auto& peer : admission.SnapshotPeers()) {
        peer->video = sk::PeerVideo::H264;  // both answers took H.264
    }
    world.recorder.Clear();
    const uint8_t bytes[100] = {};
    sk::SendVideoToGroup(admission.SnapshotPeers(), sk::VideoCodec::H264, bytes, 100, 90000);
    sk::SendAudioToAll(admission.SnapshotPeers(), bytes, 60, 960);
    EXPECT_EQ(world.recorder.events(),
              (std::vector<std::string>{"video a 100 90000", "video b 100 90000", "audio a 60 960",
                                        "audio b 60 960"}));
}

}  // namespace
