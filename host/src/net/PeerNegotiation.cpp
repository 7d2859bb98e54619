/*
 * Drives the SDP exchange on a webrtcbin element, with the host always making the offer.
 * RequestOffer asks for an offer. OnOfferCreated takes it out of the reply, and OnOffer records
 * each m-line's mid, sets the offer as the local description and hands its text to
 * onLocalDescription. SetRemoteDescription checks and repairs the browser's answer before setting
 * it. Candidates in both directions are translated through mids_, which maps a media id to its
 * m-line index. Each asynchronous handler gets a new Box holding a weak pointer and enters it
 * first, returning at once when that yields nothing.
 */
#include "net/PeerNegotiation.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "log/Log.h"
#include "log/PrintableText.h"
#include "net/AnswerMedia.h"
#include "net/gst/GstHandles.h"

namespace sk {
namespace {

// How much of an error text that quotes what the browser sent goes into the log.
constexpr std::size_t kMaxLoggedPeerText = 200;  // characters

using SdpMessage = gst::Handle<GstSDPMessage, gst_sdp_message_free>;
using SessionDescription =
    gst::Handle<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

// Waits for the promise and returns an empty string on success. It returns "interrupted" when the
// promise ended without a reply, and the error's message when the reply carries an "error" field.
std::string PromiseError(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        return "interrupted";
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply == nullptr || !gst_structure_has_field(reply, "error")) {
        return {};
    }
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    gst::Error owned(error);
    return owned ? owned->message : "unknown error";
}

// Destroy notify for the on-ice-candidate connection: GLib calls it when the handler is
// disconnected or the element is finalised, freeing the Box created in Connect.
void FreeClosureBox(gpointer box, GClosure*) {
    HandlerGuard::Box<PeerNegotiation>::Free(box);
}

}  // namespace

PeerNegotiation::PeerNegotiation(std::shared_ptr<HandlerGuard> guard, GstElement* webrtc,
                                 const PeerCallbacks& callbacks)
    : guard_(std::move(guard)), webrtc_(webrtc), callbacks_(callbacks) {}

void PeerNegotiation::Connect() {
    g_signal_connect_data(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidate),
                          Box::New(weak_from_this()), FreeClosureBox, GConnectFlags(0));
}

// The change function runs once webrtcbin has answered create-offer; the promise calls Box::Free
// on its Box when the promise itself is released.
void PeerNegotiation::RequestOffer() {
    const gst::Promise promise(
        gst_promise_new_with_change_func(OnOfferCreated, Box::New(weak_from_this()), Box::Free));
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise.get());
}

void PeerNegotiation::OnOfferCreated(GstPromise* promise, gpointer box) {
    auto self = Box::Enter(box);
    if (!self) {
        return;
    }
    GstWebRTCSessionDescription* offer = nullptr;
    // For a boxed type, gst_structure_get hands back a copy, which the owned handle below frees
    // when the handler returns.
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        if (const GstStructure* reply = gst_promise_get_reply(promise)) {
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
    }
    const SessionDescription owned(offer);
    if (offer == nullptr) {
        Log(LogLevel::Error, "PeerConnection: cannot make the offer: " + PromiseError(promise));
        return;
    }
    self->OnOffer(offer);
}

// Runs on webrtcbin's operation thread: setting the local description is queued behind this
// handler, so the description reaches onLocalDescription before gathering yields candidates.
void PeerNegotiation::OnOffer(GstWebRTCSessionDescription* offer) {
    {
        std::lock_guard lock(midsMutex_);
        // Clearing first means a renegotiated offer replaces the old mapping instead of adding to
        // it; index i in mids_ is m-line i.
        mids_.clear();
        for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
            const char* mid =
                gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer->sdp, i), "mid");
            // An m-line without a mid keeps its slot as an empty string, so the indices after it
            // stay aligned.
            mids_.emplace_back(mid != nullptr ? mid : "");
        }
    }
    const gst::Promise promise(
        gst_promise_new_with_change_func(OnDescriptionSet, Box::New(weak_from_this()), Box::Free));
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise.get());
    const gst::Text text(gst_sdp_message_as_text(offer->sdp));
    if (callbacks_.onLocalDescription) {
        callbacks_.onLocalDescription(text.get(), gst_webrtc_sdp_type_to_string(offer->type));
    }
}

void PeerNegotiation::OnDescriptionSet(GstPromise* promise, gpointer box) {
    auto self = Box::Enter(box);
    if (!self) {
        return;
    }
    // Errors are only logged; no callback hears of them and the connection goes on.
    if (const std::string error = PromiseError(promise); !error.empty()) {
        Log(LogLevel::Error, "PeerConnection: local description rejected: " + error);
    }
}

void PeerNegotiation::OnRemoteDescriptionSet(GstPromise* promise, gpointer box) {
    auto self = Box::Enter(box);
    if (!self) {
        return;
    }
    if (const std::string error = PromiseError(promise); !error.empty()) {
        // The library's text may quote the browser's SDP.
        Log(LogLevel::Error, "PeerConnection: remote description rejected: " +
                                 PrintableText(error, kMaxLoggedPeerText));
    }
}

void PeerNegotiation::OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer box) {
    auto self = Box::Enter(box);
    if (!self || candidate == nullptr || candidate[0] == '\0') {
        return;
    }
    if (self->callbacks_.onLocalCandidate) {
        // The m-line index that webrtcbin reports is turned back into the mid recorded from the
        // offer; an index past the list gives an empty mid.
        self->callbacks_.onLocalCandidate(candidate, self->MidOf(mline));
    }
}

// For mids {"0","1","2"}: "1" gives 1, "" gives 0 and "7" gives -1. Before any offer has been
// recorded, every mid gives -1.
int PeerNegotiation::MlineOf(const std::string& mid) {
    std::lock_guard lock(midsMutex_);
    for (size_t i = 0; i < mids_.size(); ++i) {
        if (mids_[i] == mid) {
            return static_cast<int>(i);
        }
    }
    // Everything is bundled on the first m-line; a candidate without a media id goes there.
    return mid.empty() && !mids_.empty() ? 0 : -1;
}

std::string PeerNegotiation::MidOf(guint mline) {
    std::lock_guard lock(midsMutex_);
    return mline < mids_.size() ? mids_[mline] : std::string();
}

bool PeerNegotiation::SetRemoteDescription(const std::string& sdp, const std::string& type) {
    // Any type other than these four is refused with a log line before any parsing.
    GstWebRTCSDPType sdpType;
    if (type == "answer") {
        sdpType = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else if (type == "pranswer") {
        sdpType = GST_WEBRTC_SDP_TYPE_PRANSWER;
    } else if (type == "offer") {
        sdpType = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (type == "rollback") {
        sdpType = GST_WEBRTC_SDP_TYPE_ROLLBACK;
    } else {
        Log(LogLevel::Error,
            "PeerConnection: unknown description type '" + PrintableText(type) + "'");
        return false;
    }
    const bool answer =
        sdpType == GST_WEBRTC_SDP_TYPE_ANSWER || sdpType == GST_WEBRTC_SDP_TYPE_PRANSWER;
    // A section the player turned down must still name the transport, or the engine refuses
    // the whole answer (and with it sound and input).
    const std::string usable = answer ? RepairRejectedSections(sdp) : sdp;
    GstSDPMessage* parsed = nullptr;
    // The parse runs on the repaired text. An SDP that parses but has no media sections is refused
    // as well.
    gst_sdp_message_new(&parsed);
    SdpMessage message(parsed);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(usable.data()),
                                     static_cast<guint>(usable.size()),
                                     message.get()) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message.get()) == 0) {
        Log(LogLevel::Error, "PeerConnection: remote description is not usable SDP");
        return false;
    }
    // Entering the guard first keeps webrtc_ from being signalled once teardown has begun.
    HandlerGuard::Entry<PeerNegotiation> self(shared_from_this());
    if (!self) {
        return true;  // closing: nothing to do
    }
    if (answer) {
        // The summary is taken from the unrepaired text, so the codec logged is the one the
        // browser itself sent.
        NoteVideoAnswer(sdp);
    }
    // The description takes the message over.
    const SessionDescription description(
        gst_webrtc_session_description_new(sdpType, message.release()));
    const gst::Promise promise(gst_promise_new_with_change_func(
        OnRemoteDescriptionSet, Box::New(weak_from_this()), Box::Free));
    // webrtcbin applies the description asynchronously, so a rejection at this stage only appears
    // later in OnRemoteDescriptionSet's log line; the return value stays true.
    g_signal_emit_by_name(webrtc_, "set-remote-description", description.get(), promise.get());
    return true;
}

void PeerNegotiation::NoteVideoAnswer(const std::string& sdp) {
    const AnswerSummary summary(sdp);
    const std::optional<VideoCodec> taken = summary.video();
    // takenVideo_ holds the VideoCodec as an int, and -1 when the answer takes no video codec.
    takenVideo_ = taken ? static_cast<int>(*taken) : -1;
    const std::string codec = summary.AcceptedCodec("video").value_or(std::string());
    if (!codec.empty()) {
        Log(LogLevel::Info,
            "PeerConnection: the player takes " + PrintableText(codec, 16) + " video");
    } else {
        Log(LogLevel::Warn, "PeerConnection: the player takes no video; audio and input go on");
    }
}

bool PeerNegotiation::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
    // An empty line is the browser's end-of-candidates: webrtcbin passes it on to the agent,
    // which then declares a connection that cannot come failed instead of waiting for more.
    const int mline = MlineOf(mid);
    if (mline < 0) {
        Log(LogLevel::Warn,
            "PeerConnection: candidate for unknown media '" + PrintableText(mid) + "' ignored");
        return false;
    }
    // During teardown, a candidate with a known mid is dropped but still reported as accepted.
    HandlerGuard::Entry<PeerNegotiation> self(shared_from_this());
    if (self) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline),
                              candidate.c_str());
    }
    return true;
}

}  // namespace sk
