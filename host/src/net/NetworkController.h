#pragma once

#include <cstdint>

#include "net/BandwidthEstimator.h"
#include "net/RateLimits.h"

namespace sk {

// What one player's path allows, decided in one place and followed by every consumer: the
// pacer sends the player's video at pacingKbps, the encoder of the player's codec group takes
// encoderKbps as this player's share of the decision, the host page shows the state.
struct NetworkDecision {
    enum class State : uint8_t {
        Starting,    // no estimate of the path yet: paced at the start rate, no say on the encoder
        DelayBased,  // the estimate follows the queueing delay of the browser's feedback
        LossBased,   // the estimate backed off for heavy loss
    };
    State state = State::Starting;
    uint32_t pacingKbps = 0;
    uint32_t encoderKbps = 0;  // 0: this player has no say yet
    // What the host page shows beside the rate: round trip (-1 unknown) and loss (0..1).
    int64_t rttMs = -1;
    double lossFraction = 0;
};

// "starting", "delay-based", "loss-based": the state as the host page would name it.
const char* NetworkStateName(NetworkDecision::State state);

// One player's network controller: turns the estimates its connection pushes into one
// NetworkDecision, so that the pacer and the encoder never decide the same thing twice. The
// estimate itself comes from the connection's sk::BandwidthEstimator (within serve mode's
// limits); this class turns it into the rates that follow from it.
//
// Fed numbers only. Not thread-safe: the owner serialises the calls (the serve session holds
// it under the player's lock).
class NetworkController {
  public:
    struct Limits {
        // What the path is believed to carry before the first estimate.
        uint32_t startKbps = rate_limits::kStartKbps;
        double pacingFactor = rate_limits::kPacingFactor;
    };

    NetworkController() : NetworkController(Limits{}) {}
    explicit NetworkController(Limits limits);

    // Decides on the connection's newest estimate (kbps 0: nothing known yet).
    const NetworkDecision& OnEstimate(const BandwidthEstimate& estimate);
    const NetworkDecision& decision() const { return decision_; }

  private:
    uint32_t PacingFor(uint32_t pathKbps) const;

    const Limits limits_;
    NetworkDecision decision_;
};

}  // namespace sk
