// Admission, seats, Peers and their removal, against recording fakes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ServeFakes.h"
#include "app/Admission.h"
#include "net/AnswerMedia.h"
#include "support/CapturedOutput.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using sk::test::CapturedOutput;
using sk::test::FakeSessionWorld;
using sk::test::ScriptedApproval;

// Substring test behind every log assertion below; an empty part would always match, so each
// expected string must be non-empty to check anything.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Tests that read the log hold a CapturedOutput for as long as they need it: a failed ASSERT
// ends the capture with the test, and its message still reaches the test's output.
class AdmissionTest : public ::testing::Test {
  protected:
    // Each call builds a fresh Admission over the shared fake world's ports and the scripted
    // prompt. With autoApprove true, pending players are granted at once; with false, they go
    // through approval_'s queue. The world and its recorder live as long as the test, so events
    // from every Admission made in it land in one list.
    std::unique_ptr<sk::Admission> Make(bool autoApprove) {
        return std::make_unique<sk::Admission>(world_.Ports(), autoApprove, approval_.prompt);
    }
    // Everything the fakes recorded so far, in order; tests call world_.recorder.Clear() to start
    // a fresh window before the calls they check.
    std::vector<std::string> Events() { return world_.recorder.events(); }

    FakeSessionWorld world_;
    ScriptedApproval approval_;
    // Binds to the person inside approval_, which is declared just above and so is already built,
    // since members initialize in declaration order.
    sk::test::ScriptedPresenter& person_ = *approval_.person;
};

// With the default signaling URL the join link comes out as https on port 8080, and the path and
// the token are each echoed on their own line.
TEST_F(AdmissionTest, BannerTellsWhereToJoin) {
    auto admission = Make(true);
    CapturedOutput output;
    admission->OnHostCreated("tok123", "/join/abc");
    const std::string out = output.out();
    EXPECT_TRUE(Contains(out, "][INFO ] SESSION READY. Open in the client browser:\n"));
    EXPECT_TRUE(Contains(out, "][INFO ]   https://<this-pc-LAN-ip>:8080/join/abc\n"));
    EXPECT_TRUE(Contains(out, "][INFO ]   (token: tok123)\n"));
}

// The link points at the pages of the server the host registers with. skylark-signal serves
// HTTPS on its one port (plain HTTP only for this PC's own connections), so a host on the same
// PC talking plain ws:// to loopback still gives players an https:// link.
TEST_F(AdmissionTest, BannerLinkTakesTheSignalingServersSchemeAndPort) {
    // Each case pairs a signaling URL with the exact join-link line the banner must print for it.
    struct Case {
        const char* signalingUrl;
        const char* line;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8080/ws", "  https://<this-pc-LAN-ip>:8080/join/abc\n"},
        {"ws://127.0.0.1:9443/ws", "  https://<this-pc-LAN-ip>:9443/join/abc\n"},
        {"ws://localhost:8081/ws", "  https://<this-pc-LAN-ip>:8081/join/abc\n"},
        {"ws://[::1]:8082/ws", "  https://<this-pc-LAN-ip>:8082/join/abc\n"},
        {"ws://127.0.0.1/ws", "  https://<this-pc-LAN-ip>:80/join/abc\n"},
        {"wss://play.example.com/ws", "  https://<this-pc-LAN-ip>:443/join/abc\n"},
        {"wss://192.168.1.20:8443/ws", "  https://<this-pc-LAN-ip>:8443/join/abc\n"},
        {"ws://192.168.1.20:8080/ws", "  http://<this-pc-LAN-ip>:8080/join/abc\n"},
        {"ws://signal.example.com/ws", "  http://<this-pc-LAN-ip>:80/join/abc\n"},
    };
    for (const Case& c : cases) {
        // The fourth constructor argument is the signaling URL; a new Admission per case keeps one
        // case's banner from leaking into the next.
        sk::Admission admission(world_.Ports(), true, nullptr, c.signalingUrl);
        CapturedOutput output;
        admission.OnHostCreated("tok123", "/join/abc");
        // Matching with the log tag in front proves the link is a line of its own in the banner.
        EXPECT_TRUE(Contains(output.out(), std::string("][INFO ] ") + c.line))
            << c.signalingUrl << " gave:\n"
            << output.out();
    }
}

TEST_F(AdmissionTest, AutoApproveGrantsAtOnceWithoutAsking) {
    auto admission = Make(true);
    CapturedOutput output;
    // Auto-approve logs the request and grants at once; the presenter is never consulted.
    admission->OnClientPending("Pixel 7", "192.168.1.9", "client-1");
    EXPECT_TRUE(Contains(output.out(), "][INFO ] AUTO-APPROVE: Pixel 7 (192.168.1.9)\n"));
    EXPECT_EQ(Events(), std::vector<std::string>{"grant client-1"});
    EXPECT_TRUE(person_.asked().empty());
}

TEST_F(AdmissionTest, WaitingPlayersAreAskedOneAtATimeInOrder) {
    auto admission = Make(false);
    CapturedOutput output;
    admission->OnClientPending("Phone A", "10.0.0.1", "aaaaaaaa");
    admission->OnClientPending("Phone B", "10.0.0.2", "bbbbbbbb");
    ASSERT_TRUE(person_.WaitForQuestions(1));
    // open() counts the questions the prompt holds, shown or waiting: two here, though only one
    // has been asked.
    EXPECT_EQ(approval_.prompt->open(), 2u);  // B waits behind A, not on screen beside it
    EXPECT_EQ(person_.asked(), std::vector<std::string>{"Phone A (10.0.0.1)"});
    // Only after A is answered (a deny) does B's question reach the screen.
    person_.Answer("Phone A", false);
    ASSERT_TRUE(person_.WaitForQuestions(2));
    EXPECT_EQ(person_.asked().at(1), "Phone B (10.0.0.2)");
    person_.Answer("Phone B", true);
    // Answers are delivered asynchronously, so wait for the last one before reading the whole
    // event list.
    ASSERT_TRUE(world_.recorder.WaitFor("grant bbbbbbbb"));
    EXPECT_EQ(Events(), (std::vector<std::string>{"deny aaaaaaaa", "grant bbbbbbbb"}));
    const std::string out = output.out();
    EXPECT_TRUE(
        Contains(out, "ACCESS REQUEST from Phone A (10.0.0.1) — esperando aprobación del host\n"));
    EXPECT_TRUE(Contains(out, "Host GRANTED access to Phone B\n"));
}

TEST_F(AdmissionTest, APlayerWhoLeavesOrIsKickedWhileWaitingTakesTheQuestionAway) {
    auto admission = Make(false);
    CapturedOutput output;
    admission->OnClientPending("Shown", "10.0.0.1", "shown-1");
    admission->OnClientPending("Queued", "10.0.0.2", "queued-2");
    admission->OnClientPending("Kicked", "10.0.0.3", "kicked-3");
    admission->OnClientPending("Stays", "10.0.0.4", "stays-4");
    ASSERT_TRUE(person_.WaitForQuestions(1));
    // Withdrawing a question that was never shown leaves no trace in the prompt; the person never
    // sees it.
    admission->OnClientLeft("queued-2");  // never shown
    admission->OnKick("kicked-3");        // never shown
    // The question on screen is interrupted instead, and the next one still waiting (Stays) is
    // shown after it.
    admission->OnClientLeft("shown-1");   // on screen: taken off at once
    ASSERT_TRUE(person_.WaitForInterrupted(1));
    ASSERT_TRUE(person_.WaitForQuestions(2));
    EXPECT_EQ(person_.asked(), (std::vector<std::string>{"Shown (10.0.0.1)", "Stays (10.0.0.4)"}));
    person_.Answer("Stays", true);
    ASSERT_TRUE(world_.recorder.WaitFor("grant stays-4"));
    // The one who left got no answer at all, and a late answer for it goes nowhere.
    EXPECT_FALSE(approval_.prompt->Answer("shown-1", true));
    EXPECT_EQ(Events(), std::vector<std::string>{"grant stays-4"});
    EXPECT_EQ(approval_.prompt->open(), 0u);
    // Log lines carry only the first six characters of a player's id: "shown-1" appears as
    // "shown-".
    EXPECT_TRUE(Contains(output.out(), "Solicitud de acceso de shown- retirada\n"));
}

// The server may tell twice of one waiting player (its page asked again): one question, one
// prompt, and its one answer goes to that player; no refusal for a queue it is already in.
TEST_F(AdmissionTest, ARepeatedRequestOfAWaitingPlayerIsTheSameQuestion) {
    auto admission = Make(false);
    CapturedOutput output;
    admission->OnClientPending("Phone A", "10.0.0.1", "aaaaaaaa");
    admission->OnClientPending("Phone B", "10.0.0.2", "bbbbbbbb");
    ASSERT_TRUE(person_.WaitForQuestions(1));
    // Repeats of a request already on screen or already queued add neither a question nor an
    // event.
    admission->OnClientPending("Phone A", "10.0.0.1", "aaaaaaaa");  // on screen
    admission->OnClientPending("Phone B", "10.0.0.2", "bbbbbbbb");  // queued
    EXPECT_EQ(approval_.prompt->open(), 2u);
    EXPECT_TRUE(Events().empty());
    person_.Answer("Phone A", true);
    ASSERT_TRUE(person_.WaitForQuestions(2));
    person_.Answer("Phone B", false);
    ASSERT_TRUE(world_.recorder.WaitFor("deny bbbbbbbb"));
    EXPECT_EQ(person_.asked(),
              (std::vector<std::string>{"Phone A (10.0.0.1)", "Phone B (10.0.0.2)"}));
    ASSERT_TRUE(approval_.Settle());  // every answer is out: none more than these two
    EXPECT_EQ(Events(), (std::vector<std::string>{"grant aaaaaaaa", "deny bbbbbbbb"}));
    // A duplicate is not counted against the queue bound, so no "too many requests" refusal
    // appears on stderr.
    EXPECT_FALSE(Contains(output.err(), "demasiadas solicitudes"));

    // Once answered, a new request is a new question.
    admission->OnClientPending("Phone B", "10.0.0.2", "bbbbbbbb");
    // Two real questions plus the barrier make three, so the renewed request for B is the fourth
    // one asked.
    ASSERT_TRUE(person_.WaitForQuestions(4));  // the settle barrier was the third
    EXPECT_EQ(person_.asked().back(), "Phone B (10.0.0.2)");
}

TEST_F(AdmissionTest, AHostPageAnswerSettlesTheQuestionAndClosesThePromptShowingIt) {
    auto admission = Make(false);
    CapturedOutput output;
    admission->OnClientPending("Shown", "10.0.0.1", "shown-1");
    admission->OnClientPending("Queued", "10.0.0.2", "queued-2");
    ASSERT_TRUE(person_.WaitForQuestions(1));
    // The one still queued is answered without ever reaching the prompt.
    admission->OnClientAnswer("queued-2", false);
    EXPECT_EQ(Events(), std::vector<std::string>{"deny queued-2"});
    // The one on screen: the prompt closes at once and the page's answer stands.
    admission->OnClientAnswer("shown-1", true);
    ASSERT_TRUE(person_.WaitForInterrupted(1));
    ASSERT_TRUE(world_.recorder.WaitFor("grant shown-1"));
    // Later answers, from the page or for strangers, change nothing: the first answer won.
    admission->OnClientAnswer("shown-1", false);
    admission->OnClientAnswer("queued-2", true);
    admission->OnClientAnswer("never-asked", true);
    EXPECT_EQ(Events(), (std::vector<std::string>{"deny queued-2", "grant shown-1"}));
    EXPECT_EQ(person_.asked(), std::vector<std::string>{"Shown (10.0.0.1)"});
    EXPECT_EQ(approval_.prompt->open(), 0u);
    EXPECT_TRUE(Contains(output.out(), "Host GRANTED access to Shown\n"));
}

TEST_F(AdmissionTest, WhatThePlayerSendsIsDefusedBeforeItIsShown) {
    auto admission = Make(false);
    CapturedOutput output;
    // A line feed, escape sequences, a right-to-left override, a carriage return and C1 CSI.
    admission->OnClientPending("Evil\nIP: 1.1.1.1\x1b[2J\xe2\x80\xae", "9.9.9.9\r\x9b",
                               "cc\x1b]0;");
    ASSERT_TRUE(person_.WaitForQuestions(1));
    // Each control or direction-override character becomes one '?': the newline, the ESC and the
    // three-byte override all shrink to a single mark each.
    const std::string shown = "Evil?IP: 1.1.1.1?[2J?";
    EXPECT_EQ(person_.asked().at(0), shown + " (9.9.9.9?\x3f)");
    person_.Answer(shown, false);
    // Sanitizing is for display only: the deny is sent for the raw id, escape bytes and all.
    ASSERT_TRUE(world_.recorder.WaitFor("deny cc\x1b]0;"));  // the id itself goes back unchanged
    admission->OnKick("cc\x1b]0;");
    // The banner's token and join path are sanitized the same way as a player's name.
    admission->OnHostCreated("tok\x1b[1m", "/join/\r\x1b]8;;http://evil\x07x");
    const std::string out = output.out();
    EXPECT_TRUE(Contains(out, "  https://<this-pc-LAN-ip>:8080/join/??]8;;http://evil?x\n"));
    EXPECT_TRUE(Contains(out, "  (token: tok?[1m)\n"));
    EXPECT_FALSE(Contains(out, "\x1b"));
    EXPECT_FALSE(Contains(out, "\r"));
    EXPECT_FALSE(Contains(out, "\xe2\x80\xae"));
    // The kicked id "cc\x1b]0;" is six bytes, so the six-character log form keeps all of it, with
    // the ESC replaced.
    EXPECT_TRUE(Contains(out, "Host expulsó al cliente cc?]0;\n"));
}

TEST_F(AdmissionTest, PlayersAreRefusedWheneverNobodyCanBeAsked) {
    struct Case {
        const char* what;
        // Builds the Admission for a case, first reconfiguring the approval if the case needs it.
        std::function<std::unique_ptr<sk::Admission>(FakeSessionWorld&, ScriptedApproval&)> make;
        const char* log;
    };
    const Case cases[] = {
        {"no prompt at all",
         [](FakeSessionWorld& world, ScriptedApproval&) {
             return std::make_unique<sk::Admission>(world.Ports(), false, nullptr);
         },
         "Aprobación: no hay forma de preguntar — acceso denegado a Phone\n"},
        {"no display and no terminal",
         [](FakeSessionWorld& world, ScriptedApproval& approval) {
             // The presenter reports that it has nowhere to ask, so a prompt exists but cannot be
             // used.
             approval.person->available = false;
             return std::make_unique<sk::Admission>(world.Ports(), false, approval.prompt);
         },
         "Aprobación: sin pantalla ni terminal donde preguntar — acceso denegado a Phone\n"},
        {"queue full",
         [](FakeSessionWorld& world, ScriptedApproval& approval) {
             auto admission =
                 std::make_unique<sk::Admission>(world.Ports(), false, approval.prompt);
             // With a capacity of two, the first earlier request is shown and the second queued,
             // so a third has no room.
             for (int i = 0; i < 2; ++i) {  // the scripted queue holds two
                 admission->OnClientPending("Earlier", "10.0.0.9", "earlier-" + std::to_string(i));
             }
             return admission;
         },
         "Aprobación: demasiadas solicitudes en espera — acceso denegado a Phone\n"},
    };
    for (const Case& c : cases) {
        FakeSessionWorld world;
        // Each case gets its own world and an approval whose queue holds two.
        ScriptedApproval approval(2);
        auto admission = c.make(world, approval);
        CapturedOutput output;
        admission->OnClientPending("Phone", "10.0.0.1", "phone-1");
        EXPECT_TRUE(world.recorder.WaitFor("deny phone-1")) << c.what;
        // A 0ms wait checks, without blocking, that no grant followed the deny.
        EXPECT_FALSE(world.recorder.WaitFor("grant phone-1", 0ms)) << c.what;
        // Flushes any answer still in flight so that stderr is complete before it is read.
        approval.Settle();
        EXPECT_TRUE(Contains(output.err(), c.log)) << c.what;
    }
}

TEST_F(AdmissionTest, AnswerAfterTheSessionEndedIsDropped) {
    auto admission = Make(false);
    admission->OnClientPending("Slow", "10.0.0.3", "dddddd");
    ASSERT_TRUE(person_.WaitForQuestions(1));
    // The Admission is closed and destroyed while its question is still open on screen.
    admission->CloseAll();
    admission.reset();
    person_.Answer("Slow", true);
    // Settle returning true shows the late answer was delivered, yet no grant reached the
    // recorder.
    ASSERT_TRUE(approval_.Settle());  // the answer has been delivered: to a shut gate
    EXPECT_TRUE(Events().empty());
}

TEST_F(AdmissionTest, SeatingCreatesOnePeerAndReseatingMovesIt) {
    auto admission = Make(true);
    CapturedOutput output;
    // Seat 0 means no seat: no hub call and no Peer.
    admission->OnClientAssigned("abcdef123", 0);  // no seat: nothing at all
    EXPECT_TRUE(Events().empty());

    admission->OnClientAssigned("abcdef123", 2);
    // First seating order: the hub is connected, the seat plugged, and then the Peer is created.
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"hub-connect", "hub-plug 2", "create abcdef123"}));
    EXPECT_EQ(admission->peerCount(), 1);
    world_.recorder.Clear();

    // Reseating to the same seat only re-plugs it: nothing is released and no Peer is made.
    admission->OnClientAssigned("abcdef123", 2);  // same seat: keeps the pad
    EXPECT_EQ(Events(), (std::vector<std::string>{"hub-plug 2"}));
    world_.recorder.Clear();

    // The new seat is plugged before the old one is released, so the player is never left without
    // a pad.
    admission->OnClientAssigned("abcdef123", 3);  // new seat: the old one goes neutral
    EXPECT_EQ(Events(), (std::vector<std::string>{"hub-plug 3", "hub-release 2"}));
    // The seat lives in the Peer's input as an atomic, since input is handled on other threads.
    EXPECT_EQ(admission->SnapshotPeers().at(0)->input.seat.load(), 3);
    EXPECT_EQ(admission->peerCount(), 1);

    const std::string out = output.out();
    // "abcdef123" shows as "abcdef" in the log, its first six characters.
    EXPECT_TRUE(Contains(out, "][INFO ] Cliente abcdef entra como Mando 2\n"));
    EXPECT_TRUE(Contains(out, "][INFO ] Reasignado abcdef -> Mando 2\n"));
    EXPECT_TRUE(Contains(out, "][INFO ] Reasignado abcdef -> Mando 3\n"));
}

TEST_F(AdmissionTest, WithoutTheBusDriverThePlayerStillGetsAPeer) {
    // With the hub unavailable, a connect is tried again for each player, and each player still
    // gets a Peer.
    world_.hubAvailable = false;
    auto admission = Make(true);
    admission->OnClientAssigned("p1", 1);
    admission->OnClientAssigned("p2", 2);
    EXPECT_EQ(admission->peerCount(), 2);
    EXPECT_EQ(Events(), (std::vector<std::string>{"hub-connect", "hub-plug 1", "create p1",
                                                  "hub-connect", "hub-plug 2", "create p2"}));
}

TEST_F(AdmissionTest, ConnectionEventsReachSignalingAndTheKeyframeBurst) {
    auto admission = Make(true);
    admission->OnClientAssigned("client-x", 1);
    auto link = world_.Link("client-x");
    ASSERT_TRUE(link);
    world_.recorder.Clear();
    link->events.onLocalDescription("v=0...", "offer");
    link->events.onLocalCandidate("candidate:1", "video");
    link->events.onKeyframeNeeded();
    // The answer carries a video section on port 9 with payload 96, so the summary does not reject
    // video.
    const std::string answer = "m=video 9 UDP/TLS/RTP/SAVPF 96";  // takes H.264
    admission->OnClientDescription("client-x", answer, "answer");
    admission->OnClientCandidate("client-x", "candidate:9", "audio");
    // A description for an unknown client records no event at all.
    admission->OnClientDescription("nobody", "x", "answer");  // unknown: ignored
    EXPECT_EQ(Events(), (std::vector<std::string>{"send-sdp client-x offer v=0...",
                                                  "send-ice client-x video candidate:1", "keyframe",
                                                  "remote-sdp client-x answer " + answer,
                                                  "remote-ice client-x audio candidate:9"}));
    world_.recorder.Clear();

    CapturedOutput output;
    link->events.onStateChange("connecting");
    // A connecting state does not start the keyframe burst.
    EXPECT_FALSE(admission->TakeBurstKeyframe());
    link->events.onStateChange("connected");
    EXPECT_TRUE(Contains(output.out(), "][INFO ] WebRTC[client]: connected\n"));
    // Connecting asks for one keyframe at once; the burst then follows through TakeBurstKeyframe.
    EXPECT_EQ(Events(), std::vector<std::string>{"keyframe"});
    int burst = 0;
    // Each true from TakeBurstKeyframe takes one keyframe from the burst; after the immediate one,
    // eight remain.
    while (admission->TakeBurstKeyframe()) {
        ++burst;
    }
    EXPECT_EQ(burst, 8);
}

TEST_F(AdmissionTest, FailedClosedKickedAndLeftPlayersAreRemovedOnce) {
    auto admission = Make(true);
    admission->OnClientAssigned("aaaaaa-1", 1);
    admission->OnClientAssigned("bbbbbb-2", 2);
    admission->OnClientAssigned("cccccc-3", 3);
    world_.recorder.Clear();

    CapturedOutput output;
    world_.Link("aaaaaa-1")->events.onStateChange("failed");
    world_.Link("aaaaaa-1")->events.onStateChange("closed");
    // Three removal triggers for one player queue it once.
    admission->OnClientLeft("aaaaaa-1");  // queued three times in all
    admission->OnKick("bbbbbb-2");
    admission->OnKick("zzzzzz-unknown");   // harmless
    // Removals are deferred until RemoveQueued, which the main loop calls on each tick.
    EXPECT_EQ(admission->peerCount(), 3);  // nothing happens before the loop's tick
    admission->RemoveQueued();
    const std::string out = output.out();

    // For each player, the seat is released and then the link closed, in the order they were
    // queued; the unknown kick adds nothing.
    EXPECT_EQ(Events(), (std::vector<std::string>{"hub-release 1", "close aaaaaa-1",
                                                  "hub-release 2", "close bbbbbb-2"}));
    EXPECT_EQ(admission->peerCount(), 1);
    EXPECT_TRUE(Contains(out, "][INFO ] Host expulsó al cliente bbbbbb\n"));
    EXPECT_TRUE(Contains(out, "][INFO ] Peer aaaaaa desconectado (Mando 1 liberado)\n"));
    EXPECT_TRUE(Contains(out, "][INFO ] Peer bbbbbb desconectado (Mando 2 liberado)\n"));
    EXPECT_TRUE(Contains(out, "][INFO ] WebRTC[aaaaaa]: failed\n"));

    // A removed player's id comes back: it is a new player with a new Peer.
    admission->OnClientAssigned("aaaaaa-1", 4);
    EXPECT_EQ(admission->peerCount(), 2);
}

TEST_F(AdmissionTest, LateInputOfARemovedPlayerIsDropped) {
    auto admission = Make(true);
    admission->OnClientAssigned("p1", 1);
    admission->OnClientAssigned("p2", 2);
    auto two = world_.Link("p2");
    world_.recorder.Clear();
    const uint8_t message[16] = {};
    admission->OnKick("p2");
    admission->RemoveQueued();
    world_.recorder.Clear();
    two->events.onInputMessage(message, 16);  // late message of a removed player
    EXPECT_TRUE(Events().empty());
    // Still two: the removal made no new handler, and the late message reached none of them.
    EXPECT_EQ(world_.inputHandlersMade, 2);
}

TEST_F(AdmissionTest, InputHandlersKeepTheirPlayersApart) {
    auto admission = Make(true);
    admission->OnClientAssigned("p1", 1);
    admission->OnClientAssigned("p2", 2);
    world_.recorder.Clear();
    const uint8_t message[16] = {};
    world_.Link("p1")->events.onInputMessage(message, 16);
    world_.Link("p2")->events.onInputMessage(message, 16);
    // Reseating keeps the player's handler (handler 1) and only changes the seat it writes to.
    admission->OnClientAssigned("p1", 3);
    world_.Link("p1")->events.onInputMessage(message, 16);
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            "input seat 1 handler 1 size 16", "input seat 2 handler 2 size 16",
                            "hub-plug 3", "hub-release 1", "input seat 3 handler 1 size 16"}));
}

TEST_F(AdmissionTest, CloseAllClosesEveryConnectionAndEmptiesTheTable) {
    auto admission = Make(true);
    admission->OnClientAssigned("b", 2);
    admission->OnClientAssigned("a", 1);
    world_.recorder.Clear();
    const auto snapshot = admission->SnapshotPeers();
    ASSERT_EQ(snapshot.size(), 2u);
    // The snapshot is ordered by client id, not by join order; CloseAll closes in that same order.
    EXPECT_EQ(snapshot[0]->clientId, "a");  // key order
    admission->CloseAll();
    EXPECT_EQ(Events(), (std::vector<std::string>{"close a", "close b"}));
    EXPECT_EQ(admission->peerCount(), 0);
    EXPECT_TRUE(admission->SnapshotPeers().empty());
}

// ---- why a player failed ------------------------------------------------------------------

const char* const kAnswerWithVideo =
    "v=0\r\ns=-\r\na=group:BUNDLE video audio input\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\na=recvonly\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:input\r\n";
// As Firefox without H.264 answers: video turned down, the bundle group without it.
const char* const kAnswerWithoutVideo =
    "v=0\r\ns=-\r\na=group:BUNDLE audio input\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 120\r\na=mid:video\r\na=inactive\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:input\r\n";

TEST(AnswerSummaryTest, ASectionIsRejectedByPortZeroUnlessItOnlyRidesTheBundle) {
    // The cases show: port 0 rejects a section unless that section carries a=bundle-only; a
    // bundle-only line after the next m= belongs to that other section; a missing section, or one
    // whose kind only shares a prefix, counts as rejected; text cut short right after a nonzero
    // port does not.
    const struct {
        std::string sdp;
        const char* kind;
        bool rejected;
    } cases[] = {
        {kAnswerWithVideo, "video", false},
        {kAnswerWithoutVideo, "video", true},
        {kAnswerWithoutVideo, "audio", false},
        {"v=0\nm=audio 9 RTP/AVP 111\n", "video", true},   // no video section
        {"v=0\nm=video 0/2 RTP/AVP 96\n", "video", true},  // port 0 with a count
        {"v=0\nm=video 0 RTP/AVP 96\na=bundle-only\nm=audio 9 RTP/AVP 0\n", "video", false},
        {"v=0\nm=video 0 RTP/AVP 96\nm=audio 9 RTP/AVP 0\na=bundle-only\n", "video", true},
        {"v=0\nm=videox 9 RTP/AVP 96\n", "video", true},  // another kind's prefix
        {"v=0\nm=video 9", "video", false},               // cut short after the port
        {"", "video", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sk::AnswerSummary(c.sdp).Rejected(c.kind), c.rejected)
            << c.kind << " in " << c.sdp;
    }
}

class PlayerFailureTest : public AdmissionTest {
  protected:
    // now reads clock_ through this, so advancing clock_ moves the Admission's time without any
    // waiting.
    std::unique_ptr<sk::Admission> MakeClocked() {
        auto ports = world_.Ports();
        ports.now = [this] { return clock_; };
        return std::make_unique<sk::Admission>(std::move(ports), true, nullptr);
    }
    // Joins player "aaaaaa-1" named `device` on seat 1 at the current time.
    void Join(sk::Admission& admission, const std::string& device) {
        // The pending request is what records the device name that later failure lines show.
        admission.OnClientPending(device, "10.0.0.7", "aaaaaa-1");
        admission.OnClientAssigned("aaaaaa-1", 1);
    }
    // Starts at the clock's epoch; only the differences the steps add matter.
    std::chrono::steady_clock::time_point clock_{};
};

TEST_F(PlayerFailureTest, EachFailedPlayerGetsOneLineWithItsNameAndTheReason) {
    using Step = std::function<void(sk::Admission&)>;
    // Advances time by pause and then runs the deadline check the main loop would run.
    const auto after = [this](std::chrono::milliseconds pause) {
        return Step([this, pause](sk::Admission& a) {
            clock_ += pause;
            a.CheckConnectDeadlines();
        });
    };
    const auto state = [this](const char* text) {
        return Step(
            [this, text](sk::Admission&) { world_.Link("aaaaaa-1")->events.onStateChange(text); });
    };
    const auto answer = [](const char* sdp) {
        return Step([sdp](sk::Admission& a) { a.OnClientDescription("aaaaaa-1", sdp, "answer"); });
    };
    // Leaving takes effect only when the queue is drained, as on a loop tick.
    const Step leave = [](sk::Admission& a) {
        a.OnClientLeft("aaaaaa-1");
        a.RemoveQueued();
    };
    // The id is cut to six characters and the device name's ESC becomes '?', as in every line the
    // Admission shows.
    const std::string who = "Jugador aaaaaa (Ana?[2J) ";
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> lines;  // the warnings, in order
    } cases[] = {
        {"just before the deadline", {after(14900ms)}, {}},
        {"never connects",
         {after(15000ms), after(15000ms)},
         {who + "falló: sin conexión tras 15 s (red bloqueada o sin ruta)"}},
        {"connects in time", {after(14000ms), state("connected"), after(60000ms)}, {}},
        {"answer without video, then nothing",
         {answer(kAnswerWithoutVideo), answer(kAnswerWithoutVideo), after(15000ms)},
         {"Jugador aaaaaa (Ana?[2J): sin códec de vídeo en común (su respuesta rechaza el vídeo)",
          who + "falló: sin conexión tras 15 s (sin códec de vídeo en común)"}},
        {"answer with video", {answer(kAnswerWithVideo), state("connected"), after(20000ms)}, {}},
        {"ICE fails before connecting",
         {state("failed"), state("closed"), after(20000ms)},
         {who + "falló: la conexión no se pudo establecer (ICE failed: ninguna ruta de red)"}},
        {"lost after connecting",
         {state("connected"), state("failed")},
         {who + "falló: conexión perdida (ICE failed)"}},
        {"leaves before connecting", {leave}, {who + "falló: se fue antes de conectar"}},
        {"leaves after playing", {state("connected"), leave}, {}},
    };
    // The cases show the deadline is 15 s: 14.9 s passes quietly, 15 s fails, and a second check
    // adds no second line. Two answers without video give one note, which is then named as the
    // reason. ICE failing and then closing gives one line, and a player who had connected and then
    // leaves gives none.
    for (const auto& c : cases) {
        world_.recorder.Clear();
        auto admission = MakeClocked();
        // Held in an optional so the capture can end before CloseAll, keeping close-time output
        // out of err.
        std::optional<CapturedOutput> output(std::in_place);
        Join(*admission, "Ana\x1b[2J");
        for (const auto& step : c.steps) {
            step(*admission);
        }
        const std::string err = output->err();
        output.reset();
        std::vector<std::string> lines;
        // Walks every WARN tag in order, so lines keep the order in which they were logged.
        for (size_t at = err.find("][WARN ] "); at != std::string::npos;
             at = err.find("][WARN ] ", at + 1)) {
            // 9 is the length of "][WARN ] "; the warning text starts right after it.
            const size_t start = at + 9;
            lines.push_back(err.substr(start, err.find('\n', start) - start));
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        admission->CloseAll();
    }
}

// A connection that cannot start, or cannot use the player's answer, will never come up: the
// player fails at once instead of after the deadline, and its seat is given back.
TEST_F(PlayerFailureTest, AConnectionThatCannotStartOrTakeTheAnswerFailsThePlayerAtOnce) {
    const struct {
        const char* name;
        bool starts;
        std::vector<std::string> events;
        std::string line;
    } cases[] = {
        {"start fails",
         false,
         {"grant aaaaaa-1", "hub-connect", "hub-plug 1", "create aaaaaa-1", "hub-release 1"},
         "falló: la conexión no se pudo iniciar"},
        {"answer unusable",
         true,
         {"grant aaaaaa-1", "hub-connect", "hub-plug 1", "create aaaaaa-1",
          std::string("remote-sdp aaaaaa-1 answer ") + kAnswerWithVideo, "hub-release 1",
          "close aaaaaa-1"},
         "falló: su descripción de sesión no se pudo usar"},
    };
    for (const auto& c : cases) {
        FakeSessionWorld world;
        // With linksStart false the fake link cannot start, so the player fails during seating.
        world.linksStart = c.starts;
        sk::Admission admission(world.Ports(), true, nullptr);
        CapturedOutput output;
        admission.OnClientPending("Ana", "10.0.0.7", "aaaaaa-1");
        admission.OnClientAssigned("aaaaaa-1", 1);
        // When the start failed there is no link to mark; otherwise its next description is
        // refused.
        if (const auto link = world.Link("aaaaaa-1")) {
            link->descriptionUsable = false;
        }
        admission.OnClientDescription("aaaaaa-1", kAnswerWithVideo, "answer");
        // No clock advance: the failure is handled on the next removal pass, not at the deadline.
        admission.RemoveQueued();  // the loop's next tick, long before the deadline
        // When the start fails the seat is released but nothing is closed, since no link came up;
        // an unusable answer releases the seat and then closes the link.
        EXPECT_EQ(world.recorder.events(), c.events) << c.name;
        EXPECT_EQ(admission.peerCount(), 0) << c.name;
        EXPECT_TRUE(Contains(output.err(), "][WARN ] Jugador aaaaaa (Ana) " + c.line + "\n"))
            << c.name << "\n"
            << output.err();
    }
}

TEST_F(PlayerFailureTest, DeviceNamesOfPlayersNeverSeatedAreForgottenBeyondTheBound) {
    auto admission = MakeClocked();
    CapturedOutput output;
    // A flood of joins that are never seated; then the first of them is seated after all.
    for (size_t i = 0; i < sk::Admission::kMaxRememberedDevices + 10; ++i) {
        admission->OnClientPending("Flood " + std::to_string(i), "10.0.0.9",
                                   "flood-" + std::to_string(i));
    }
    admission->OnClientPending("Late", "10.0.0.8", "late-1");
    // flood-0's name has been forgotten, so it is shown as "?".
    admission->OnClientAssigned("flood-0", 1);  // forgotten: named "?"
    admission->OnClientAssigned("late-1", 2);   // remembered
    // Only what is logged after this point is checked, which leaves out the flood's own output.
    const size_t errBefore = output.err().size();
    // Sixteen seconds passes the 15 s deadline for both seated players.
    clock_ += 16s;
    admission->CheckConnectDeadlines();
    const std::string err = output.err().substr(errBefore);
    // "flood-0" appears as "flood-", its first six characters.
    EXPECT_TRUE(Contains(err, "Jugador flood- (?) falló"));
    EXPECT_TRUE(Contains(err, "Jugador late-1 (Late) falló"));
    admission->CloseAll();
}

}  // namespace
