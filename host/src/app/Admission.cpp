#include "app/Admission.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "log/Log.h"
#include "net/AnswerMedia.h"
#include "net/WebSocketUrl.h"

namespace sk {

namespace {

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Where players open the pages of the signaling server at `signalingUrl`, up to the join path:
// the server's port, and HTTPS unless the host reaches a server elsewhere over plain ws://.
// skylark-signal serves the pages and the WebSocket on one port, with TLS (its own certificate
// unless given one) for every address and plain HTTP as well for this PC's own connections; a
// player's browser needs the HTTPS page. So a host talking plain ws:// to 127.0.0.1 still gives
// players an https:// link.
std::string JoinLinkBase(const std::string& signalingUrl) {
    std::optional<WebSocketUrl> url = WebSocketUrl::Parse(signalingUrl, nullptr);
    if (!url) {
        url = WebSocketUrl::Parse(kDefaultSignalingUrl, nullptr);
    }
    const bool https = url->secure || IsLoopbackHost(url->host);
    return std::string(https ? "https" : "http") + "://<this-pc-LAN-ip>:" + url->port;
}

}  // namespace

// What an answer needs once the person has answered. Answers come from the prompt's worker and
// may come after the session has ended; they reach the signaling client only through this gate,
// which the session shuts before the client goes away.
struct Admission::ApprovalGate {
    std::function<void(const std::string&)> grant;
    std::function<void(const std::string&)> deny;
    bool open = true;
    // Guards open; held while an answer is sent, so that shutting the gate waits for a send
    // in progress and no send starts afterwards.
    std::mutex mutex;

    void Shut() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }

    // Ids with a question at the prompt, from the ask until its answer or withdrawal: no more
    // than the prompt keeps open (and answers on their way).
    std::set<std::string> waiting;
    // Guards waiting; never held together with `mutex`.
    std::mutex waitingMutex;

    // False when the id is already waiting.
    bool StartWaiting(const std::string& clientId) {
        std::lock_guard<std::mutex> lock(waitingMutex);
        return waiting.insert(clientId).second;
    }
    void StopWaiting(const std::string& clientId) {
        std::lock_guard<std::mutex> lock(waitingMutex);
        waiting.erase(clientId);
    }
};

Admission::Admission(Ports ports, bool autoApprove, std::shared_ptr<ApprovalPrompt> prompt,
                     const std::string& signalingUrl)
    : ports_(std::move(ports)),
      autoApprove_(autoApprove),
      joinLinkBase_(JoinLinkBase(signalingUrl)),
      prompt_(std::move(prompt)),
      gate_(std::make_shared<ApprovalGate>()) {
    gate_->grant = ports_.sendGrant;
    gate_->deny = ports_.sendDeny;
}

Admission::~Admission() {
    gate_->Shut();
}

void Admission::OnHostCreated(const std::string& token, const std::string& joinPath) {
    // Longer than any join path or token the server makes; what the server sent is filtered
    // like everything else that came over the network.
    constexpr std::size_t kMaxShown = 256;
    Log(LogLevel::Info, "SESSION READY. Open in the client browser:");
    Log(LogLevel::Info, "  " + joinLinkBase_ + PrintableText(joinPath, kMaxShown));
    Log(LogLevel::Info, "  (token: " + PrintableText(token, kMaxShown) + ")");
}

void Admission::OnClientPending(const std::string& rawDevice, const std::string& rawIp,
                                const std::string& clientId) {
    // What the player's browser sent is shown to the person at the PC: no control characters.
    const std::string device = PrintableText(rawDevice);
    const std::string ip = PrintableText(rawIp);
    RememberDevice(clientId, device);
    if (autoApprove_) {
        Log(LogLevel::Info, "AUTO-APPROVE: " + device + " (" + ip + ")");
        ports_.sendGrant(clientId);
        return;
    }
    if (!prompt_) {
        // Nobody can be asked: the door stays shut.
        Log(LogLevel::Warn, "Aprobación: no hay forma de preguntar — acceso denegado a " + device);
        ports_.sendDeny(clientId);
        return;
    }
    // The server can tell again of a player who is already waiting (its page asked twice): the
    // open question stands for it, without a second prompt, and its one answer goes to that id.
    if (!gate_->StartWaiting(clientId)) {
        return;
    }
    Log(LogLevel::Info,
        "ACCESS REQUEST from " + device + " (" + ip + ") — esperando aprobación del host");
    // The prompt's worker waits for the person; the signaling thread goes on at once.
    const bool queued =
        prompt_->Ask(clientId, device, ip, [gate = gate_, device, clientId](bool approved) {
            gate->StopWaiting(clientId);
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (!gate->open) {
                return;  // the session has ended; nobody is left to tell
            }
            if (approved) {
                Log(LogLevel::Info, "Host GRANTED access to " + device);
                gate->grant(clientId);
            } else {
                Log(LogLevel::Info, "Host DENIED access to " + device);
                gate->deny(clientId);
            }
        });
    if (!queued) {
        gate_->StopWaiting(clientId);
        Log(LogLevel::Warn,
            "Aprobación: demasiadas solicitudes en espera — acceso denegado a " + device);
        ports_.sendDeny(clientId);
    }
}

void Admission::WithdrawQuestion(const std::string& clientId) {
    if (!prompt_) {
        return;
    }
    if (prompt_->Withdraw(clientId)) {
        Log(LogLevel::Info, "Solicitud de acceso de " + ShortId(clientId) + " retirada");
    }
    gate_->StopWaiting(clientId);
}

void Admission::OnClientAssigned(const std::string& clientId, int slot) {
    if (slot < 1) {
        return;  // no seat: the player gets nothing
    }
    // Without the bus driver the player still watches; the results only matter to the hub.
    if (!ports_.hubConnected()) {
        ports_.hubConnect();
    }
    ports_.hubPlug(slot);
    const std::shared_ptr<Peer> existing = FindPeer(clientId);
    if (!existing) {
        Log(LogLevel::Info,
            "Cliente " + ShortId(clientId) + " entra como Mando " + std::to_string(slot));
        CreatePeer(clientId, slot);
        return;
    }
    const int oldSeat = existing->input.seat.exchange(slot);
    if (oldSeat != slot) {
        ports_.hubRelease(oldSeat);
    }
    Log(LogLevel::Info, "Reasignado " + ShortId(clientId) + " -> Mando " + std::to_string(slot));
}

void Admission::OnClientAnswer(const std::string& clientId, bool approved) {
    if (!prompt_) {
        return;  // nobody is asked here (auto-approve, or every player refused already)
    }
    const std::string shortId = ShortId(clientId);
    if (!prompt_->Answer(clientId, approved)) {
        Log(LogLevel::Info, "Respuesta de la página del host para " + shortId +
                                " ignorada: la solicitud ya no está abierta");
        return;
    }
    Log(LogLevel::Info, "La página del host respondió por " + shortId);
}

void Admission::OnKick(const std::string& clientId) {
    Log(LogLevel::Info, "Host expulsó al cliente " + ShortId(clientId));
    WithdrawQuestion(clientId);
    QueueRemoval(clientId);
}

void Admission::OnClientLeft(const std::string& clientId) {
    // A player who leaves while waiting takes the question away with them.
    WithdrawQuestion(clientId);
    TakeDevice(clientId);  // a player who leaves before its seat
    QueueRemoval(clientId);
}

void Admission::OnClientDescription(const std::string& clientId, const std::string& sdp,
                                    const std::string& type) {
    const auto peer = FindPeer(clientId);
    if (!peer) {
        return;
    }
    if (type == "answer") {
        NoteVideoAnswer(*peer, sdp);
    }
    peer->pc->SetRemoteDescription(sdp, type);
}

// Which encoder the player's video comes from: the codec its answer took. A player whose answer
// turned the video down, or took a codec this host does not send, gets no video (but sound and
// input all the same).
void Admission::NoteVideoAnswer(Peer& peer, const std::string& sdp) {
    const std::optional<VideoCodec> codec = AnswerSummary(sdp).video();
    const PeerVideo video = !codec                      ? PeerVideo::None
                            : *codec == VideoCodec::VP8 ? PeerVideo::VP8
                                                        : PeerVideo::H264;
    peer.video = video;
    if (video == PeerVideo::VP8) {
        Log(LogLevel::Info, "Jugador " + ShortId(peer.clientId) + " (" + peer.device +
                                "): vídeo VP8 (su navegador no acepta H.264)");
    }
    if (video == PeerVideo::None && !peer.videoRejected.exchange(true)) {
        Log(LogLevel::Warn, "Jugador " + ShortId(peer.clientId) + " (" + peer.device +
                                "): sin códec de vídeo en común (su respuesta rechaza el vídeo)");
    }
}

void Admission::OnClientCandidate(const std::string& clientId, const std::string& candidate,
                                  const std::string& mid) {
    if (const auto peer = FindPeer(clientId)) {
        peer->pc->AddRemoteCandidate(candidate, mid);
    }
}

void Admission::CreatePeer(const std::string& clientId, int seat) {
    auto peer = std::make_shared<Peer>();
    peer->clientId = clientId;
    peer->input.seat = seat;
    peer->device = TakeDevice(clientId);
    if (peer->device.empty()) {
        peer->device = "?";  // seated without a request we saw (the table was full)
    }
    peer->createdAt = Now();

    PeerEvents events;
    events.onLocalDescription = [this, clientId](const std::string& sdp, const std::string& type) {
        ports_.sendDescription(sdp, type, clientId);
    };
    events.onLocalCandidate = [this, clientId](const std::string& candidate,
                                               const std::string& mid) {
        ports_.sendCandidate(candidate, mid, clientId);
    };
    // Weak, and aliasing the whole Peer: a removed player's late messages are dropped.
    if (ports_.makeInputHandler) {
        events.onInputMessage = ports_.makeInputHandler(
            std::weak_ptr<PeerInput>(std::shared_ptr<PeerInput>(peer, &peer->input)));
    }
    events.onStateChange = [this, clientId](const std::string& state) {
        OnPeerState(clientId, state);
    };
    // Weak: a late request of a removed player goes nowhere.
    events.onKeyframeNeeded = [this, weak = std::weak_ptr<Peer>(peer)] {
        if (const auto asking = weak.lock()) {
            RequestKeyframeFor(*asking);
        }
    };
    // Weak: a removed player's late estimates go nowhere. The connection may be told its pacing
    // rate from inside this callback; estimates come only once the connection is up, which needs
    // the answer, delivered through the peer table after `pc` is set below.
    if (ports_.followLinkEstimates) {
        events.onLinkEstimate = [weak =
                                     std::weak_ptr<Peer>(peer)](const BandwidthEstimate& estimate) {
            if (const auto player = weak.lock()) {
                NetworkDecision decision;
                if (player->DecideNetwork(estimate, &decision) && player->pc) {
                    player->pc->SetPacingRate(decision.pacingKbps);
                }
            }
        };
    }

    // Weak: a late word about a removed player's description changes nothing.
    events.onUnusableDescription = [this, weak = std::weak_ptr<Peer>(peer)] {
        if (const auto failed = weak.lock()) {
            FailPeer(*failed, "su descripción de sesión no se pudo usar");
        }
    };

    peer->pc = ports_.createLink(clientId, std::move(events));
    if (!peer->pc) {
        // Not in the table yet: nothing to remove but the seat.
        Log(LogLevel::Error, "WebRTC[" + ShortId(clientId) + "]: no se pudo crear la conexión");
        ReportFailure(*peer, "la conexión no se pudo iniciar");
        ports_.hubRelease(seat);
        return;
    }
    std::shared_ptr<Peer> replaced;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        auto& slot = peers_[clientId];
        replaced = std::exchange(slot, peer);
        peerCount_ = static_cast<int32_t>(peers_.size());
    }
    if (replaced) {
        replaced->pc->Close();  // a connection nobody could reach any more
    }
}

void Admission::OnPeerState(const std::string& clientId, const std::string& state) {
    Log(LogLevel::Info, "WebRTC[" + ShortId(clientId) + "]: " + state);
    const auto peer = FindPeer(clientId);
    if (state == "connected") {
        if (peer) {
            peer->everConnected = true;
            RequestKeyframeFor(*peer);
        } else {
            ports_.requestKeyframe();
        }
        keyframeBurst_ = 8;
    } else if (state == "failed" && peer) {
        FailPeer(*peer, peer->everConnected ? "conexión perdida (ICE failed)"
                                            : "la conexión no se pudo establecer "
                                              "(ICE failed: ninguna ruta de red)");
    } else if (state == "failed" || state == "closed") {
        QueueRemoval(clientId);
    }
}

void Admission::FailPeer(Peer& peer, const std::string& reason) {
    ReportFailure(peer, reason);
    QueueRemoval(peer.clientId);
}

// A player's own keyframe request goes to the encoder of its codec when the session tells them
// apart, else to every encoder.
void Admission::RequestKeyframeFor(const Peer& peer) {
    const PeerVideo video = peer.video.load();
    if (ports_.requestCodecKeyframe && (video == PeerVideo::H264 || video == PeerVideo::VP8)) {
        ports_.requestCodecKeyframe(video == PeerVideo::VP8 ? VideoCodec::VP8 : VideoCodec::H264);
    } else if (video != PeerVideo::None) {
        ports_.requestKeyframe();
    }
}

void Admission::CheckConnectDeadlines() {
    const auto now = Now();
    for (const auto& peer : SnapshotPeers()) {
        if (peer->everConnected || now - peer->createdAt < kConnectDeadline) {
            continue;
        }
        ReportFailure(*peer, "sin conexión tras " + std::to_string(kConnectDeadline.count()) +
                                 " s" +
                                 (peer->videoRejected ? " (sin códec de vídeo en común)"
                                                      : " (red bloqueada o sin ruta)"));
    }
}

void Admission::ReportFailure(Peer& peer, const std::string& reason) {
    if (peer.failureLogged.exchange(true)) {
        return;
    }
    Log(LogLevel::Warn,
        "Jugador " + ShortId(peer.clientId) + " (" + peer.device + ") falló: " + reason);
}

std::chrono::steady_clock::time_point Admission::Now() const {
    return ports_.now ? ports_.now() : std::chrono::steady_clock::now();
}

void Admission::RememberDevice(const std::string& clientId, const std::string& device) {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    if (devices_.count(clientId) == 0) {
        if (devices_.size() >= kMaxRememberedDevices && !deviceOrder_.empty()) {
            devices_.erase(deviceOrder_.front());
            deviceOrder_.erase(deviceOrder_.begin());
        }
        deviceOrder_.push_back(clientId);
    }
    devices_[clientId] = device;
}

std::string Admission::TakeDevice(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    const auto it = devices_.find(clientId);
    if (it == devices_.end()) {
        return {};
    }
    std::string device = std::move(it->second);
    devices_.erase(it);
    deviceOrder_.erase(std::find(deviceOrder_.begin(), deviceOrder_.end(), clientId));
    return device;
}

std::shared_ptr<Peer> Admission::FindPeer(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(peersMutex_);
    const auto it = peers_.find(clientId);
    return it == peers_.end() ? nullptr : it->second;
}

void Admission::QueueRemoval(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(removalsMutex_);
    removals_.push_back(clientId);
}

void Admission::RemoveQueued() {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(removalsMutex_);
        ids.swap(removals_);
    }
    for (const std::string& id : ids) {
        RemovePeer(id);
    }
}

void Admission::RemovePeer(const std::string& clientId) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        const auto it = peers_.find(clientId);
        if (it == peers_.end()) {
            return;
        }
        peer = it->second;
        peers_.erase(it);
        peerCount_ = static_cast<int32_t>(peers_.size());
    }
    if (!peer->everConnected) {
        ReportFailure(*peer, "se fue antes de conectar");
    }
    const int seat = peer->input.seat.load();
    ports_.hubRelease(seat);
    peer->pc->Close();
    Log(LogLevel::Info, "Peer " + ShortId(clientId) + " desconectado (Mando " +
                            std::to_string(seat) + " liberado)");
}

std::vector<std::shared_ptr<Peer>> Admission::SnapshotPeers() {
    std::lock_guard<std::mutex> lock(peersMutex_);
    std::vector<std::shared_ptr<Peer>> snapshot;
    snapshot.reserve(peers_.size());
    for (const auto& entry : peers_) {
        snapshot.push_back(entry.second);
    }
    return snapshot;
}

bool Admission::TakeBurstKeyframe() {
    int32_t owed = keyframeBurst_.load();
    while (owed >= 1) {
        if (keyframeBurst_.compare_exchange_weak(owed, owed - 1)) {
            return true;
        }
    }
    return false;
}

void Admission::CloseAll() {
    std::map<std::string, std::shared_ptr<Peer>> closing;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        closing.swap(peers_);
        peerCount_ = 0;
    }
    // Closed outside the lock: a connection's teardown may call back into the table.
    for (const auto& entry : closing) {
        entry.second->pc->Close();
    }
    gate_->Shut();
}

}  // namespace sk
