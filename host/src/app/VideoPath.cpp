#include "app/VideoPath.h"

namespace sk {
namespace {

constexpr int64_t kRtpVideoClockRate = 90000;

}  // namespace

std::optional<FrameSize> EncodedFrameSize(uint32_t sourceWidth, uint32_t sourceHeight,
                                          uint32_t maxWidth) {
    if (sourceWidth < 2) {
        return std::nullopt;
    }
    FrameSize size{sourceWidth, sourceHeight};
    if (sourceWidth > maxWidth) {
        size.width = maxWidth;
        size.height = static_cast<uint32_t>(uint64_t{sourceHeight} * maxWidth / sourceWidth);
    }
    size.width &= ~1u;
    size.height &= ~1u;
    if (size.width == 0 || size.height == 0) {  // width 0: a maximum below 2
        return std::nullopt;
    }
    return size;
}

uint32_t RtpVideoClock::ToRtp(int64_t ticks) {
    if (first_ == -1) {
        first_ = ticks;
    }
    // Whole seconds and the rest apart, so that long sessions cannot overflow 64 bits.
    const int64_t elapsed = ticks - first_;
    const int64_t seconds = elapsed / ticksPerSecond_;
    const int64_t rest = elapsed % ticksPerSecond_;
    const int64_t rtp = seconds * kRtpVideoClockRate + rest * kRtpVideoClockRate / ticksPerSecond_;
    return static_cast<uint32_t>(rtp);  // RTP timestamps wrap modulo 2^32
}

void VideoPath::SetShape(const StreamShape& shape) {
    std::lock_guard lock(shapeMutex_);
    shape_ = shape;
}

FrameSize VideoPath::fullSize() {
    std::lock_guard lock(shapeMutex_);
    return full_;
}

// The requested size when it was meant for this full size and fits in it, else the full size.
FrameSize VideoPath::ChosenSize(const FrameSize& full, uint32_t* maxFps) {
    std::lock_guard lock(shapeMutex_);
    full_ = full;
    *maxFps = shape_.maxFps;
    const StreamShape& s = shape_;
    if (s.basis.width == full.width && s.basis.height == full.height && s.size.width >= 2 &&
        s.size.height >= 2 && s.size.width <= full.width && s.size.height <= full.height) {
        return {s.size.width & ~1u, s.size.height & ~1u};
    }
    return full;
}

// Frames closer together than the limit allows are skipped (with a little slack, so that a
// 60 fps capture limited to 30 keeps every second frame despite jitter).
bool VideoPath::TooSoon(int64_t timestamp, uint32_t maxFps) {
    if (maxFps == 0 || !encodedAny_) {
        return false;
    }
    const int64_t interval = ports_.ticksPerSecond / maxFps;
    return timestamp - lastEncodedTimestamp_ < interval - interval / 4;
}

void VideoPath::OnFrame(const CapturedFrame& frame) {
    const auto full = EncodedFrameSize(frame.width, frame.height);
    if (!full) {
        return;
    }
    uint32_t maxFps = 0;
    const FrameSize size = ChosenSize(*full, &maxFps);
    const bool sourceChanged =
        !configured_ || frame.width != sourceWidth_ || frame.height != sourceHeight_;
    if (sourceChanged || size.width != output_.width || size.height != output_.height) {
        if (!ports_.configureScaler(size.width, size.height)) {
            return;  // the next frame tries again
        }
        // A new stream size without a capture switch: the encoder starts over at that size.
        if (configured_ && !sourceChanged && ports_.resetEncoder) {
            ports_.resetEncoder();
        }
        sourceWidth_ = frame.width;
        sourceHeight_ = frame.height;
        output_ = size;
        configured_ = true;
    }
    if (ports_.peerCount() == 0) {
        return;  // nobody watches: no scaling, no encoding
    }
    if (TooSoon(frame.timestamp, maxFps)) {
        return;
    }
    encodedAny_ = true;
    lastEncodedTimestamp_ = frame.timestamp;
    // A picture already at the stream size goes to the encoder as captured: the capture's
    // buffer is not written again while the encoder holds it, so no copy is needed.
    const Texture& source = *frame.texture;
    if (source.width() == output_.width && source.height() == output_.height &&
        frame.width == output_.width && frame.height == output_.height) {
        ports_.encode(frame);
        return;
    }
    TexturePtr scaled = ports_.scale(frame.texture);
    if (!scaled) {
        return;
    }
    ports_.encode(CapturedFrame{std::move(scaled), output_.width, output_.height, frame.timestamp});
}

void SendAudioToAll(const std::vector<std::shared_ptr<Peer>>& peers, const uint8_t* data,
                    size_t size, uint32_t rtpTimestamp) {
    for (const auto& peer : peers) {
        peer->pc->SendAudio(data, size, rtpTimestamp);
    }
}

}  // namespace sk
