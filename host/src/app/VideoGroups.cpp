#include "app/VideoGroups.h"

#include "log/Log.h"

namespace sk {

VideoGroupSizes CountVideoGroups(const std::vector<std::shared_ptr<Peer>>& peers) {
    VideoGroupSizes sizes;
    for (const auto& peer : peers) {
        switch (peer->video.load()) {
            case PeerVideo::H264:
                ++sizes.h264;
                break;
            case PeerVideo::VP8:
                ++sizes.vp8;
                break;
            case PeerVideo::Pending:
                ++sizes.pending;
                break;
            case PeerVideo::None:
                ++sizes.none;
                break;
        }
    }
    return sizes;
}

void SendVideoToGroup(const std::vector<std::shared_ptr<Peer>>& peers, VideoCodec codec,
                      const uint8_t* data, size_t size, uint32_t rtpTimestamp) {
    const PeerVideo wanted = codec == VideoCodec::VP8 ? PeerVideo::VP8 : PeerVideo::H264;
    for (const auto& peer : peers) {
        if (peer->video.load() == wanted) {
            peer->pc->SendCodedVideo(codec, data, size, rtpTimestamp);
        }
    }
}

OnDemandEncoder::OnDemandEncoder(std::string name, int32_t startKbps, Ports ports)
    : name_(std::move(name)), ports_(std::move(ports)), kbps_(startKbps) {}

void OnDemandEncoder::SetBitrate(int32_t kbps) {
    if (kbps > 0) {
        kbps_ = kbps;
        pendingKbps_ = kbps;
    }
}

void OnDemandEncoder::Update(size_t players) {
    if (players == 0) {
        failed_ = false;
        if (!running_) {
            return;
        }
        std::unique_ptr<IEncoder> ended;
        {
            std::lock_guard lock(mutex_);
            ended = std::move(encoder_);
            running_ = false;
        }
        ended.reset();  // outside the lock: a slow teardown holds nobody up
        Log(LogLevel::Info, name_ + ": codificador detenido (sin jugadores)");
        return;
    }
    if (running_ || failed_) {
        return;
    }
    std::unique_ptr<IEncoder> made = ports_.make(kbps_.load());
    if (!made) {
        failed_ = true;  // logged by the maker; tried again when the group starts over
        return;
    }
    {
        std::lock_guard lock(mutex_);
        encoder_ = std::move(made);
        pendingKbps_ = 0;   // made at the current rate
        keyframe_ = false;  // its first frame is a keyframe
        running_ = true;
    }
    Log(LogLevel::Info, name_ + ": codificador en marcha para " + std::to_string(players) +
                            (players == 1 ? " jugador" : " jugadores"));
}

bool OnDemandEncoder::Encode(const CapturedFrame& frame) {
    if (!running_) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (!encoder_) {
        return false;
    }
    if (const int32_t kbps = pendingKbps_.exchange(0); kbps > 0) {
        encoder_->SetBitrate(kbps);
    }
    if (keyframe_.exchange(false)) {
        encoder_->RequestKeyframe();
    }
    return encoder_->Encode(frame);
}

}  // namespace sk
