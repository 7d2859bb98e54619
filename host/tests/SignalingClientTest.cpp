/*
 * Drives the host's signaling WebSocket client against a local test server whose NextFrame hands
 * back each received frame in order, "<closed>" once the client's socket ends and nullopt on
 * timeout. The tests cover the registration frame sent on open (with an optional host secret), how
 * each kind of incoming JSON message reaches its callback and which ones are dropped without a
 * trace, and the exact compact text of every outgoing message. They also cover sends lost before
 * open or after close, and the absence of any reconnect after a close, reset or failed connect,
 * each logged through the captured output. The rest checks a second Connect replacing the first,
 * Close called from a callback, sends racing Close and Connect on other threads, and TLS
 * certificate trust taken from SSL_CERT_FILE and SSL_CERT_DIR.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SignalingRecorder.h"
#include "SignalingTestServer.h"
#include "net/SignalingClient.h"
#include "support/CapturedOutput.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using sk::test::SignalingTestServer;

// kWait bounds every wait for a frame, log line or callback; kHostCreate is the first frame a
// connection given no secret sends.
constexpr auto kWait = 5s;
constexpr const char* kHostCreate = R"({"source":"native","type":"host:create"})";

// A client connected to a fresh server, registered and ready.
class SignalingClientTest : public testing::Test {
  protected:
    // A failed assertion here only leaves this helper, not the calling test, so a test that goes
    // on afterwards sees its own later expectations fail too.
    void ConnectAndRegister() {
        ASSERT_TRUE(client_.Connect(server_.url(), recorder_.Callbacks()));
        ASSERT_EQ(server_.NextFrame(kWait), kHostCreate);
    }

    // Returns whatever calls were recorded when the wait ended, even after a timeout, so a short
    // list shows up as a mismatch in the caller's comparison.
    std::vector<std::string> WaitForCalls(size_t count) {
        sk::test::WaitUntil([&] { return recorder_.calls().size() >= count; }, kWait);
        return recorder_.calls();
    }

    // Members are destroyed in reverse order, so client_ shuts down first while output_ is still
    // capturing its log.
    sk::test::CapturedOutput output_;
    SignalingTestServer server_;
    sk::test::SignalingRecorder recorder_;
    sk::SignalingClient client_;
};

TEST_F(SignalingClientTest, RegistersAsHostWhenTheSocketOpens) {
    ConnectAndRegister();
    EXPECT_TRUE(output_.WaitForOut("[INFO ] Signaling: connected, registering as host\n", kWait));
    EXPECT_EQ(server_.connections(), 1);
}

// A signaling server elsewhere than this PC opens sessions only for a host with its secret,
// which the caller hands over (serve mode reads it once at start).
TEST_F(SignalingClientTest, RegistersWithTheHostSecretItWasGiven) {
    // The environment is not the client's business: only what the caller passes counts.
    sk::test::ScopedEnv ignored("SK_HOST_SECRET", "from-the-environment");
    // The secret passed as the third argument appears as a "secret" key in the registration frame,
    // and the environment variable set just above changes nothing.
    const bool connected = client_.Connect(server_.url(), recorder_.Callbacks(), "s3cr3t");
    const std::string frame = server_.NextFrame(kWait).value_or("");
    ASSERT_TRUE(connected);
    EXPECT_EQ(frame, R"({"secret":"s3cr3t","source":"native","type":"host:create"})");
}

TEST_F(SignalingClientTest, EveryIncomingMessageReachesItsCallbackOnTheSocketThread) {
    // Set by the wrapped onClientLeft: true only if that callback ran on the test's own thread.
    std::atomic<bool> onOwnThread{false};
    auto callbacks = recorder_.Callbacks();
    const auto test = std::this_thread::get_id();
    auto left = callbacks.onClientLeft;
    callbacks.onClientLeft = [&, left](const std::string& id) {
        onOwnThread = std::this_thread::get_id() == test;
        left(id);
    };
    ASSERT_TRUE(client_.Connect(server_.url(), callbacks));
    ASSERT_EQ(server_.NextFrame(kWait), kHostCreate);

    server_.SendText(R"({"type":"host:created","token":"tok","joinPath":"/join/tok"})");
    server_.SendBinary(R"({"type":"client:left","clientId":"binary"})");  // ignored
    server_.SendText("not json");                                         // ignored
    server_.SendText(R"({"type":"client:pending","clientId":"c1","ip":"10.1.2.3"})");
    server_.SendText(R"({"type":"client:assigned","clientId":"c1","slot":"1"})");  // wrong type
    server_.SendText(R"({"type":"client:assigned","clientId":"c1","slot":2})");
    server_.SendText(R"({"type":"sdp","clientId":"c1","sdp":{"type":"answer","sdp":"v=0"}})");
    server_.SendText(
        R"({"type":"ice","clientId":"c1","candidate":{"candidate":"cand","sdpMid":"video"}})");
    server_.SendText(R"({"type":"host:setWindow","title":"Juego"})");
    server_.SendText(R"({"type":"client:kick","clientId":"c2"})");
    server_.SendText(R"({"type":"client:left","clientId":"c1"})");

    // Of the eleven messages, the binary frame, the text that is not JSON and the assignment whose
    // slot is a string make no call, leaving eight in the order they were sent. The pending
    // message carries no device name and reaches its callback as "unknown".
    EXPECT_EQ(WaitForCalls(8), (std::vector<std::string>{
                                   "onHostCreated(tok,/join/tok)",
                                   "onClientPending(unknown,10.1.2.3,c1)",
                                   "onClientAssigned(c1,2)",
                                   "onClientDescription(c1,v=0,answer)",
                                   "onClientCandidate(c1,cand,video)",
                                   "onSetWindow(Juego)",
                                   "onKick(c2)",
                                   "onClientLeft(c1)",
                               }));
    EXPECT_FALSE(onOwnThread);
    // Dropped messages leave no trace in the log.
    EXPECT_EQ(output_.err(), "");
}

TEST_F(SignalingClientTest, EveryOutgoingMessageIsOneCompactTextFrame) {
    ConnectAndRegister();
    client_.SendGrant("c1");
    client_.SendDeny("c2");
    client_.SendDescription("v=0\r\n", "offer", "c1");
    client_.SendDescription("v=0\r\n", "offer", "");
    client_.SendCandidate("candidate:1 1 UDP 2 127.0.0.1 5000 typ host", "video", "c1");
    client_.SendWindows({"Juego", "Notas"}, "Juego");
    client_.SendStats({{"c1", 3500, 20u, 0.5}}, 3000);
    client_.Send(nlohmann::json{{"type", "custom"}, {"n", 1}});

    // Keys come out in alphabetical order with no spaces. An empty client id leaves out the
    // clientId key, the SDP's CR LF is escaped inside the JSON string, and the stats entry
    // {"c1",3500,20,0.5} becomes estimateKbps 3500, rttMs 20 and lossPercent 0.5.
    for (
        const char* expected : {
            R"({"clientId":"c1","type":"host:grant"})",
            R"({"clientId":"c2","type":"host:deny"})",
            R"({"clientId":"c1","sdp":{"sdp":"v=0\r\n","type":"offer"},"type":"sdp"})",
            R"({"sdp":{"sdp":"v=0\r\n","type":"offer"},"type":"sdp"})",
            R"({"candidate":{"candidate":"candidate:1 1 UDP 2 127.0.0.1 5000 typ host","sdpMid":"video"},"clientId":"c1","type":"ice"})",
            R"({"current":"Juego","type":"host:windows","windows":["Juego","Notas"]})",
            R"({"clients":[{"clientId":"c1","estimateKbps":3500,"lossPercent":0.5,"rttMs":20}],"encoderKbps":3000,"type":"host:stats"})",
            R"({"n":1,"type":"custom"})",
        }) {
        EXPECT_EQ(server_.NextFrame(kWait), expected);
    }
}

// Nothing is queued: a send before Connect, and one while the server holds the WebSocket
// handshake, never arrive. The first frame after release is the registration and the next is
// "in-time". After Close, "too-late" and a second Close produce no further frame within 300 ms.
TEST_F(SignalingClientTest, SendsBeforeOpenAndAfterCloseAreLost) {
    client_.SendGrant("never-connected");
    server_.HoldHandshakes();
    ASSERT_TRUE(client_.Connect(server_.url(), recorder_.Callbacks()));
    std::this_thread::sleep_for(100ms);  // TCP is up, the WebSocket handshake waits
    client_.SendGrant("too-early");
    server_.ReleaseHandshakes();
    ASSERT_EQ(server_.NextFrame(kWait), kHostCreate);
    client_.SendGrant("in-time");
    EXPECT_EQ(server_.NextFrame(kWait), R"({"clientId":"in-time","type":"host:grant"})");

    client_.Close();
    EXPECT_EQ(server_.NextFrame(kWait), "<closed>");
    client_.SendGrant("too-late");
    client_.Close();  // twice is harmless
    EXPECT_EQ(server_.NextFrame(300ms), std::nullopt);
    EXPECT_TRUE(output_.WaitForOut("[INFO ] Signaling: closed\n", kWait));
    EXPECT_EQ(output_.err(), "");
}

// A close started by the server is logged once as closed and not as an error. Later sends reach
// nothing, and the connection count stays at one, so there is no reconnect.
TEST_F(SignalingClientTest, ServerClosingEndsTheSessionWithoutReconnecting) {
    ConnectAndRegister();
    server_.CloseClient();
    EXPECT_TRUE(output_.WaitForOut("[INFO ] Signaling: closed\n", kWait));
    client_.SendGrant("after-close");
    EXPECT_EQ(server_.NextFrame(500ms), "<closed>");
    EXPECT_EQ(server_.NextFrame(300ms), std::nullopt);
    EXPECT_EQ(server_.connections(), 1);
    EXPECT_EQ(output_.err(), "");
}

// The error names the server's address and port, followed by "lost: " and a reason the test does
// not check; the closed line still follows.
TEST_F(SignalingClientTest, ConnectionResetLogsTheLossThenClosedWithoutReconnecting) {
    ConnectAndRegister();
    server_.ResetClient();
    EXPECT_EQ(server_.NextFrame(kWait), "<closed>");
    EXPECT_TRUE(output_.WaitForErr("[ERROR] Signaling error: connection to 127.0.0.1:" +
                                       std::to_string(server_.port()) + " lost: ",
                                   kWait))
        << output_.err();
    EXPECT_TRUE(output_.WaitForOut("[INFO ] Signaling: closed\n", kWait)) << output_.out();
    client_.SendGrant("after-reset");  // dropped
    EXPECT_EQ(server_.NextFrame(300ms), std::nullopt);
    EXPECT_EQ(server_.connections(), 1);
}

// Connect reports success even though nothing listens on the port: the failure arrives later
// through the log, and a send afterwards is dropped.
TEST_F(SignalingClientTest, UnreachableServerLogsTheErrorThenClosed) {
    const int port = sk::test::FreeLoopbackPort();
    ASSERT_TRUE(
        client_.Connect("ws://127.0.0.1:" + std::to_string(port) + "/ws", recorder_.Callbacks()));
    EXPECT_TRUE(output_.WaitForErr(
        "[ERROR] Signaling error: cannot connect to 127.0.0.1:" + std::to_string(port), kWait));
    EXPECT_TRUE(output_.WaitForOut("[INFO ] Signaling: closed\n", kWait));
    client_.SendGrant("nobody");  // dropped, no crash
}

// A URL whose scheme is neither ws nor wss is refused at once: Connect returns false and logs why.
TEST_F(SignalingClientTest, NonWebSocketUrlIsRefused) {
    EXPECT_FALSE(client_.Connect("http://127.0.0.1/ws", recorder_.Callbacks()));
    EXPECT_TRUE(output_.WaitForErr(
        "[ERROR] Signaling error: bad server URL 'http://127.0.0.1/ws': not a ws:// or wss:// URL",
        kWait));
}

// The second Connect closes the first socket, which the first server sees as "<closed>". Messages
// from the new server reach only the new callbacks and leave the first recorder empty.
TEST_F(SignalingClientTest, ConnectAgainReplacesSocketAndCallbacks) {
    ConnectAndRegister();
    SignalingTestServer second;
    sk::test::SignalingRecorder secondRecorder;
    ASSERT_TRUE(client_.Connect(second.url(), secondRecorder.Callbacks()));
    EXPECT_EQ(server_.NextFrame(kWait), "<closed>");
    ASSERT_EQ(second.NextFrame(kWait), kHostCreate);
    second.SendText(R"({"type":"client:left","clientId":"c9"})");
    EXPECT_TRUE(sk::test::WaitUntil([&] { return !secondRecorder.calls().empty(); }, kWait));
    EXPECT_EQ(secondRecorder.calls(), std::vector<std::string>{"onClientLeft(c9)"});
    EXPECT_TRUE(recorder_.calls().empty());
}

// onKick runs on the socket's thread and calls Close from there. The test passes if the close
// frame and the closed log line arrive within kWait instead of the call waiting on itself.
TEST_F(SignalingClientTest, CloseFromInsideACallbackDoesNotHang) {
    auto callbacks = recorder_.Callbacks();
    callbacks.onKick = [&](const std::string&) { client_.Close(); };
    ASSERT_TRUE(client_.Connect(server_.url(), callbacks));
    ASSERT_EQ(server_.NextFrame(kWait), kHostCreate);
    server_.SendText(R"({"type":"client:kick","clientId":"c1"})");
    EXPECT_EQ(server_.NextFrame(kWait), "<closed>");
    EXPECT_TRUE(output_.WaitForOut("[INFO ] Signaling: closed\n", kWait));
}

// Admission prompts and peer connections may still be sending while the session shuts down.
TEST_F(SignalingClientTest, SendsRacingCloseAndConnectAreSafe) {
    // Three threads send without pause while the main thread closes and reconnects five times, 20
    // ms apart. The test checks only that nothing crashes or hangs, every Connect succeeds, and at
    // least two connections reached the server.
    ConnectAndRegister();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] {
            while (!stop) {
                client_.SendCandidate("candidate:" + std::to_string(i), "video", "c1");
                client_.SendWindows({"a"}, "a");
            }
        });
    }
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(20ms);
        client_.Close();
        ASSERT_TRUE(client_.Connect(server_.url(), recorder_.Callbacks()));
    }
    stop = true;
    for (auto& sender : senders) {
        sender.join();
    }
    client_.Close();
    EXPECT_GE(server_.connections(), 2);
}

// Declaration order is initialization order: dir_ must exist before tls_ writes the certificate
// into it, and tls_ before server_ is built from it.
class SignalingTlsTest : public testing::Test {
  protected:
    sk::test::TempDir dir_;
    SignalingTestServer::Tls tls_ = sk::test::MakeSelfSignedCertificate(dir_.path().string());
    sk::test::CapturedOutput output_;
    SignalingTestServer server_{tls_};
    sk::test::SignalingRecorder recorder_;
    sk::SignalingClient client_;
};

TEST_F(SignalingTlsTest, TrustedCertificateConnects) {
    // The self-signed certificate becomes the trusted root only through SSL_CERT_FILE, set for
    // this test's scope.
    sk::test::ScopedEnv trust("SSL_CERT_FILE", tls_.certificateFile);
    ASSERT_TRUE(client_.Connect(server_.url(), recorder_.Callbacks()));
    EXPECT_EQ(server_.NextFrame(kWait), kHostCreate);
    server_.SendText(R"({"type":"client:left","clientId":"c1"})");
    EXPECT_TRUE(sk::test::WaitUntil([&] { return !recorder_.calls().empty(); }, kWait));
}

TEST_F(SignalingTlsTest, UntrustedCertificateIsRefusedWithAClearError) {
    // Both trust locations point nowhere, so nothing vouches for the certificate. A count of zero
    // connections shows the failure came before the server accepted a WebSocket session.
    sk::test::ScopedEnv trust("SSL_CERT_FILE", "/nonexistent/ca.pem");
    sk::test::ScopedEnv trustDir("SSL_CERT_DIR", "/nonexistent");
    ASSERT_TRUE(client_.Connect(server_.url(), recorder_.Callbacks()));
    EXPECT_TRUE(output_.WaitForErr("failed: server certificate not trusted (", kWait))
        << output_.err();
    EXPECT_TRUE(output_.WaitForOut("[INFO ] Signaling: closed\n", kWait));
    EXPECT_EQ(server_.connections(), 0);
}

// This certificate is trusted through SSL_CERT_FILE but names only other.example, and the client
// still refuses the server that presents it.
TEST_F(SignalingTlsTest, CertificateForAnotherNameIsRefused) {
    sk::test::TempDir otherDir;
    const auto other =
        sk::test::MakeSelfSignedCertificate(otherDir.path().string(), "DNS:other.example");
    SignalingTestServer otherServer(other);
    sk::test::ScopedEnv trust("SSL_CERT_FILE", other.certificateFile);
    ASSERT_TRUE(client_.Connect(otherServer.url(), recorder_.Callbacks()));
    EXPECT_TRUE(output_.WaitForErr("server certificate not trusted", kWait)) << output_.err();
}

}  // namespace
