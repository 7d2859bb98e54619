#include "net/InputChannel.h"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "log/Log.h"
#include "net/gst/GstHandles.h"

namespace sk {
namespace {

// Unordered, never retransmitted: a late gamepad state is worth less than the next one.
constexpr const char* kInputChannelOptions =
    "application/data-channel,ordered=(boolean)false,max-retransmits=(int)0";

void FreeClosureBox(gpointer box, GClosure*) {
    HandlerGuard::Box<InputChannel>::Free(box);
}

}  // namespace

InputChannel::InputChannel(std::shared_ptr<HandlerGuard> guard, OnMessage onMessage)
    : guard_(std::move(guard)), onMessage_(std::move(onMessage)) {}

void InputChannel::Unref::operator()(GstWebRTCDataChannel* channel) const {
    if (channel != nullptr) {
        g_object_unref(channel);
    }
}

bool InputChannel::Open(GstElement* webrtc) {
    GstWebRTCDataChannel* channel = nullptr;
    const gst::Structure options(gst_structure_from_string(kInputChannelOptions, nullptr));
    g_signal_emit_by_name(webrtc, "create-data-channel", "input", options.get(), &channel);
    if (channel == nullptr) {
        Log(LogLevel::Error, "PeerConnection: cannot create the input channel");
        return false;
    }
    channel_.reset(channel);
    Connect("on-open", G_CALLBACK(OnChannelOpen));
    Connect("on-message-data", G_CALLBACK(OnChannelData));
    Connect("on-message-string", G_CALLBACK(OnChannelText));
    return true;
}

void InputChannel::Close() {
    channel_.reset();
}

void InputChannel::Connect(const char* signal, GCallback handler) {
    g_signal_connect_data(channel_.get(), signal, handler, Box::New(weak_from_this()),
                          FreeClosureBox, GConnectFlags(0));
}

void InputChannel::OnChannelOpen(GstWebRTCDataChannel*, gpointer box) {
    if (auto self = Box::Enter(box)) {
        Log(LogLevel::Info, "PeerConnection: input channel open");
    }
}

void InputChannel::OnChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer box) {
    auto self = Box::Enter(box);
    if (!self || !self->onMessage_) {
        return;
    }
    static const std::uint8_t kEmpty[1] = {0};
    gsize size = 0;
    const void* data = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
    self->onMessage_(data != nullptr ? static_cast<const std::uint8_t*>(data) : kEmpty, size);
}

// Text messages are not input, but GStreamer 1.22 reports an EMPTY binary message (the one a
// browser sends for a zero-length ArrayBuffer) as a text message without text. Such a message
// is passed on as the empty input message it is; real text is ignored.
void InputChannel::OnChannelText(GstWebRTCDataChannel* channel, const gchar* text, gpointer box) {
    if (text == nullptr) {
        OnChannelData(channel, nullptr, box);
    }
}

}  // namespace sk
