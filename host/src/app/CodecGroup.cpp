/*
 * Routes one codec's work for a session: which players the group counts, when its encoder starts,
 * whether frames are submitted and whether keyframe requests pass the gate. An always-running
 * group starts its encoder in Start and submits frames only while it has players. An on-demand
 * group hands the player count to the encoder through Update on every tick.
 */
#include "app/CodecGroup.h"

namespace sk {

CodecGroup::CodecGroup(Config config, OnDemandEncoder::Ports encoderPorts)
    : config_(config),
      encoder_(VideoCodecName(config.codec), config.startKbps, std::move(encoderPorts)),
      rateController_(config.rateLimits) {}

bool CodecGroup::Takes(PeerVideo video) const {
    // A player counts when its answer matches the group's codec, or when it is still Pending and
    // the group takes pending players. Example: with takesPending, a Pending player counts here
    // and in no group without it.
    return video == VideoOf(config_.codec) || (config_.takesPending && video == PeerVideo::Pending);
}

size_t CodecGroup::CountPlayers(const std::vector<std::shared_ptr<Peer>>& peers) const {
    size_t count = 0;
    for (const auto& peer : peers) {
        count += Takes(peer->video.load()) ? 1 : 0;
    }
    return count;
}

bool CodecGroup::Start() {
    return config_.onDemand || encoder_.Start();
}

void CodecGroup::Update(size_t players) {
    if (config_.onDemand) {
        encoder_.Update(players);
    }
}

bool CodecGroup::Encode(const CapturedFrame& frame, size_t players) {
    // An on-demand encoder gets every frame whatever the count; its own Update decides whether it
    // is running.
    if (!config_.onDemand && players == 0) {
        return false;
    }
    return encoder_.Encode(frame);
}

void CodecGroup::RequestKeyframe(int64_t nowMs, KeyframeGate::Kind kind) {
    // Without gating, every request reaches the encoder. With gating, the gate decides, and a
    // request it holds is released later by TickKeyframes.
    if (!config_.gateKeyframes || keyframes_.Request(nowMs, kind)) {
        encoder_.RequestKeyframe();
    }
}

void CodecGroup::TickKeyframes(int64_t nowMs) {
    if (keyframes_.Tick(nowMs)) {
        encoder_.RequestKeyframe();  // held back by the gate, due now
    }
}

size_t CountVideoPlayers(const CodecGroups& groups,
                         const std::vector<std::shared_ptr<Peer>>& peers) {
    size_t count = 0;
    for (const auto& group : groups) {
        count += group->CountPlayers(peers);
    }
    return count;
}

}  // namespace sk
