/*
 * Turns the browser's feedback about received video into inputs for one BandwidthEstimator.
 * Upstream "RTPTWCCPackets" events give per-packet send and arrival times; Poll reads the RTP
 * session's statistics for the receiver report about the video SSRC. Both paths read GStreamer
 * structures without the lock, then take the mutex only to feed the estimator and call Update, so
 * the estimate moves after every feedback event and every poll.
 */
#include "net/TransportFeedback.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <gst/gst.h>

#include "net/gst/GstHandles.h"

namespace sk {
namespace {

// A feedback event carries at most this many packets (a hostile or broken peer cannot make us
// allocate more).
constexpr guint kMaxPacketsPerEvent = 4096;

// GValueArray is what GStreamer puts in these structures, deprecated in GLib or not.
bool HoldsValueArray(const GValue* value) {
    // The GValueArray type check is deprecated in GLib, so the warning is silenced around it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return value != nullptr && G_VALUE_HOLDS(value, g_value_array_get_type());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Steady clock, so the estimator's times do not jump when the wall clock is set.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The receiver report about our video sender in the session's statistics, if there is one.
struct ReceiverReport {
    // Share of packets lost, from 0 to 255/256.
    double fractionLost = 0;
    // -1 when the report carries no round trip.
    int64_t rttMs = -1;
    uint64_t key = 0;  // changes with every new report
};

// Returns true and fills `report` only for an entry with our SSRC that is internal (our own
// sender) and has a report block; any other entry is skipped.
bool FindReport(const GstStructure* stats, guint videoSsrc, ReceiverReport* report) {
    const GValue* sources = gst_structure_get_value(stats, "source-stats");
    if (!HoldsValueArray(sources)) {
        return false;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GValueArray* array = static_cast<const GValueArray*>(g_value_get_boxed(sources));
    for (guint i = 0; array != nullptr && i < array->n_values; ++i) {
        const GValue* value = g_value_array_get_nth(const_cast<GValueArray*>(array), i);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) {
            continue;
        }
        const GstStructure* source = gst_value_get_structure(value);
        guint ssrc = 0;
        gboolean internal = FALSE;
        gboolean haveReport = FALSE;
        if (!gst_structure_get_uint(source, "ssrc", &ssrc) || ssrc != videoSsrc ||
            !gst_structure_get_boolean(source, "internal", &internal) || !internal ||
            !gst_structure_get_boolean(source, "have-rb", &haveReport) || !haveReport) {
            continue;
        }
        guint fraction = 0;
        // For example, 0x8000 is half a second, so (0x8000 * 1000) >> 16 gives 500 ms; the 64-bit
        // product cannot overflow.
        guint roundTrip = 0;  // NTP short format: seconds in 16.16 fixed point
        guint lastSenderReport = 0;
        guint highestSeq = 0;
        gst_structure_get_uint(source, "rb-fractionlost", &fraction);
        gst_structure_get_uint(source, "rb-round-trip", &roundTrip);
        gst_structure_get_uint(source, "rb-lsr", &lastSenderReport);
        gst_structure_get_uint(source, "rb-exthighestseq", &highestSeq);
        // The report's 8-bit fraction is in 256ths: 64 becomes 0.25.
        report->fractionLost = static_cast<double>(fraction) / 256;
        // A zero LSR means the receiver had no sender report to measure against, so the round trip
        // is unknown.
        report->rttMs = lastSenderReport != 0 ? (int64_t{roundTrip} * 1000) >> 16 : -1;
        // LSR and extended highest sequence change together with each new report, so a repeated
        // poll of the same report gives the same key.
        report->key = (uint64_t{lastSenderReport} << 32) | highestSeq;
        return true;
    }
    return false;
}

}  // namespace

TransportFeedback::TransportFeedback(uint32_t videoSsrc)
    : videoSsrc_(videoSsrc), estimator_(BandwidthEstimator::Limits{}) {}

bool TransportFeedback::OnUpstreamEvent(const GstStructure* structure) {
    // False tells the caller the event is something else and is not consumed here.
    if (structure == nullptr || !gst_structure_has_name(structure, "RTPTWCCPackets")) {
        return false;
    }
    const GValue* list = gst_structure_get_value(structure, "packets");
    if (!HoldsValueArray(list)) {
        // A feedback event without a packet list still counts as handled; the estimator is not
        // touched.
        return true;
    }
    std::vector<PacketFeedback> packets;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GValueArray* array = static_cast<const GValueArray*>(g_value_get_boxed(list));
    // Beyond the cap, the remaining entries are ignored.
    const guint count = array != nullptr ? std::min(array->n_values, kMaxPacketsPerEvent) : 0;
    packets.reserve(count);
    for (guint i = 0; i < count; ++i) {
        const GValue* value = g_value_array_get_nth(const_cast<GValueArray*>(array), i);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) {
            continue;
        }
        const GstStructure* packet = gst_value_get_structure(value);
        guint64 sent = GST_CLOCK_TIME_NONE;
        guint64 arrived = GST_CLOCK_TIME_NONE;
        guint size = 0;
        gboolean lost = FALSE;
        if (!gst_structure_get_uint64(packet, "local-ts", &sent) ||
            !GST_CLOCK_TIME_IS_VALID(sent)) {
            continue;  // a packet we have no send record of (not ours, or forgotten)
        }
        gst_structure_get_uint64(packet, "remote-ts", &arrived);
        gst_structure_get_uint(packet, "size", &size);
        gst_structure_get_boolean(packet, "lost", &lost);

        PacketFeedback feedback;
        // GStreamer clock times are nanoseconds; the estimator takes microseconds.
        feedback.sendUs = static_cast<int64_t>(sent / 1000);
        feedback.arrivalUs =
            lost || !GST_CLOCK_TIME_IS_VALID(arrived) ? -1 : static_cast<int64_t>(arrived / 1000);
        feedback.bytes = size;
        packets.push_back(feedback);
    }
    // The time is read before the lock, so waiting on the mutex does not shift it.
    const int64_t now = NowMs();
    std::lock_guard lock(mutex_);
    estimator_.OnPacketFeedback(now, packets);
    estimator_.Update(now);
    return true;
}

void TransportFeedback::Poll(GstElement* webrtc) {
    ReceiverReport report;
    bool found = false;
    if (webrtc != nullptr) {
        gst::Ref<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
        GstElement* session = nullptr;
        if (rtpbin) {
            // Everything is bundled on the first transport: session 0.
            g_signal_emit_by_name(rtpbin.get(), "get-session", 0u, &session);
        }
        // Releases the session handle the signal returned, whether or not stats were read.
        gst::Ref<GstElement> owned(session);
        if (session != nullptr) {
            GstStructure* stats = nullptr;
            g_object_get(session, "stats", &stats, nullptr);
            gst::Structure ownedStats(stats);
            found = stats != nullptr && FindReport(stats, videoSsrc_, &report);
        }
    }
    const int64_t now = NowMs();
    std::lock_guard lock(mutex_);
    // Only a report not seen before is fed in; Update runs on every poll either way.
    if (found && report.key != lastReportKey_) {
        lastReportKey_ = report.key;
        estimator_.OnReceiverReport(now, report.fractionLost, report.rttMs);
    }
    estimator_.Update(now);
}

BandwidthEstimate TransportFeedback::estimate() {
    std::lock_guard lock(mutex_);
    return estimator_.estimate();
}

}  // namespace sk
