/*
 * Maps each bandwidth estimate onto the rates the pacer and the encoder follow. An estimate of 0
 * returns to Starting, with pacing at the start rate and no encoder share. Any other estimate sets
 * both rates from the path figure, and the state records whether loss drove it.
 */
#include "net/NetworkController.h"

namespace sk {

const char* NetworkStateName(NetworkDecision::State state) {
    switch (state) {
        case NetworkDecision::State::Starting:
            return "starting";
        case NetworkDecision::State::DelayBased:
            return "delay-based";
        case NetworkDecision::State::LossBased:
            return "loss-based";
    }
    // Reached only for a value outside the listed states, such as one cast from an out-of-range
    // integer.
    return "starting";
}

NetworkController::NetworkController(Limits limits) : limits_(limits) {
    // Before any feedback the path is believed to carry the start rate.
    decision_.pacingKbps = PacingFor(limits_.startKbps);
}

uint32_t NetworkController::PacingFor(uint32_t pathKbps) const {
    // The product is truncated toward zero, not rounded.
    return static_cast<uint32_t>(static_cast<double>(pathKbps) * limits_.pacingFactor);
}

const NetworkDecision& NetworkController::OnEstimate(const BandwidthEstimate& estimate) {
    decision_.rttMs = estimate.rttMs;
    decision_.lossFraction = estimate.lossFraction;
    if (estimate.kbps == 0) {
        decision_.state = NetworkDecision::State::Starting;
        decision_.encoderKbps = 0;
        decision_.pacingKbps = PacingFor(limits_.startKbps);
        return decision_;
    }
    // The estimator keeps its figure within serve mode's limits already.
    const uint32_t path = estimate.kbps;
    decision_.state = estimate.signal == BandwidthEstimate::Signal::LossBackoff
                          ? NetworkDecision::State::LossBased
                          : NetworkDecision::State::DelayBased;
    decision_.encoderKbps = path;
    decision_.pacingKbps = PacingFor(path);
    return decision_;
}

}  // namespace sk
