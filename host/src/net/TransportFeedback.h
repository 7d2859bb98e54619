#pragma once

#include <cstdint>
#include <mutex>

#include "net/BandwidthEstimator.h"

typedef struct _GstElement GstElement;
typedef struct _GstStructure GstStructure;

namespace sk {

// Reads what one player's browser reports about the video it receives and keeps the
// connection's bandwidth estimate: the transport-wide feedback that the RTP session turns into
// "RTPTWCCPackets" events travelling upstream from webrtcbin, and the loss and round trip of
// the receiver reports in the RTP session's statistics. The numbers go to a
// sk::BandwidthEstimator (bounded by net/RateLimits.h); nothing here decides, not even the
// pacing rate.
//
// Thread safety: OnUpstreamEvent runs on GStreamer's threads, Poll and estimate on any thread;
// one mutex guards the estimator.
class TransportFeedback {
  public:
    // `videoSsrc`: the video sender whose receiver reports count.
    explicit TransportFeedback(uint32_t videoSsrc);

    // True when `structure` (an upstream event's) was transport-wide feedback; it was used and
    // the estimate updated.
    bool OnUpstreamEvent(const GstStructure* structure);
    // Reads the newest receiver report of the video sender from webrtcbin's RTP session and
    // updates the estimate. Cheap enough for every 100 ms.
    void Poll(GstElement* webrtc);
    BandwidthEstimate estimate();

  private:
    const uint32_t videoSsrc_;
    BandwidthEstimator estimator_;
    uint64_t lastReportKey_ = 0;  // identifies the last receiver report taken
    // Guards estimator_ and lastReportKey_.
    std::mutex mutex_;
};

}  // namespace sk
