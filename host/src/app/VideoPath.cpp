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

void VideoPath::OnFrame(const CapturedFrame& frame) {
    if (!configured_ || frame.width != sourceWidth_ || frame.height != sourceHeight_) {
        const auto size = EncodedFrameSize(frame.width, frame.height);
        if (!size || !ports_.configureScaler(size->width, size->height)) {
            return;  // the next frame tries again
        }
        sourceWidth_ = frame.width;
        sourceHeight_ = frame.height;
        output_ = *size;
        configured_ = true;
    }
    if (ports_.peerCount() == 0) {
        return;  // nobody watches: no scaling, no encoding
    }
    TexturePtr scaled = ports_.scale(frame.texture);
    if (!scaled) {
        return;
    }
    ports_.encode(CapturedFrame{std::move(scaled), output_.width, output_.height, frame.timestamp});
}

void SendVideoToAll(const std::vector<std::shared_ptr<Peer>>& peers, const uint8_t* data,
                    size_t size, uint32_t rtpTimestamp) {
    for (const auto& peer : peers) {
        peer->pc->SendVideo(data, size, rtpTimestamp);
    }
}

void SendAudioToAll(const std::vector<std::shared_ptr<Peer>>& peers, const uint8_t* data,
                    size_t size, uint32_t rtpTimestamp) {
    for (const auto& peer : peers) {
        peer->pc->SendAudio(data, size, rtpTimestamp);
    }
}

}  // namespace sk
