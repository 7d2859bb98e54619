#include "app/AdaptiveStream.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "log/Log.h"

namespace sk {
namespace {

// A rate change smaller than this is not worth reconfiguring the encoder for.
constexpr double kMinRateChange = 0.02;
// The host page is told each player's estimate once a second.
constexpr int64_t kPublishIntervalMs = 1000;

// What the host page shows of one player's path.
ClientEstimate PublishedEstimate(const std::string& clientId, const NetworkDecision& decision) {
    ClientEstimate out;
    out.clientId = clientId;
    out.estimateKbps = decision.encoderKbps;
    if (decision.rttMs >= 0) {
        out.rttMs = static_cast<uint32_t>(decision.rttMs);
    }
    out.lossPercent = decision.lossFraction * 100.0;
    return out;
}

uint64_t Area(uint32_t width, uint32_t height) {
    return uint64_t{width} * height;
}

// Passes a new rate on when it differs enough from the one last applied.
void ApplyRate(uint32_t kbps, uint32_t& applied, const std::function<void(int32_t)>& set) {
    const double change =
        applied == 0 ? 1.0 : std::abs(static_cast<double>(kbps) - applied) / applied;
    if (change >= kMinRateChange) {
        applied = kbps;
        set(static_cast<int32_t>(kbps));
    }
}

}  // namespace

AdaptiveStream::AdaptiveStream(Ports ports, CodecGroups& groups)
    : ports_(std::move(ports)), groups_(groups), appliedKbps_(groups.size(), 0) {}

// A player counts with the group of its codec; one that no group claims with the first group.
size_t AdaptiveStream::GroupOf(const Peer& peer) const {
    const PeerVideo video = peer.video.load();
    for (size_t i = 0; i < groups_.size(); ++i) {
        if (groups_[i]->Takes(video)) {
            return i;
        }
    }
    return 0;
}

void AdaptiveStream::Tick(int64_t nowMs) {
    if (groups_.empty()) {
        return;
    }
    std::vector<std::vector<PlayerBandwidth>> players(groups_.size());
    std::vector<ClientEstimate> published;
    for (const auto& peer : ports_.snapshotPeers()) {
        const NetworkDecision decision = peer->networkDecision();
        if (decision.encoderKbps > 0) {
            players[GroupOf(*peer)].push_back({peer->clientId, decision.encoderKbps});
            published.push_back(PublishedEstimate(peer->clientId, decision));
        }
    }
    const FrameSize full = ports_.fullSize();
    StreamShape shape{full, {}, 0};
    bool shaped = false;  // a group with players has set the shape
    for (size_t i = 0; i < groups_.size(); ++i) {
        CodecGroup& group = *groups_[i];
        const StreamSettings& settings =
            group.rateController().Update(nowMs, players[i], full.width, full.height);
        ApplyRate(settings.kbps, appliedKbps_[i],
                  [&](int32_t kbps) { ports_.setBitrate(group, kbps); });
        // The first group sets the shape; a further group with players replaces it when no
        // group with players has set it yet, else only makes it smaller.
        const bool hasPlayers = !players[i].empty();
        const bool replaces = i == 0 || (hasPlayers && !shaped);
        if (replaces || (hasPlayers && Area(settings.width, settings.height) <
                                           Area(shape.size.width, shape.size.height))) {
            shape.size = {settings.width, settings.height};
        }
        if (replaces || (hasPlayers && settings.maxFps < shape.maxFps)) {
            shape.maxFps = settings.maxFps;
        }
        shaped = shaped || hasPlayers;
    }
    if (full.width != 0) {
        ports_.setShape(shape);
    }
    for (size_t i = 0; i < groups_.size(); ++i) {
        if (players[i].empty()) {
            continue;
        }
        if (auto line = groups_[i]->rateController().TakeLogLine(nowMs)) {
            // The first group's lines stand alone; the others' say which codec they are about.
            Log(LogLevel::Info, i == 0 ? *line : groups_[i]->name() + (" " + *line));
        }
    }
    if (ports_.publishEstimates &&
        (lastPublishMs_ < 0 || nowMs - lastPublishMs_ >= kPublishIntervalMs)) {
        lastPublishMs_ = nowMs;
        // The host page shows one encoder rate: the first group's, or that of the first group
        // with players when the first has none.
        size_t shown = 0;
        while (shown < groups_.size() && players[shown].empty()) {
            ++shown;
        }
        ports_.publishEstimates(published, appliedKbps_[shown < groups_.size() ? shown : 0]);
    }
}

}  // namespace sk
