#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "net/BandwidthEstimator.h"

#include "net/Pacer.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstStructure GstStructure;

namespace sk {

// Reads what one player's browser reports about the video it receives and keeps the
// connection's bandwidth estimate: the transport-wide feedback that the RTP session turns into
// "RTPTWCCPackets" events travelling upstream from webrtcbin, and the loss and round trip of
// the receiver reports in the RTP session's statistics. The numbers go to a
// sk::BandwidthEstimator; nothing here decides.
//
// Thread safety: OnUpstreamEvent runs on GStreamer's threads, Poll and estimate on any thread;
// one mutex guards the estimator.
class TransportFeedback {
  public:
    TransportFeedback();

    // True when `structure` (an upstream event's) was transport-wide feedback; it was used.
    bool OnUpstreamEvent(const GstStructure* structure);
    // Reads the newest receiver report of the video sender from webrtcbin's RTP session and
    // updates the estimate. Cheap enough for every 100 ms.
    void Poll(GstElement* webrtc);
    BandwidthEstimate estimate();

    // Packets the feedback has reported so far (for tests and the log).
    uint64_t reportedPackets();

    // Makes `queue` the pacer: the RTP packets that leave it (its thread may sleep) go at
    // kPacingFactor times the estimate, lists of packets one packet at a time, and it holds at
    // most Pacer::kMaxBacklogMs of sending at that rate (beyond that its oldest packets go).
    static void InstallPacer(GstElement* queue, std::shared_ptr<TransportFeedback> feedback);
    // Pacing runs ahead of the estimate so that the encoder's ordinary variation passes
    // unhindered; only a burst far above the path's rate is spread out.
    static constexpr double kPacingFactor = 1.5;

  private:
    uint32_t PacingKbps();
    void Pace(GstElement* queue, uint32_t bytes);

    Pacer pacer_;                     // the pacing pad's streaming thread only
    uint32_t backlogLimitBytes_ = 0;  // the queue's limit; as pacer_

    BandwidthEstimator estimator_;
    uint64_t reportedPackets_ = 0;
    uint64_t lastReportKey_ = 0;  // identifies the last receiver report taken
    // Guards estimator_, reportedPackets_ and lastReportKey_.
    std::mutex mutex_;
};

}  // namespace sk
