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
ClientEstimate PublishedEstimate(const std::string& clientId, const BandwidthEstimate& estimate) {
    ClientEstimate out;
    out.clientId = clientId;
    out.estimateKbps = estimate.kbps;
    if (estimate.rttMs >= 0) {
        out.rttMs = static_cast<uint32_t>(estimate.rttMs);
    }
    out.lossPercent = estimate.lossFraction * 100.0;
    return out;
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

AdaptiveStream::AdaptiveStream(Ports ports, StreamRateController::Limits limits)
    : ports_(std::move(ports)), controller_(limits), vp8Controller_(limits) {}

void AdaptiveStream::Tick(int64_t nowMs) {
    std::vector<PlayerBandwidth> players;
    std::vector<PlayerBandwidth> vp8Players;
    std::vector<ClientEstimate> published;
    const bool vp8Apart = static_cast<bool>(ports_.setVp8Bitrate);
    for (const auto& peer : ports_.snapshotPeers()) {
        const BandwidthEstimate estimate = peer->pc->LinkEstimate();
        if (estimate.kbps > 0) {
            const bool vp8 = vp8Apart && peer->video.load() == PeerVideo::VP8;
            (vp8 ? vp8Players : players).push_back({peer->clientId, estimate.kbps});
            published.push_back(PublishedEstimate(peer->clientId, estimate));
        }
    }
    const FrameSize full = ports_.fullSize();
    const StreamSettings& settings = controller_.Update(nowMs, players, full.width, full.height);
    ApplyRate(settings.kbps, appliedKbps_, ports_.setBitrate);
    StreamShape shape{full, {settings.width, settings.height}, settings.maxFps};
    if (vp8Apart) {
        const StreamSettings& vp8 =
            vp8Controller_.Update(nowMs, vp8Players, full.width, full.height);
        ApplyRate(vp8.kbps, appliedVp8Kbps_, ports_.setVp8Bitrate);
        if (!vp8Players.empty()) {
            const uint64_t vp8Area = uint64_t{vp8.width} * vp8.height;
            if (players.empty() || vp8Area < uint64_t{settings.width} * settings.height) {
                shape.size = {vp8.width, vp8.height};
            }
            if (players.empty() || vp8.maxFps < shape.maxFps) {
                shape.maxFps = vp8.maxFps;
            }
        }
    }
    if (full.width != 0) {
        ports_.setShape(shape);
    }
    if (!players.empty()) {
        if (auto line = controller_.TakeLogLine(nowMs)) {
            Log(LogLevel::Info, *line);
        }
    }
    if (!vp8Players.empty()) {
        if (auto line = vp8Controller_.TakeLogLine(nowMs)) {
            Log(LogLevel::Info, "VP8 " + *line);
        }
    }
    if (ports_.publishEstimates &&
        (lastPublishMs_ < 0 || nowMs - lastPublishMs_ >= kPublishIntervalMs)) {
        lastPublishMs_ = nowMs;
        // The host page shows one encoder rate: the H.264 one, or VP8's when only VP8 plays.
        const bool onlyVp8 = players.empty() && !vp8Players.empty();
        ports_.publishEstimates(published, onlyVp8 ? appliedVp8Kbps_ : appliedKbps_);
    }
}

}  // namespace sk
