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

}  // namespace

bool AdaptiveStream::Enabled() {
    const char* value = std::getenv("SK_ADAPTIVE");
    return value == nullptr || std::string_view(value) != "0";
}

AdaptiveStream::AdaptiveStream(Ports ports, StreamRateController::Limits limits)
    : ports_(std::move(ports)), controller_(limits) {}

void AdaptiveStream::Tick(int64_t nowMs) {
    std::vector<PlayerBandwidth> players;
    std::vector<ClientEstimate> published;
    for (const auto& peer : ports_.snapshotPeers()) {
        const BandwidthEstimate estimate = peer->pc->LinkEstimate();
        if (estimate.kbps > 0) {
            players.push_back({peer->clientId, estimate.kbps});
            published.push_back(PublishedEstimate(peer->clientId, estimate));
        }
    }
    const FrameSize full = ports_.fullSize();
    const StreamSettings& settings = controller_.Update(nowMs, players, full.width, full.height);
    const double change =
        appliedKbps_ == 0
            ? 1.0
            : std::abs(static_cast<double>(settings.kbps) - appliedKbps_) / appliedKbps_;
    if (change >= kMinRateChange) {
        appliedKbps_ = settings.kbps;
        ports_.setBitrate(static_cast<int32_t>(settings.kbps));
    }
    if (full.width != 0) {
        ports_.setShape({full, {settings.width, settings.height}, settings.maxFps});
    }
    if (!players.empty()) {
        if (auto line = controller_.TakeLogLine(nowMs)) {
            Log(LogLevel::Info, *line);
        }
    }
    if (ports_.publishEstimates &&
        (lastPublishMs_ < 0 || nowMs - lastPublishMs_ >= kPublishIntervalMs)) {
        lastPublishMs_ = nowMs;
        ports_.publishEstimates(published, appliedKbps_);
    }
}

}  // namespace sk
