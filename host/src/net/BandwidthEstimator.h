#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "net/RateLimits.h"

namespace sk {

// One video packet as the browser's transport-wide feedback reports it: when it left here and
// when it arrived there, each on its own clock (the two clocks are never compared directly,
// only their differences are).
struct PacketFeedback {
    int64_t sendUs = 0;
    int64_t arrivalUs = -1;  // negative: reported lost
    uint32_t bytes = 0;
};

// What the estimator concluded at its last update.
struct BandwidthEstimate {
    enum class Signal { Increase, Hold, DelayBackoff, LossBackoff };
    uint32_t kbps = 0;  // what the path is believed to carry
    Signal signal = Signal::Hold;
    double queueDelayMs = 0;    // one-way delay above the path's lowest recent delay
    double lossFraction = 0;    // of the last second's packets, 0..1
    int64_t rttMs = -1;         // from the receiver reports; -1 unknown
    uint32_t receivedKbps = 0;  // what actually arrived over the last half second
};

// Bandwidth of one player's path, from the feedback the player's browser sends: transport-wide
// packet feedback (send and arrival time of every video packet, or its loss), RTCP receiver
// reports (loss fraction, round-trip time).
//
// It backs off when the queue on the path grows (delay rises before anything is lost), backs off
// harder on heavy loss, holds on moderate loss (random loss of a few per cent is not congestion),
// and otherwise probes upwards: fast while far from the last point where it backed off, slowly
// near it, never beyond 1.5 times what is actually being delivered. docs/adaptive-streaming.md
// explains the rule and its constants.
//
// Fed numbers only (times in milliseconds of any steady clock). Not thread-safe: the owner
// serialises the calls.
class BandwidthEstimator {
  public:
    struct Limits {
        uint32_t startKbps = rate_limits::kStartKbps;
        uint32_t minKbps = rate_limits::kMinPathKbps;
        uint32_t maxKbps = rate_limits::kCeilingKbps;
    };

    explicit BandwidthEstimator(Limits limits);

    void OnPacketFeedback(int64_t nowMs, std::span<const PacketFeedback> packets);
    // fractionLost 0..1 as the receiver report's fraction (of the packets since its last
    // report); rttMs negative when the report allows no measurement.
    void OnReceiverReport(int64_t nowMs, double fractionLost, int64_t rttMs);

    // Decides on what arrived since the last call; call after feedback and on a timer.
    const BandwidthEstimate& Update(int64_t nowMs);
    const BandwidthEstimate& estimate() const { return estimate_; }

  private:
    struct Arrival {
        int64_t arrivalUs;
        uint32_t bytes;
    };
    struct Outcome {
        int64_t timeMs;
        bool lost;
    };
    struct DelayFloor {
        int64_t timeMs;
        int64_t delayUs;
    };

    void NoteDelay(int64_t nowMs, int64_t delayUs);
    int64_t BaseDelayUs() const;
    double LossFraction(int64_t nowMs) const;
    uint32_t ReceivedKbps() const;
    void Increase(int64_t nowMs, int64_t elapsedMs);
    void BackOff(int64_t nowMs, double factor, BandwidthEstimate::Signal why);

    const Limits limits_;
    BandwidthEstimate estimate_;
    double rateKbps_;  // the estimate before rounding
    int64_t lastUpdateMs_ = -1;
    int64_t lastBackoffMs_ = -1;
    double backoffReceivedKbps_ = -1;  // what arrived when it last backed off on delay
    double previousQueueMs_ = 0;
    int overuseReports_ = 0;  // feedback reports in a row that showed overuse
    bool feedbackSinceUpdate_ = false;

    std::deque<DelayFloor> delayFloors_;  // lowest one-way delay per bucket, last 10 s
    std::deque<Arrival> arrivals_;        // received packets of the last half second
    std::deque<Outcome> outcomes_;        // received or lost, last second
    double batchQueueSumMs_ = 0;
    int batchQueueCount_ = 0;

    double reportLoss_ = 0;  // from the last receiver report
    int64_t reportLossMs_ = -1;
    int64_t lastTransportFeedbackMs_ = -1;
};

}  // namespace sk
