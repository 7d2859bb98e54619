/*
 * Attaches a pad probe that writes the playout-delay header extension, with both limits zero, into
 * each RTP packet passing the pad, whether it travels alone or inside a buffer list. Buffers that
 * do not map as RTP are left alone, and so are packets already carrying an extension under
 * PlayoutDelay::kId.
 */
#include "net/PlayoutDelay.h"

#include <array>
#include <cstdint>

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

namespace sk {
namespace {

// Least and most delay both zero.
constexpr std::array<std::uint8_t, PlayoutDelay::kBytes> kZeroDelay{0, 0, 0};

// Adds the extension to one packet, unless it already carries it (a retransmission).
void WriteZeroDelay(GstBuffer* packet) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp)) {
        return;  // not RTP: left as it is
    }
    gpointer present = nullptr;
    guint size = 0;
    if (!gst_rtp_buffer_get_extension_onebyte_header(&rtp, PlayoutDelay::kId, 0, &present, &size)) {
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, PlayoutDelay::kId, kZeroDelay.data(),
                                                    kZeroDelay.size());
    }
    gst_rtp_buffer_unmap(&rtp);
}

GstPadProbeReturn OnPackets(GstPad*, GstPadProbeInfo* info, gpointer) {
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        // A buffer held elsewhere too may come back as a new writable copy, so the probe's data is
        // pointed at it; otherwise the extension would be written into a buffer that is not the
        // one sent on, or into one still shared.
        GstBuffer* packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = packet;
        WriteZeroDelay(packet);
        return GST_PAD_PROBE_OK;
    }
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
        WriteZeroDelay(gst_buffer_list_get_writable(list, i));
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

void PlayoutDelay::InstallZeroDelay(GstPad* pad) {
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        OnPackets, nullptr, nullptr);
}

}  // namespace sk
