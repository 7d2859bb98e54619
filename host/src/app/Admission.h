#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ApprovalPrompt.h"
#include "app/CommandLine.h"
#include "app/Peer.h"

namespace sk {

// Players coming and going: admission (auto-approve or the approval prompt), seating on
// controller seats, the peer table with its Peers, removal, and each connection's state.
// The serve session owns one and wires its handlers to the signaling client; everything it
// does to the outside goes through Ports.
//
// Threads: the On* signaling handlers run on the signaling thread, the peer events on WebRTC
// threads, answers to approvals on the prompt's worker thread, RemoveQueued on the main thread;
// SnapshotPeers and peerCount are read by the capture and audio threads. The peer table and
// the removal queue each have a mutex; neither is held while anything outside is called.
class Admission {
  public:
    struct Ports {
        std::function<void(const std::string& clientId)> sendGrant;
        std::function<void(const std::string& clientId)> sendDeny;
        std::function<void(const std::string& sdp, const std::string& type,
                           const std::string& clientId)>
            sendDescription;
        std::function<void(const std::string& candidate, const std::string& mid,
                           const std::string& clientId)>
            sendCandidate;
        // The controller hub: connected to the bus?, connect, make sure seats 1..seat have a
        // controller, put a seat's controller back to neutral.
        std::function<bool()> hubConnected;
        std::function<bool()> hubConnect;
        std::function<bool(int seat)> hubPlug;
        std::function<void(int seat)> hubRelease;
        // Makes and starts the player's connection with the relay list and these events.
        std::function<std::shared_ptr<IPeerLink>(const std::string& clientId, PeerEvents events)>
            createLink;
        // The input handler of one player, watching the player's input record weakly (messages
        // of a removed player are dropped).
        std::function<std::function<void(const uint8_t*, size_t)>(std::weak_ptr<PeerInput>)>
            makeInputHandler;
        // A keyframe from every encoder, and (optional) from the encoder of one codec: a
        // player's own requests go there when set.
        std::function<void()> requestKeyframe;
        std::function<void(VideoCodec codec)> requestCodecKeyframe;
        // Each player's network controller decides its pacing and its say on the encoder
        // (false: serve mode without adaptation, where no decision is applied).
        bool followLinkEstimates = true;
        // The clock of the connection deadline (std::chrono::steady_clock when empty).
        std::function<std::chrono::steady_clock::time_point()> now;
    };

    // A player whose connection is not up this long after it was started is reported as
    // failed (once); the player's page gives up after the same time.
    static constexpr std::chrono::seconds kConnectDeadline{15};
    // Device names kept for players between "client:pending" and their seat (or their leaving);
    // beyond this many the oldest is forgotten, so a flood of joins cannot grow the table.
    static constexpr size_t kMaxRememberedDevices = 64;

    // With autoApprove every pending player is granted; otherwise each is put to `prompt`, and
    // without a prompt every pending player is refused. `signalingUrl` is the server the host
    // registers with: the join link logged when the session is ready points at its pages.
    Admission(Ports ports, bool autoApprove, std::shared_ptr<ApprovalPrompt> prompt,
              const std::string& signalingUrl = kDefaultSignalingUrl);
    // Shuts the approval gate: answers given later are dropped, not sent.
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // Signaling handlers.
    void OnHostCreated(const std::string& token, const std::string& joinPath);
    void OnClientPending(const std::string& device, const std::string& ip,
                         const std::string& clientId);
    void OnClientAssigned(const std::string& clientId, int slot);
    void OnKick(const std::string& clientId);
    // An answer from a host page (relayed by the server, which accepts it only from an
    // authenticated page of this session): settles the open question as if the person had
    // answered the prompt, which closes at once. Nothing happens when no question is open.
    void OnClientAnswer(const std::string& clientId, bool approved);
    void OnClientLeft(const std::string& clientId);
    void OnClientDescription(const std::string& clientId, const std::string& sdp,
                             const std::string& type);
    void OnClientCandidate(const std::string& clientId, const std::string& candidate,
                           const std::string& mid);

    // Removal is asked for from any thread and carried out by RemoveQueued on the main thread.
    void QueueRemoval(const std::string& clientId);
    void RemoveQueued();
    void RemovePeer(const std::string& clientId);

    // Every Peer, in client-id order, for senders that must not hold the table lock.
    std::vector<std::shared_ptr<Peer>> SnapshotPeers();
    int peerCount() const { return peerCount_.load(); }

    // Logs one line for each player whose connection missed kConnectDeadline (main thread,
    // from the serve loop).
    void CheckConnectDeadlines();

    // Keyframes still owed after a connection came up; the serve loop takes one every 200 ms.
    bool TakeBurstKeyframe();

    // Shutdown: closes every connection and empties the table, then shuts the approval gate.
    void CloseAll();

  private:
    struct ApprovalGate;
    void CreatePeer(const std::string& clientId, int seat);
    void WithdrawQuestion(const std::string& clientId);
    void OnPeerState(const std::string& clientId, const std::string& state);
    void NoteVideoAnswer(Peer& peer, const std::string& sdp);
    void RequestKeyframeFor(const Peer& peer);
    std::shared_ptr<Peer> FindPeer(const std::string& clientId);
    std::chrono::steady_clock::time_point Now() const;
    void RememberDevice(const std::string& clientId, const std::string& device);
    std::string TakeDevice(const std::string& clientId);
    // The one line that says which player failed and why (once per player).
    static void ReportFailure(Peer& peer, const std::string& reason);
    // A player whose connection cannot go on: that line, then its removal.
    void FailPeer(Peer& peer, const std::string& reason);

    Ports ports_;
    const bool autoApprove_;
    const std::string joinLinkBase_;  // "https://<this-pc-LAN-ip>:8080", from the signaling URL
    std::shared_ptr<ApprovalPrompt> prompt_;
    std::shared_ptr<ApprovalGate> gate_;

    std::map<std::string, std::shared_ptr<Peer>> peers_;
    // Guards peers_.
    std::mutex peersMutex_;
    std::atomic<int32_t> peerCount_{0};

    std::vector<std::string> removals_;
    // Guards removals_.
    std::mutex removalsMutex_;

    std::atomic<int32_t> keyframeBurst_{0};

    // Client id -> filtered device name, from "client:pending" until the player is seated or
    // leaves; at most kMaxRememberedDevices entries.
    std::map<std::string, std::string> devices_;
    std::vector<std::string> deviceOrder_;  // oldest first
    // Guards devices_ and deviceOrder_.
    std::mutex devicesMutex_;
};

}  // namespace sk
