#include "net/BandwidthEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sk {
namespace {

// The path's own delay is the lowest one-way delay seen over the last 10 s (kept per half
// second); anything above it is queue. 10 s forgets a route change quickly yet outlasts any
// congestion episode the controller lets happen.
constexpr int64_t kDelayFloorBucketMs = 500;
constexpr int64_t kDelayFloorWindowMs = 10000;
// Queue delay above which the path is overused. A home router's queue holds about 100 ms before
// it drops: backing off at a quarter of that keeps latency low and leaves room for a keyframe.
constexpr double kOveruseQueueMs = 25;
// Above this the queue is overused even while it is not growing any more.
constexpr double kStrongOveruseQueueMs = 50;
// Overuse must be seen in this many feedback reports in a row (about 100 ms): one large picture
// makes a short queue that drains by itself and says little about the path.
constexpr int kOveruseReports = 2;
// Below this the queue is empty enough to probe upwards; in between the rate holds.
constexpr double kEmptyQueueMs = 10;
// A measurement of less than a millisecond more than the last one is noise, not growth.
constexpr double kRisingQueueMs = 1;
// Loss is counted over the last second, and only with enough packets to mean something.
constexpr int64_t kLossWindowMs = 1000;
constexpr size_t kMinPacketsForLoss = 10;
// Above 10 % the path is overloaded; 2..10 % is held (random loss on a wireless hop is not a
// signal to slow down, and retransmission repairs it); below 2 % the rate may grow.
constexpr double kHeavyLoss = 0.10;
constexpr double kModerateLoss = 0.02;
// What arrived in the last half second is the delivered rate.
constexpr int64_t kRateWindowUs = 500'000;
constexpr int64_t kMinRateSpanUs = 100'000;
// A delay backoff goes to 85 % of what arrived: below the path's capacity, so that the queue
// drains, and not lower, so that the picture keeps its quality. When far less arrived than the
// estimate allowed (a quiet picture), what arrived says little about the path: the backoff then
// starts from at least half the estimate.
constexpr double kDelayBackoff = 0.85;
constexpr double kMinDeliveredShare = 0.5;
// Two backoffs are at least this far apart (or one round trip, if longer): the first must take
// effect before the second is judged.
constexpr int64_t kMinBackoffIntervalMs = 300;
// Growth: 15 % a second far from the last backoff point (reaches the ceiling from the start
// rate in about 13 s), and near it (0.8 to 1.25 times) 4 % a second but at least 100 kbit/s.
constexpr double kFastGrowthPerSecond = 0.15;
constexpr double kNearGrowthPerSecond = 0.04;
constexpr double kMinNearGrowthKbps = 100;
constexpr double kNearLow = 0.8;
constexpr double kNearHigh = 1.25;
// Never more than 1.5 times (plus 200 kbit/s) what is actually delivered: a quiet picture must
// not let the estimate run away from what the path has ever shown it carries.
constexpr double kDeliveredHeadroom = 1.5;
constexpr double kDeliveredHeadroomKbps = 200;
// Longest time step an update may grow over (a pause in feedback is not a license to jump).
constexpr int64_t kMaxGrowthStepMs = 1000;
// Feedback older than this no longer counts.
constexpr int64_t kTransportFeedbackFreshMs = 2000;
constexpr int64_t kReportFreshMs = 3000;
// Bound on kept history whatever the browser reports.
constexpr size_t kMaxHistory = 16384;

}  // namespace

BandwidthEstimator::BandwidthEstimator(Limits limits)
    : limits_(limits),
      rateKbps_(std::clamp<double>(limits.startKbps, limits.minKbps, limits.maxKbps)) {
    estimate_.kbps = static_cast<uint32_t>(rateKbps_);
}

void BandwidthEstimator::OnPacketFeedback(int64_t nowMs, std::span<const PacketFeedback> packets) {
    if (packets.empty()) {
        return;
    }
    lastTransportFeedbackMs_ = nowMs;
    feedbackSinceUpdate_ = true;
    for (const PacketFeedback& packet : packets) {
        const bool lost = packet.arrivalUs < 0;
        outcomes_.push_back({nowMs, lost});
        if (!lost) {
            NoteDelay(nowMs, packet.arrivalUs - packet.sendUs);
            arrivals_.push_back({packet.arrivalUs, packet.bytes});
        }
    }
    const int64_t base = BaseDelayUs();
    for (const PacketFeedback& packet : packets) {
        if (packet.arrivalUs >= 0) {
            batchQueueSumMs_ += static_cast<double>(packet.arrivalUs - packet.sendUs - base) / 1000;
            ++batchQueueCount_;
        }
    }
    while (!outcomes_.empty() &&
           (outcomes_.front().timeMs < nowMs - kLossWindowMs || outcomes_.size() > kMaxHistory)) {
        outcomes_.pop_front();
    }
    int64_t newest = std::numeric_limits<int64_t>::min();
    for (const Arrival& arrival : arrivals_) {
        newest = std::max(newest, arrival.arrivalUs);
    }
    while (!arrivals_.empty() && (arrivals_.front().arrivalUs < newest - kRateWindowUs ||
                                  arrivals_.size() > kMaxHistory)) {
        arrivals_.pop_front();
    }
}

void BandwidthEstimator::OnReceiverReport(int64_t nowMs, double fractionLost, int64_t rttMs) {
    reportLoss_ = std::clamp(fractionLost, 0.0, 1.0);
    reportLossMs_ = nowMs;
    if (rttMs >= 0) {
        estimate_.rttMs = rttMs;
    }
    feedbackSinceUpdate_ = true;
}

void BandwidthEstimator::NoteDelay(int64_t nowMs, int64_t delayUs) {
    const int64_t bucket = nowMs - nowMs % kDelayFloorBucketMs;
    if (delayFloors_.empty() || delayFloors_.back().timeMs != bucket) {
        delayFloors_.push_back({bucket, delayUs});
    } else {
        delayFloors_.back().delayUs = std::min(delayFloors_.back().delayUs, delayUs);
    }
    while (delayFloors_.front().timeMs < nowMs - kDelayFloorWindowMs) {
        delayFloors_.pop_front();
    }
}

int64_t BandwidthEstimator::BaseDelayUs() const {
    int64_t base = std::numeric_limits<int64_t>::max();
    for (const DelayFloor& floor : delayFloors_) {
        base = std::min(base, floor.delayUs);
    }
    return base;
}

double BandwidthEstimator::LossFraction(int64_t nowMs) const {
    size_t total = 0;
    size_t lost = 0;
    for (const Outcome& outcome : outcomes_) {
        if (outcome.timeMs >= nowMs - kLossWindowMs) {
            ++total;
            lost += outcome.lost ? 1 : 0;
        }
    }
    return total >= kMinPacketsForLoss ? static_cast<double>(lost) / static_cast<double>(total)
                                       : 0.0;
}

uint32_t BandwidthEstimator::ReceivedKbps() const {
    if (arrivals_.size() < 2) {
        return 0;
    }
    int64_t oldest = std::numeric_limits<int64_t>::max();
    int64_t newest = std::numeric_limits<int64_t>::min();
    uint64_t bytes = 0;
    for (const Arrival& arrival : arrivals_) {
        oldest = std::min(oldest, arrival.arrivalUs);
        newest = std::max(newest, arrival.arrivalUs);
        bytes += arrival.bytes;
    }
    const int64_t span = std::max(newest - oldest, kMinRateSpanUs);
    return static_cast<uint32_t>(bytes * 8 * 1000 / static_cast<uint64_t>(span));
}

void BandwidthEstimator::BackOff(int64_t nowMs, double factor, BandwidthEstimate::Signal why) {
    estimate_.signal = why;
    const int64_t interval = std::max<int64_t>(kMinBackoffIntervalMs, estimate_.rttMs);
    if (lastBackoffMs_ >= 0 && nowMs - lastBackoffMs_ < interval) {
        return;  // the last backoff has not had its effect yet
    }
    lastBackoffMs_ = nowMs;
    if (why == BandwidthEstimate::Signal::DelayBackoff) {
        const double received =
            std::max<double>(estimate_.receivedKbps, kMinDeliveredShare * rateKbps_);
        backoffReceivedKbps_ = received;
        const double target = factor * received;
        rateKbps_ = std::min(rateKbps_, target);
    } else {
        rateKbps_ *= factor;
    }
}

void BandwidthEstimator::Increase(int64_t nowMs, int64_t elapsedMs) {
    (void)nowMs;
    estimate_.signal = BandwidthEstimate::Signal::Increase;
    const double seconds = static_cast<double>(std::min(elapsedMs, kMaxGrowthStepMs)) / 1000;
    const bool near = backoffReceivedKbps_ > 0 && rateKbps_ >= kNearLow * backoffReceivedKbps_ &&
                      rateKbps_ <= kNearHigh * backoffReceivedKbps_;
    double grown;
    if (near) {
        grown =
            rateKbps_ + std::max(kMinNearGrowthKbps, kNearGrowthPerSecond * rateKbps_) * seconds;
    } else {
        grown = rateKbps_ * std::pow(1 + kFastGrowthPerSecond, seconds);
    }
    if (estimate_.receivedKbps > 0) {
        const double cap = kDeliveredHeadroom * estimate_.receivedKbps + kDeliveredHeadroomKbps;
        grown = std::min(grown, std::max(rateKbps_, cap));
    }
    rateKbps_ = grown;
}

const BandwidthEstimate& BandwidthEstimator::Update(int64_t nowMs) {
    if (!feedbackSinceUpdate_) {
        return estimate_;  // nothing new to judge: the estimate stands
    }
    feedbackSinceUpdate_ = false;
    const int64_t elapsedMs = lastUpdateMs_ < 0 ? 0 : std::max<int64_t>(0, nowMs - lastUpdateMs_);
    lastUpdateMs_ = nowMs;

    const bool transportFresh = lastTransportFeedbackMs_ >= 0 &&
                                nowMs - lastTransportFeedbackMs_ < kTransportFeedbackFreshMs;
    const bool reportFresh = reportLossMs_ >= 0 && nowMs - reportLossMs_ < kReportFreshMs;
    const bool newDelay = batchQueueCount_ > 0;
    const double queueMs =
        newDelay ? batchQueueSumMs_ / batchQueueCount_ : (transportFresh ? previousQueueMs_ : 0.0);
    const bool rising = newDelay && queueMs > previousQueueMs_ + kRisingQueueMs;
    const double loss = transportFresh ? LossFraction(nowMs) : (reportFresh ? reportLoss_ : 0.0);
    estimate_.queueDelayMs = queueMs;
    estimate_.lossFraction = loss;
    estimate_.receivedKbps = ReceivedKbps();

    if (newDelay) {
        const bool overused = queueMs > kOveruseQueueMs &&
                              (rising || queueMs > kStrongOveruseQueueMs || overuseReports_ > 0);
        overuseReports_ = overused ? overuseReports_ + 1 : 0;
    }
    if (newDelay && overuseReports_ >= kOveruseReports) {
        BackOff(nowMs, kDelayBackoff, BandwidthEstimate::Signal::DelayBackoff);
    } else if (loss > kHeavyLoss) {
        BackOff(nowMs, 1 - 0.5 * loss, BandwidthEstimate::Signal::LossBackoff);
    } else if (loss > kModerateLoss || queueMs > kEmptyQueueMs) {
        estimate_.signal = BandwidthEstimate::Signal::Hold;
    } else {
        Increase(nowMs, elapsedMs);
    }
    rateKbps_ = std::clamp<double>(rateKbps_, limits_.minKbps, limits_.maxKbps);
    estimate_.kbps = static_cast<uint32_t>(rateKbps_);
    if (newDelay) {
        previousQueueMs_ = queueMs;
        batchQueueSumMs_ = 0;
        batchQueueCount_ = 0;
    }
    return estimate_;
}

}  // namespace sk
