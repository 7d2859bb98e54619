/*
 * Routes coded video to players grouped by negotiated codec, and runs one encoder per codec group.
 * CountPlayers and SendVideoToGroup compare each peer's atomic video choice with the one VideoOf
 * maps from a codec. OnDemandEncoder holds a group's encoder. Update creates it through
 * ports_.make when the group gains players and destroys it when the group empties, while Start
 * creates it at once. SetBitrate and RequestKeyframe only set atomics, which Encode hands to the
 * encoder under mutex_ just before it encodes a frame.
 */
#include "app/VideoGroups.h"

#include "log/Log.h"

namespace sk {

// Loads each peer's atomic choice once; e.g. peers choosing VP8, H264 and VP8, asked for VP8, give
// 2.
size_t CountPlayers(const std::vector<std::shared_ptr<Peer>>& peers, PeerVideo video) {
    size_t count = 0;
    for (const auto& peer : peers) {
        count += peer->video.load() == video ? 1 : 0;
    }
    return count;
}

PeerVideo VideoOf(VideoCodec codec) {
    // Every codec other than VP8 maps to H264.
    return codec == VideoCodec::VP8 ? PeerVideo::VP8 : PeerVideo::H264;
}

void SendVideoToGroup(const std::vector<std::shared_ptr<Peer>>& peers, VideoCodec codec,
                      const uint8_t* data, size_t size, uint32_t rtpTimestamp) {
    const PeerVideo wanted = VideoOf(codec);
    for (const auto& peer : peers) {
        // Pending peers and peers with no common codec never match, because wanted is only VP8 or
        // H264.
        if (peer->video.load() == wanted) {
            peer->pc->SendCodedVideo(codec, data, size, rtpTimestamp);
        }
    }
}

OnDemandEncoder::OnDemandEncoder(std::string name, int32_t startKbps, Ports ports)
    : name_(std::move(name)), ports_(std::move(ports)), kbps_(startKbps) {}

void OnDemandEncoder::SetBitrate(int32_t kbps) {
    // Non-positive rates are ignored. kbps_ serves future make calls, and pendingKbps_ carries the
    // change to a running encoder on its next Encode.
    if (kbps > 0) {
        kbps_ = kbps;
        pendingKbps_ = kbps;
    }
}

void OnDemandEncoder::Update(size_t players) {
    // Clearing failed_ on an empty group lets the next player trigger a fresh make attempt after
    // an earlier failure.
    if (players == 0) {
        failed_ = false;
        if (!running_) {
            return;
        }
        std::unique_ptr<IEncoder> ended;
        {
            std::lock_guard lock(mutex_);
            // Once encoder_ is moved out under the lock, Encode sees null and returns false;
            // taking the lock waits for a frame already being encoded.
            ended = std::move(encoder_);
            running_ = false;
        }
        ended.reset();  // outside the lock: a slow teardown holds nobody up
        Log(LogLevel::Info, name_ + ": codificador detenido (sin jugadores)");
        return;
    }
    // While running, or after a failure since the group last emptied, the maker is not called
    // again on every Update.
    if (running_ || failed_) {
        return;
    }
    // Made at kbps_, the latest SetBitrate value, which is why Install drops any pending change.
    std::unique_ptr<IEncoder> made = ports_.make(kbps_.load());
    if (!made) {
        failed_ = true;  // logged by the maker; tried again when the group starts over
        return;
    }
    Install(std::move(made));
    Log(LogLevel::Info, name_ + ": codificador en marcha para " + std::to_string(players) +
                            (players == 1 ? " jugador" : " jugadores"));
}

// Start neither checks running_ nor touches failed_; if it is called while running, Install
// replaces the encoder and destroys the old one under the lock.
bool OnDemandEncoder::Start() {
    std::unique_ptr<IEncoder> made = ports_.make(kbps_.load());
    if (!made) {
        return false;  // logged by the maker
    }
    Install(std::move(made));
    return true;
}

void OnDemandEncoder::Install(std::unique_ptr<IEncoder> made) {
    std::lock_guard lock(mutex_);
    encoder_ = std::move(made);
    pendingKbps_ = 0;   // made at the current rate
    keyframe_ = false;  // its first frame is a keyframe
    running_ = true;
}

// Without a restart port nothing happens; otherwise the encoder is handed over under mutex_, so
// the restart cannot overlap an Encode.
void OnDemandEncoder::Restart() {
    if (!ports_.restart) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (encoder_) {
        ports_.restart(*encoder_);
    }
}

bool OnDemandEncoder::Encode(const CapturedFrame& frame) {
    // The unlocked check skips the mutex while stopped; encoder_ is checked again under the lock
    // because Update may clear it in between.
    if (!running_) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (!encoder_) {
        return false;
    }
    // exchange(0) consumes the change once; a SetBitrate arriving after the exchange stays pending
    // for the next frame.
    if (const int32_t kbps = pendingKbps_.exchange(0); kbps > 0) {
        encoder_->SetBitrate(kbps);
    }
    // Same one-shot handoff for keyframe requests: several requests between frames yield one
    // RequestKeyframe.
    if (keyframe_.exchange(false)) {
        encoder_->RequestKeyframe();
    }
    return encoder_->Encode(frame);
}

}  // namespace sk
