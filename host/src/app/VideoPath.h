#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/Peer.h"
#include "capture/CapturedFrame.h"

namespace sk {

// The widest picture serve mode encodes; wider captures are scaled down to it.
constexpr uint32_t kMaxEncodedWidth = 2560;

// The size frames are encoded at: the captured size, at most `maxWidth` wide (the height
// scaled by the same factor, truncated), then both sides rounded down to even. Nothing when
// the frame cannot be encoded (under 2 pixels wide, or a height of 0 after rounding).
struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
std::optional<FrameSize> EncodedFrameSize(uint32_t sourceWidth, uint32_t sourceHeight,
                                          uint32_t maxWidth = kMaxEncodedWidth);

// The 90 kHz RTP clock of a session's video: 0 at the first packet, never reset (a window
// switch keeps it running). Used on one thread only (the encode thread).
class RtpVideoClock {
  public:
    explicit RtpVideoClock(int64_t ticksPerSecond) : ticksPerSecond_(ticksPerSecond) {}
    // The RTP timestamp of a packet captured at `ticks` (performance-counter ticks).
    uint32_t ToRtp(int64_t ticks);

  private:
    int64_t ticksPerSecond_;
    int64_t first_ = -1;
};

// What the rate control wants the stream to be: a smaller size than the full one (chosen for
// the full size `basis`, so that a request made before the captured size changed is not applied
// to the new one) and a frame-rate limit.
struct StreamShape {
    FrameSize basis;  // the full size the request was made for; empty: no request
    FrameSize size;
    uint32_t maxFps = 0;  // 0: every frame
};

// From captured frame to encoder: configures the scaler when the captured size (or the stream
// size that the rate control asks for) changes, drops frames while nobody watches and beyond
// the frame-rate limit, scales (a frame already at the stream size is encoded as captured),
// and encodes. Runs on the capture thread; MarkUnconfigured is for
// the main thread while capture is stopped; SetShape and fullSize may be used from any thread.
class VideoPath {
  public:
    struct Ports {
        std::function<bool(uint32_t width, uint32_t height)> configureScaler;
        // The scaled picture (at the configured size), or null.
        std::function<TexturePtr(const TexturePtr& source)> scale;
        std::function<bool(const CapturedFrame& frame)> encode;
        std::function<int()> peerCount;
        // The stream size changed without a capture switch: the encoder must start a stream of
        // the new size (optional).
        std::function<void()> resetEncoder;
        int64_t ticksPerSecond = 1'000'000'000;  // of CapturedFrame::timestamp
    };

    explicit VideoPath(Ports ports) : ports_(std::move(ports)) {}

    void OnFrame(const CapturedFrame& frame);
    void MarkUnconfigured() { configured_ = false; }

    void SetShape(const StreamShape& shape);
    // The size frames would be encoded at without a request (0x0 before the first frame).
    FrameSize fullSize();

  private:
    FrameSize ChosenSize(const FrameSize& full, uint32_t* maxFps);
    bool TooSoon(int64_t timestamp, uint32_t maxFps);

    Ports ports_;
    bool configured_ = false;
    uint32_t sourceWidth_ = 0;
    uint32_t sourceHeight_ = 0;
    FrameSize output_;
    int64_t lastEncodedTimestamp_ = 0;
    bool encodedAny_ = false;

    StreamShape shape_;
    FrameSize full_;
    // Guards shape_ and full_ (the rate control sets the one and reads the other).
    std::mutex shapeMutex_;
};

// Sends one audio packet to every Peer of a snapshot (taken by the caller without holding
// anything).
void SendAudioToAll(const std::vector<std::shared_ptr<Peer>>& peers, const uint8_t* data,
                    size_t size, uint32_t rtpTimestamp);

}  // namespace sk
