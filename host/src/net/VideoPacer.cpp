#include "net/VideoPacer.h"

#include <chrono>
#include <string>

#include <gst/gst.h>

#include "log/Log.h"
#include "net/RateLimits.h"
#include "net/gst/GstHandles.h"

namespace sk {
namespace {

// Lines about a full backlog are at least this far apart.
constexpr int64_t kOverrunLogIntervalMs = 5000;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using PacerHandle = std::shared_ptr<VideoPacer>;

void FreeHandle(gpointer handle) {
    delete static_cast<PacerHandle*>(handle);
}

void FreeClosureHandle(gpointer handle, GClosure*) {
    FreeHandle(handle);
}

}  // namespace

VideoPacer::VideoPacer()
    : rateKbps_(static_cast<uint32_t>(rate_limits::kStartKbps * rate_limits::kPacingFactor)),
      loggedMs_(-kOverrunLogIntervalMs) {}

void VideoPacer::Pace(GstElement* queue, uint32_t bytes) {
    const uint32_t rate = rateKbps_.load();
    const int64_t wait = pacer_.Admit(NowUs(), bytes, rate);
    if (wait > 0) {
        g_usleep(static_cast<gulong>(wait));
    }
    // The backlog limit follows the rate; a change of less than a tenth is not worth the
    // queue's lock.
    const uint32_t limit = Pacer::BacklogLimitBytes(rate);
    if (limit > backlogLimitBytes_ + backlogLimitBytes_ / 10 ||
        limit < backlogLimitBytes_ - backlogLimitBytes_ / 10) {
        backlogLimitBytes_ = limit;
        g_object_set(queue, "max-size-bytes", limit, nullptr);
    }
}

// One line at most every kOverrunLogIntervalMs, with the count since the start.
void VideoPacer::NoteOverrun() {
    const uint64_t overruns = ++overruns_;
    const int64_t now = g_get_monotonic_time() / 1000;
    int64_t logged = loggedMs_.load();
    if (now - logged < kOverrunLogIntervalMs || !loggedMs_.compare_exchange_strong(logged, now)) {
        return;
    }
    Log(LogLevel::Warn, "PeerConnection: video backlog over " +
                            std::to_string(Pacer::kMaxBacklogMs) + " ms, oldest packets dropped (" +
                            std::to_string(overruns) + " times so far)");
}

void VideoPacer::Install(GstElement* queue, const std::shared_ptr<VideoPacer>& pacer) {
    pacer->backlogLimitBytes_ = Pacer::BacklogLimitBytes(pacer->rate());
    g_object_set(queue, "max-size-buffers", 0u, "max-size-time", guint64{0}, "max-size-bytes",
                 pacer->backlogLimitBytes_, nullptr);
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    const auto probe = [](GstPad* target, GstPadProbeInfo* info, gpointer handle) {
        VideoPacer& self = **static_cast<PacerHandle*>(handle);
        GstElement* queue = GST_PAD_PARENT(target);
        if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            self.Pace(queue,
                      static_cast<uint32_t>(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info))));
            return GST_PAD_PROBE_OK;
        }
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint count = list != nullptr ? gst_buffer_list_length(list) : 0;
        if (count <= 1) {
            self.Pace(queue, count == 1 ? static_cast<uint32_t>(
                                              gst_buffer_get_size(gst_buffer_list_get(list, 0)))
                                        : 0);
            return GST_PAD_PROBE_OK;
        }
        // The payloader hands a whole picture over as one list: send its packets one by one
        // (each comes back through this probe as a single buffer and waits its turn).
        for (guint i = 0; i < count; ++i) {
            if (gst_pad_push(target, gst_buffer_ref(gst_buffer_list_get(list, i))) != GST_FLOW_OK) {
                break;  // flushing or shutting down: the rest goes with the list
            }
        }
        return GST_PAD_PROBE_DROP;
    };
    gst::Ref<GstPad> pad(gst_element_get_static_pad(queue, "src"));
    gst_pad_add_probe(
        pad.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        probe, new PacerHandle(pacer), FreeHandle);
    const auto overrun = [](GstElement*, gpointer handle) {
        (*static_cast<PacerHandle*>(handle))->NoteOverrun();
    };
    g_signal_connect_data(queue, "overrun", G_CALLBACK(+overrun), new PacerHandle(pacer),
                          FreeClosureHandle, GConnectFlags(0));
}

}  // namespace sk
