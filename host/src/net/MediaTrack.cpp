/*
 * Stamps each outgoing payload with a presentation time and pushes it into the track's appsrc.
 * Send drops the payload until the session reports its media open, or while the source has no
 * clock yet. BufferTime turns the pipeline's running time and the caller's RTP timestamp into that
 * time under timingMutex_. failing_ makes each run of push errors log only once.
 */
#include "net/MediaTrack.h"

#include <string>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "log/Log.h"
#include "net/PeerSession.h"
#include "net/gst/GstHandles.h"

namespace sk {

void MediaTrack::Unref::operator()(GstElement* element) const {
    if (element != nullptr) {
        gst_object_unref(element);
    }
}

MediaTrack::MediaTrack(std::shared_ptr<PeerSession> session, GstElement* source, int clockRate,
                       const char* kind)
    : session_(std::move(session)),
      source_(GST_ELEMENT(gst_object_ref(source))),
      kind_(kind),
      trackClock_(clockRate) {}

void MediaTrack::Send(const std::uint8_t* data, std::size_t size, std::uint32_t rtpTimestamp) {
    if (!session_->MediaOpen()) {
        return;
    }
    const GstClockTime time = BufferTime(rtpTimestamp);
    if (!GST_CLOCK_TIME_IS_VALID(time)) {
        return;
    }
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    GST_BUFFER_PTS(buffer) = time;
    const GstFlowReturn result = gst_app_src_push_buffer(GST_APP_SRC(source_.get()), buffer);
    if (result == GST_FLOW_OK) {
        // Any success ends the run, so the next failure logs again. exchange returns the previous
        // value, so when several threads fail at once only the one that flips it from false writes
        // the line.
        failing_ = false;
    } else if (!failing_.exchange(true) && !session_->IsShut()) {
        // One line per run of failures: a broken pipeline must not flood the console.
        Log(LogLevel::Error,
            std::string("PeerConnection: ") + kind_ + " send failed: " + gst_flow_get_name(result));
    }
}

std::uint64_t MediaTrack::BufferTime(std::uint32_t rtpTimestamp) {
    const gst::Ref<GstClock> clock(gst_element_get_clock(source_.get()));
    if (!clock) {
        return GST_CLOCK_TIME_NONE;
    }
    const GstClockTime now = gst_clock_get_time(clock.get());
    const GstClockTime base = gst_element_get_base_time(source_.get());
    std::lock_guard lock(timingMutex_);
    // GstClockTime is unsigned, so a clock that still reads before the base time gives a running
    // time of 0 instead of wrapping to a huge value.
    return trackClock_.BufferTime(rtpTimestamp, now > base ? now - base : 0);
}

}  // namespace sk
