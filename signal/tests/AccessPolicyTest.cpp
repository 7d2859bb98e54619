// The server's trust rules: who is this PC, whose word counts for a client's address, and
// which Host and Origin values a request may carry. Tables of hostile requests, no sockets.
#include "AccessPolicy.h"

#include <gtest/gtest.h>

namespace sk {
namespace {

AccessPolicy::Config ProxiedConfig() {
    AccessPolicy::Config config;
    config.trustedProxies = {"127.0.0.1", "10.0.0.2"};
    config.publicUrl = "https://play.example.com";
    config.allowedHosts = {"gamepc.lan"};
    return config;
}

TEST(AccessPolicyTest, ClientAddressAndThisPcComeFromTheSocketUnlessATrustedProxyVouches) {
    const AccessPolicy direct({});
    const AccessPolicy proxied(ProxiedConfig());
    struct Case {
        const AccessPolicy* policy;
        std::string peer;
        std::optional<std::string> forwarded;
        bool ok;
        std::string address;
        bool thisPc;
    };
    const Case cases[] = {
        // Without a configured proxy the header means nothing.
        {&direct, "127.0.0.1", std::nullopt, true, "127.0.0.1", true},
        {&direct, "127.0.0.5", std::nullopt, true, "127.0.0.5", true},
        {&direct, "::1", std::nullopt, true, "::1", true},
        {&direct, "::ffff:127.0.0.1", std::nullopt, true, "127.0.0.1", true},
        {&direct, "::ffff:192.168.1.7", std::nullopt, true, "192.168.1.7", false},
        {&direct, "203.0.113.9", std::string("127.0.0.1"), true, "203.0.113.9", false},
        {&direct, "127.0.0.1", std::string("203.0.113.9"), true, "127.0.0.1", true},
        // A client that is not a configured proxy forges the header: ignored.
        {&proxied, "203.0.113.9", std::string("127.0.0.1"), true, "203.0.113.9", false},
        {&proxied, "10.0.0.3", std::string("127.0.0.1"), true, "10.0.0.3", false},
        // From a proxy: the right-most hop that is not a trusted proxy, never this PC.
        {&proxied, "127.0.0.1", std::string("198.51.100.1"), true, "198.51.100.1", false},
        {&proxied, "127.0.0.1", std::string("127.0.0.1"), true, "127.0.0.1", false},
        {&proxied, "127.0.0.1", std::string("1.1.1.1, 198.51.100.1"), true, "198.51.100.1", false},
        {&proxied, "127.0.0.1", std::string("127.0.0.1, 198.51.100.1, 10.0.0.2"), true,
         "198.51.100.1", false},
        {&proxied, "127.0.0.1", std::string("garbage, 198.51.100.1"), true, "198.51.100.1", false},
        {&proxied, "127.0.0.1", std::string("198.51.100.1:4711"), true, "198.51.100.1", false},
        {&proxied, "127.0.0.1", std::string("[2001:db8::1]:4711"), true, "2001:db8::1", false},
        {&proxied, "127.0.0.1", std::string("2001:DB8::1"), true, "2001:db8::1", false},
        // A proxy that does not say for whom: its own address, still not this PC.
        {&proxied, "127.0.0.1", std::nullopt, true, "127.0.0.1", false},
        // Malformed headers from a proxy refuse the request instead of falling back.
        {&proxied, "127.0.0.1", std::string(""), false, "", false},
        {&proxied, "127.0.0.1", std::string("unknown"), false, "", false},
        {&proxied, "127.0.0.1", std::string("198.51.100.1, "), false, "", false},
        {&proxied, "127.0.0.1", std::string("198.51.100.1,evil"), false, "", false},
        {&proxied, "127.0.0.1", std::string("1.2.3.4.5"), false, "", false},
        {&proxied, "127.0.0.1", std::string("[::1"), false, "", false},
        {&proxied, "127.0.0.1", std::string("1.2.3.4:99999x"), false, "", false},
        {&proxied, "127.0.0.1", std::string("127.0.0.1\r\n"), false, "", false},
    };
    for (const Case& c : cases) {
        const auto client = c.policy->ResolveClient(
            c.peer, c.forwarded ? std::optional<std::string_view>(*c.forwarded) : std::nullopt);
        const std::string what = c.peer + " / " + c.forwarded.value_or("(none)");
        EXPECT_EQ(client.ok, c.ok) << what;
        if (c.ok) {
            EXPECT_EQ(client.address, c.address) << what;
            EXPECT_EQ(client.thisPc, c.thisPc) << what;
        } else {
            EXPECT_FALSE(client.error.empty()) << what;
        }
    }
    // A chain of trusted proxies only, as long as the walk allows.
    std::string chain = "198.51.100.1";
    for (int i = 0; i < 15; ++i) {
        chain += ", 10.0.0.2";
    }
    EXPECT_EQ(proxied.ResolveClient("127.0.0.1", chain).address, "198.51.100.1");
    EXPECT_FALSE(proxied.ResolveClient("127.0.0.1", chain + ", 10.0.0.2").ok);
}

TEST(AccessPolicyTest, HostMustNameThisMachineAndOriginMustMatchIt) {
    const AccessPolicy policy(ProxiedConfig());
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        bool hostOk;
        bool originOk;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080", true, true},
        {"localhost:8080", "http://localhost:8080", true, true},
        {"LOCALHOST:8080", "http://localhost:8080", true, true},
        {"[::1]:8080", "http://[::1]:8080", true, true},
        {"192.168.1.20:8080", "http://192.168.1.20:8080", true, true},
        {"192.168.1.20:8080", "https://192.168.1.20:8080", true, true},
        {"gamepc.lan:8080", "http://gamepc.lan:8080", true, true},
        {"play.example.com", "https://play.example.com", true, true},
        // The public URL is accepted as the origin whatever Host a proxy passes on.
        {"127.0.0.1:8080", "https://play.example.com", true, true},
        // DNS rebinding: a name of the attacker's that resolves to us.
        {"rebind.evil.example:8080", "http://rebind.evil.example:8080", false, false},
        {"127.0.0.1.evil.example:8080", "http://127.0.0.1.evil.example:8080", false, false},
        {"localhost.evil.example:8080", "http://localhost.evil.example:8080", false, false},
        {"play.example.com.evil.example", "https://play.example.com.evil.example", false, false},
        // Another site's page talking to us by address.
        {"127.0.0.1:8080", "http://evil.example", true, false},
        {"127.0.0.1:8080", "http://127.0.0.1:9999", true, false},
        {"127.0.0.1:8080", "http://127.0.0.1:8080.evil.example", true, false},
        {"127.0.0.1:8080", "null", true, false},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/path", true, false},
        {"127.0.0.1:8080", "file://", true, false},
        {"127.0.0.1:8080", "", true, false},
        // Malformed Host values.
        {"", std::nullopt, false, false},
        {":8080", std::nullopt, false, false},
        {"127.0.0.1:80:80", std::nullopt, false, false},
        {"127.0.0.1:http", std::nullopt, false, false},
        {"[evil.example]:80", std::nullopt, false, false},
        {"evil.example@127.0.0.1", std::nullopt, false, false},
        {"gamepc.lan\r\nX: y", std::nullopt, false, false},
        {std::string(300, 'a'), std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy.HostAllowed(c.host), c.hostOk) << c.host;
        if (c.origin) {
            EXPECT_EQ(policy.OriginAllowed(*c.origin, c.host), c.originOk)
                << c.host << " from " << *c.origin;
        }
    }
}

}  // namespace
}  // namespace sk
