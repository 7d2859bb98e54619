#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/IceServers.h"

namespace {

struct IceCase {
    const char* name;
    std::vector<std::string> urls;
    std::vector<std::string> relays;
    std::vector<std::string> warnings;  // text after "PeerConnection: bad ICE url "
};

class PeerConnectionIceTest : public testing::TestWithParam<IceCase> {};

std::vector<std::string> WarnLines(const std::string& errors) {
    std::vector<std::string> lines;
    const std::string marker = "[WARN ] PeerConnection: bad ICE url ";
    size_t at = 0;
    while ((at = errors.find(marker, at)) != std::string::npos) {
        const size_t end = errors.find('\n', at);
        lines.push_back(errors.substr(at + marker.size(), end - at - marker.size()));
        at = end;
    }
    return lines;
}

TEST_P(PeerConnectionIceTest, StunFirstThenTheRelaysThatParse) {
    const IceCase& c = GetParam();
    testing::internal::CaptureStderr();
    const sk::IceServers servers = sk::IceServers::Build(c.urls);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(servers.stun, "stun://stun.l.google.com:19302");
    EXPECT_EQ(servers.relays, c.relays);
    EXPECT_EQ(WarnLines(errors), c.warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerConnectionIceTest,
    testing::Values(
        IceCase{"EmptyListIsStunOnly", {}, {}, {}},
        IceCase{"RelayWithCredentials",
                {"turn:alice:s3cret@relay.example.com:3478"},
                {"turn://alice:s3cret@relay.example.com:3478"},
                {}},
        IceCase{"DefaultPortsAndTransport",
                {"turn:u:p@relay.example.com?transport=tcp", "turns:u:p@relay.example.com"},
                {"turn://u:p@relay.example.com:3478?transport=tcp",
                 "turns://u:p@relay.example.com:5349"},
                {}},
        IceCase{"SlashesAfterSchemeAndIpv6",
                {"TURN://u:p@[2001:db8::1]:3478"},
                {"turn://u:p@[2001:db8::1]:3478"},
                {}},
        IceCase{"CredentialsAreEscaped",
                {"turn:us@er:p:a%ss@relay.example.com:80"},
                {"turn://us%40er:p%3Aa%25ss@relay.example.com:80"},
                {}},
        IceCase{"BadEntriesAreSkippedInOrder",
                {"turn:u:p@a.example.com:80", "http://x", "turn:u:p@b.example.com:99999",
                 "turn:relay.example.com:3478", "turn:u:p@c.example.com?transport=sctp", "garbage",
                 "stun:stun.example.com:3478", "turn:u:p@d.example.com:81"},
                {"turn://u:p@a.example.com:80", "turn://u:p@d.example.com:81"},
                {"'http://x': unknown scheme 'http'",
                 "'turn:u:p@b.example.com:99999': bad port '99999'",
                 "'turn:relay.example.com:3478': a relay needs a user name and a password",
                 "'turn:u:p@c.example.com?transport=sctp': unknown transport 'sctp'",
                 "'garbage': no scheme",
                 "'stun:stun.example.com:3478': only one STUN server is used, the public one"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
