/*
 * Table-driven tests pin down the signaling wire format in both directions. Received text goes
 * through signaling::Dispatch into a SignalingRecorder, and the recorded call lines are compared
 * with each case's expected list. Outgoing builders are checked through signaling::Serialize
 * against exact compact JSON. WebSocketUrl::Parse is checked against a table of accepted and
 * rejected addresses, and one round-trip test feeds serialized host messages back through
 * Dispatch. Each test builds its own recorder, so no state carries over between cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SignalingRecorder.h"
#include "net/SignalingProtocol.h"
#include "net/WebSocketUrl.h"

namespace {

using Calls = std::vector<std::string>;
namespace signaling = sk::signaling;

// One received-text case: the raw frame, plus the recorder lines it must produce, which is empty
// when the frame must be dropped.
struct ReceiveCase {
    const char* name;
    const char* text;
    // Call lines in recorder format, such as "onClientLeft(c1)"; nothing between two commas means
    // that argument arrived empty.
    Calls expected;
    bool withoutPeerCallbacks = false;  // the callbacks for "sdp" and "ice" left empty
};

class SignalingReceiveTest : public testing::TestWithParam<ReceiveCase> {};

TEST_P(SignalingReceiveTest, InvokesTheMatchingCallback) {
    const ReceiveCase& c = GetParam();
    sk::test::SignalingRecorder recorder;
    // The returned callbacks capture the recorder by pointer, so the recorder must outlive this
    // call.
    const bool handled = signaling::Dispatch(c.text, recorder.Callbacks(c.withoutPeerCallbacks));
    EXPECT_EQ(recorder.calls(), c.expected);
    // Dispatch's result must match whether any callback ran. It is true for a handled message and
    // false for every silent drop, including a known type whose callback is empty.
    EXPECT_EQ(handled, !c.expected.empty());
}

// Missing optional members fall back to defaults instead of dropping the message. An absent
// joinPath, ip or clientId becomes empty, an absent device becomes "unknown" and an absent slot
// becomes 0, while a negative slot passes through. For "sdp" and "ice" the clientId and the nested
// members may be absent, but the nested object itself must exist. Unknown members are ignored, and
// JSON escapes, a surrogate pair included, arrive decoded as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Messages, SignalingReceiveTest,
    testing::Values(
        ReceiveCase{"HostCreated",
                    R"({"type":"host:created","token":"t1","joinPath":"/j/t1"})",
                    {"onHostCreated(t1,/j/t1)"}},
        ReceiveCase{"HostCreatedWithoutJoinPath",
                    R"({"type":"host:created","token":"t1"})",
                    {"onHostCreated(t1,)"}},
        ReceiveCase{
            "ClientPending",
            R"({"type":"client:pending","clientId":"abc123","device":"Pixel","ip":"10.0.0.2"})",
            {"onClientPending(Pixel,10.0.0.2,abc123)"}},
        ReceiveCase{"ClientPendingDefaults",
                    R"({"type":"client:pending"})",
                    {"onClientPending(unknown,,)"}},
        ReceiveCase{"DescriptionWithClient",
                    R"({"type":"sdp","clientId":"c1","sdp":{"type":"answer","sdp":"v=0"}})",
                    {"onClientDescription(c1,v=0,answer)"}},
        ReceiveCase{"DescriptionWithoutClientIdStillGoesToClientCallback",
                    R"({"type":"sdp","sdp":{"type":"answer","sdp":"v=0"}})",
                    {"onClientDescription(,v=0,answer)"}},
        ReceiveCase{"DescriptionWithoutItsCallbackIsDropped",
                    R"({"type":"sdp","clientId":"c1","sdp":{"type":"answer","sdp":"v=0"}})",
                    {},
                    true},
        ReceiveCase{"DescriptionMembersDefaultToEmpty",
                    R"({"type":"sdp","sdp":{}})",
                    {"onClientDescription(,,)"}},
        ReceiveCase{
            "Candidate",
            R"({"type":"ice","clientId":"c1","candidate":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"video"}})",
            {"onClientCandidate(c1,candidate:1 1 UDP 1 127.0.0.1 9 typ host,video)"}},
        ReceiveCase{"CandidateWithoutClientIdStillGoesToClientCallback",
                    R"({"type":"ice","candidate":{"candidate":"c","sdpMid":"0"}})",
                    {"onClientCandidate(,c,0)"}},
        ReceiveCase{"CandidateWithoutItsCallbackIsDropped",
                    R"({"type":"ice","clientId":"c1","candidate":{"candidate":"c","sdpMid":"0"}})",
                    {},
                    true},
        ReceiveCase{"CandidateMembersDefaultToEmpty",
                    R"({"type":"ice","candidate":{}})",
                    {"onClientCandidate(,,)"}},
        ReceiveCase{"ClientAssigned",
                    R"({"type":"client:assigned","clientId":"c1","slot":3})",
                    {"onClientAssigned(c1,3)"}},
        ReceiveCase{"ClientAssignedWithoutSlotIsZero",
                    R"({"type":"client:assigned","clientId":"c1"})",
                    {"onClientAssigned(c1,0)"}},
        ReceiveCase{"ClientAssignedNegativeSlot",
                    R"({"type":"client:assigned","slot":-1})",
                    {"onClientAssigned(,-1)"}},
        ReceiveCase{
            "ClientLeft", R"({"type":"client:left","clientId":"c1"})", {"onClientLeft(c1)"}},
        ReceiveCase{"SetWindow",
                    R"({"type":"host:setWindow","title":"__AUTO__"})",
                    {"onSetWindow(__AUTO__)"}},
        ReceiveCase{"SetWindowWithoutTitle", R"({"type":"host:setWindow"})", {"onSetWindow()"}},
        ReceiveCase{"Kick", R"({"type":"client:kick","clientId":"c1"})", {"onKick(c1)"}},
        ReceiveCase{"AnswerYes",
                    R"({"type":"client:answer","clientId":"c1","approved":true})",
                    {"onClientAnswer(c1,yes)"}},
        ReceiveCase{"AnswerNo",
                    R"({"type":"client:answer","clientId":"c1","approved":false})",
                    {"onClientAnswer(c1,no)"}},
        ReceiveCase{"UnknownMembersAreIgnored",
                    R"({"type":"client:left","clientId":"c1","extra":[1,2,{"x":null}]})",
                    {"onClientLeft(c1)"}},
        ReceiveCase{"Utf8Survives",
                    R"({"type":"host:setWindow","title":"Juego \u00f1 \ud83c\udfae"})",
                    {"onSetWindow(Juego ñ 🎮)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every frame here must call nothing and make Dispatch return false. This covers text that is not
// strict JSON (comments included) and a top level that is not an object. It also covers a type
// that is missing, not a string, or not an exact case-sensitive match, and any member present with
// the wrong JSON type, with null counting as wrong rather than absent. Slots must be whole and fit
// in 32 bits: 1.5 and 4294967297 are dropped, not truncated or wrapped.
INSTANTIATE_TEST_SUITE_P(
    SilentDrops, SignalingReceiveTest,
    testing::Values(
        ReceiveCase{"NotJson", "hello", {}},
        ReceiveCase{"TruncatedJson", R"({"type":"client:left")", {}},
        ReceiveCase{"CommentsAreNotJson", R"({"type":"client:left" /* x */})", {}},
        ReceiveCase{"Array", R"([{"type":"client:left"}])", {}},
        ReceiveCase{"String", R"("client:left")", {}}, ReceiveCase{"Empty", "", {}},
        ReceiveCase{"NoType", R"({"clientId":"c1"})", {}},
        ReceiveCase{"TypeNotString", R"({"type":7})", {}},
        ReceiveCase{"TypeDiffersInCase", R"({"type":"Client:Left","clientId":"c1"})", {}},
        ReceiveCase{"TypeWithTrailingSpace", R"({"type":"client:left ","clientId":"c1"})", {}},
        ReceiveCase{"UnknownType", R"({"type":"host:grant","clientId":"c1"})", {}},
        ReceiveCase{"ClientIdNumber", R"({"type":"client:left","clientId":5})", {}},
        ReceiveCase{"ClientIdNull", R"({"type":"client:kick","clientId":null})", {}},
        ReceiveCase{"TokenNotString", R"({"type":"host:created","token":["t"]})", {}},
        ReceiveCase{"DeviceNotString", R"({"type":"client:pending","device":false})", {}},
        ReceiveCase{"SlotString", R"({"type":"client:assigned","slot":"2"})", {}},
        ReceiveCase{"SlotFraction", R"({"type":"client:assigned","slot":1.5})", {}},
        ReceiveCase{"SlotBeyond32Bits", R"({"type":"client:assigned","slot":4294967297})", {}},
        ReceiveCase{"SdpWithoutObject", R"({"type":"sdp","clientId":"c1"})", {}},
        ReceiveCase{"SdpObjectIsString", R"({"type":"sdp","sdp":"v=0"})", {}},
        ReceiveCase{"SdpTextNotString", R"({"type":"sdp","sdp":{"type":"answer","sdp":1}})", {}},
        ReceiveCase{"IceWithoutObject", R"({"type":"ice","clientId":"c1"})", {}},
        ReceiveCase{
            "IceMidNotString", R"({"type":"ice","candidate":{"candidate":"c","sdpMid":0}})", {}},
        ReceiveCase{"TitleNotString", R"({"type":"host:setWindow","title":{}})", {}},
        // An answer is settled only by an explicit true or false.
        ReceiveCase{"AnswerWithoutApproved", R"({"type":"client:answer","clientId":"c1"})", {}},
        ReceiveCase{"AnswerApprovedString",
                    R"({"type":"client:answer","clientId":"c1","approved":"true"})",
                    {}},
        ReceiveCase{
            "AnswerApprovedNumber", R"({"type":"client:answer","clientId":"c1","approved":1})", {}},
        ReceiveCase{"AnswerApprovedNull",
                    R"({"type":"client:answer","clientId":"c1","approved":null})",
                    {}},
        ReceiveCase{"AnswerClientIdNumber",
                    R"({"type":"client:answer","clientId":2,"approved":true})",
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A default-constructed Callbacks has every callback empty, so even well-formed frames of known
// types report not handled.
TEST(SignalingReceiveTest, MissingCallbackMeansNothingHappens) {
    sk::SignalingClient::Callbacks none;
    EXPECT_FALSE(signaling::Dispatch(R"({"type":"client:left","clientId":"c1"})", none));
    EXPECT_FALSE(signaling::Dispatch(R"({"type":"sdp","sdp":{}})", none));
}

// One outgoing case: a message made by a signaling builder and the exact text Serialize must give
// for it.
struct SendCase {
    const char* name;
    nlohmann::json message;
    const char* expected;
};

class SignalingSendTest : public testing::TestWithParam<SendCase> {};

// Expected strings list object keys alphabetically, as nlohmann::json's default object type sorts
// them, with no spaces; the comparison is byte for byte.
TEST_P(SignalingSendTest, WritesCompactJson) {
    EXPECT_EQ(signaling::Serialize(GetParam().message), GetParam().expected);
}

// An empty clientId leaves the member out of "sdp" and "ice" messages rather than writing "".
// HostCreate adds "secret" only when given one. In the stats case the optional third figure
// becomes rttMs, 0 included, and 1.26 is written as lossPercent 1.3, while 250.0 and -1.0 leave
// lossPercent out. Non-ASCII text stays raw UTF-8 and quotes are escaped. Bytes that are not valid
// UTF-8 are replaced instead of failing the whole message.
INSTANTIATE_TEST_SUITE_P(
    Messages, SignalingSendTest,
    testing::Values(
        SendCase{"HostCreate", signaling::HostCreate(),
                 R"({"source":"native","type":"host:create"})"},
        SendCase{"HostCreateWithSecret", signaling::HostCreate("s3cr3t"),
                 R"({"secret":"s3cr3t","source":"native","type":"host:create"})"},
        SendCase{"Grant", signaling::Grant("c1"), R"({"clientId":"c1","type":"host:grant"})"},
        SendCase{"Deny", signaling::Deny("c1"), R"({"clientId":"c1","type":"host:deny"})"},
        SendCase{"DescriptionWithClient", signaling::Description("v=0\r\n", "offer", "c1"),
                 R"({"clientId":"c1","sdp":{"sdp":"v=0\r\n","type":"offer"},"type":"sdp"})"},
        SendCase{"DescriptionWithoutClient", signaling::Description("v=0", "offer", ""),
                 R"({"sdp":{"sdp":"v=0","type":"offer"},"type":"sdp"})"},
        SendCase{
            "CandidateWithClient", signaling::Candidate("candidate:1", "video", "c1"),
            R"({"candidate":{"candidate":"candidate:1","sdpMid":"video"},"clientId":"c1","type":"ice"})"},
        SendCase{"CandidateWithoutClient", signaling::Candidate("candidate:1", "video", ""),
                 R"({"candidate":{"candidate":"candidate:1","sdpMid":"video"},"type":"ice"})"},
        SendCase{
            "Windows", signaling::Windows({"Juego ñ", "Notas \"x\""}, "Juego ñ"),
            R"({"current":"Juego ñ","type":"host:windows","windows":["Juego ñ","Notas \"x\""]})"},
        SendCase{"NoWindows", signaling::Windows({}, ""),
                 R"({"current":"","type":"host:windows","windows":[]})"},
        SendCase{
            "StatsWithAndWithoutFigures",
            signaling::Stats(
                {{"c1", 3500, 12u, 1.26}, {"c2", 800, std::nullopt, 250.0}, {"c3", 0, 0u, -1.0}},
                3200),
            R"({"clients":[{"clientId":"c1","estimateKbps":3500,"lossPercent":1.3,"rttMs":12},)"
            R"({"clientId":"c2","estimateKbps":800},{"clientId":"c3","estimateKbps":0,"rttMs":0}],)"
            R"("encoderKbps":3200,"type":"host:stats"})"},
        SendCase{"StatsWithoutPlayers", signaling::Stats({}, 15000),
                 R"({"clients":[],"encoderKbps":15000,"type":"host:stats"})"},
        // A title with bytes that are not UTF-8 must not stop the window list.
        SendCase{"InvalidUtf8IsReplaced", signaling::Windows({"bad\xff"}, "bad\xff"),
                 "{\"current\":\"bad\xef\xbf\xbd\",\"type\":\"host:windows\",\"windows\":["
                 "\"bad\xef\xbf\xbd\"]}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that the host's builders and the receiver agree on the "sdp" and "ice" shapes. Each
// serialized message must dispatch to the matching client callback with the same id, text, and
// type or mid.
TEST(SignalingSendTest, WhatTheHostSendsReadsBackAsTheSameMessage) {
    sk::test::SignalingRecorder recorder;
    // Dispatch results are not checked here; the recorded lines alone show that both messages were
    // handled, in order.
    signaling::Dispatch(signaling::Serialize(signaling::Description("v=0", "answer", "c9")),
                        recorder.Callbacks());
    signaling::Dispatch(signaling::Serialize(signaling::Candidate("cand", "audio", "c9")),
                        recorder.Callbacks());
    EXPECT_EQ(recorder.calls(),
              (Calls{"onClientDescription(c9,v=0,answer)", "onClientCandidate(c9,cand,audio)"}));
}

// One URL case; secure, host, port and target are compared only when valid is true. Port is a
// string and holds the scheme's default when the URL names none.
struct UrlCase {
    const char* url;
    bool valid;
    bool secure = false;
    const char* host = "";
    const char* port = "";
    const char* target = "";
};

class SignalingUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(SignalingUrlTest, Splits) {
    const UrlCase& c = GetParam();
    std::string error;
    const auto url = sk::WebSocketUrl::Parse(c.url, &error);
    // ASSERT ends the case on a mismatch, so the dereferences below never see an empty optional.
    ASSERT_EQ(url.has_value(), c.valid) << c.url;
    if (!c.valid) {
        // A rejected URL must also explain itself through the error out-parameter.
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
}

// Scheme matching ignores case, and wss sets secure. A missing port becomes 80 or 443 and a
// missing path becomes "/". A query is kept even right after the host, giving "/?token=1", the
// fragment is dropped, and IPv6 brackets are stripped from host. Rejected inputs: other schemes,
// an empty host, port 0, ports above 65535 or with non-digits, user info, an unclosed bracket, and
// no scheme at all.
INSTANTIATE_TEST_SUITE_P(
    Table, SignalingUrlTest,
    testing::Values(UrlCase{"ws://127.0.0.1:8080/ws", true, false, "127.0.0.1", "8080", "/ws"},
                    UrlCase{"ws://example.com", true, false, "example.com", "80", "/"},
                    UrlCase{"WSS://example.com/a/b?x=1#frag", true, true, "example.com", "443",
                            "/a/b?x=1"},
                    UrlCase{"wss://[::1]:9443/ws", true, true, "::1", "9443", "/ws"},
                    UrlCase{"ws://host?token=1", true, false, "host", "80", "/?token=1"},
                    UrlCase{"http://example.com/ws", false}, UrlCase{"ws://", false},
                    UrlCase{"ws://:80/ws", false}, UrlCase{"ws://host:0/", false},
                    UrlCase{"ws://host:70000/", false}, UrlCase{"ws://host:8x/", false},
                    UrlCase{"ws://user@host/", false}, UrlCase{"ws://[::1/", false},
                    UrlCase{"127.0.0.1:8080", false}));

}  // namespace
