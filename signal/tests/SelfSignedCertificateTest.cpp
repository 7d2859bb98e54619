// The certificate the server makes for itself: made once, reused while it still fits this PC,
// replaced when it does not, and its key readable by nobody else.
#include "SelfSignedCertificate.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace sk {
namespace {

namespace fs = std::filesystem;

// Every Ensure call gets this as the current time in seconds unless a case overrides it, so
// validity and expiry checks never depend on the real clock.
constexpr std::int64_t kNow = 1'800'000'000;  // a fixed clock: 2027-01-15
// The host names the certificate is first made for; a later call that asks for a name outside this
// list must get a new certificate.
const std::vector<std::string> kNames = {"localhost", "gamepc"};
// IPv4 loopback, a LAN address and IPv6 loopback, so both address families must end up in the
// certificate.
const std::vector<std::string> kAddresses = {"127.0.0.1", "192.168.1.20", "::1"};

class SelfSignedCertificateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the path
        // of the directory it created.
        char pattern[] = "/tmp/sk-cert-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // dir_ sits two levels below the temporary root and is not created here, so
        // EnsureSelfSignedCertificate has to create the missing folders itself; the first test
        // then expects mode 0700 on it.
        dir_ = root_ / "config" / "skylark";
    }
    // Removing the whole root also removes the key, the certificate and their folder, so no case
    // sees another's files.
    void TearDown() override { fs::remove_all(root_); }

    // Records a failure with the returned error text but still returns the result, so a test keeps
    // running and its own checks then fail on the default-constructed value.
    SelfSignedCertificate Ensure(const std::vector<std::string>& names,
                                 const std::vector<std::string>& addresses,
                                 std::int64_t now = kNow) {
        SelfSignedCertificate result;
        std::string error;
        EXPECT_TRUE(EnsureSelfSignedCertificate(dir_, names, addresses, now, result, error))
            << error;
        return result;
    }

    fs::path root_;
    fs::path dir_;
};

// Keeps only the permission bits. A file that cannot be stat'ed yields 0, so a missing key never
// matches 0600.
unsigned Mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST_F(SelfSignedCertificateTest, FirstStartMakesAPrivateCertificateForThisPcsNames) {
    const SelfSignedCertificate made = Ensure(kNames, kAddresses);
    EXPECT_TRUE(made.created);
    EXPECT_EQ(Mode(made.keyFile), 0600u);
    EXPECT_EQ(Mode(made.certFile), 0600u);
    EXPECT_EQ(Mode(dir_), 0700u);
    EXPECT_EQ(made.fingerprint, CertificateFingerprint(made.certFile));
    // 32 bytes give 32 pairs of hex digits and 31 colons: 64 + 31 = 95 characters.
    EXPECT_EQ(made.fingerprint.size(), 32u * 3 - 1);  // "AB:" per byte of SHA-256

    FILE* in = std::fopen(made.certFile.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(certificate, nullptr);
    for (const std::string& name : kNames) {
        EXPECT_EQ(X509_check_host(certificate, name.c_str(), name.size(), 0, nullptr), 1) << name;
    }
    for (const std::string& address : kAddresses) {
        EXPECT_EQ(X509_check_ip_asc(certificate, address.c_str(), 0), 1) << address;
    }
    // A length of 0 makes X509_check_host take the length of the NUL-terminated name. A name and
    // an address outside the lists must not match.
    EXPECT_NE(X509_check_host(certificate, "other.example", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_ip_asc(certificate, "10.0.0.1", 0), 1);
    // Valid now, and for about 825 days, not much more (browsers refuse longer ones).
    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff splits the span from notBefore to notAfter into whole days plus leftover
    // seconds, so equal days means the span is kSelfSignedValidDays days plus less than one day.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                             X509_get0_notAfter(certificate)),
              1);
    EXPECT_EQ(days, kSelfSignedValidDays);
    time_t now = kNow;
    // A negative result means notBefore lies before kNow, so the certificate is already valid when
    // it is made.
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(certificate), &now), 0);
    X509_free(certificate);
}

TEST_F(SelfSignedCertificateTest, ReusedWhileItFitsReplacedWhenItDoesNot) {
    // One scenario: change, when set, alters the first certificate's files before the second call,
    // and replaced is the expected value of the second call's created flag.
    struct Case {
        const char* what;
        std::function<void(const SelfSignedCertificate&)> change;
        std::vector<std::string> names;
        std::vector<std::string> addresses;
        std::int64_t now;
        bool replaced;
    };
    // Dropping an address and a day passing keep the certificate, because it still covers
    // everything asked for. Any new name or address forces a new one. "About to expire" asks at
    // kNow plus (kSelfSignedValidDays - 1) days, when one day of validity is left, and that
    // already counts as too little.
    const Case cases[] = {
        {"nothing changed", nullptr, kNames, kAddresses, kNow, false},
        {"an address gone", nullptr, kNames, {"127.0.0.1"}, kNow, false},
        {"a day later", nullptr, kNames, kAddresses, kNow + 86400, false},
        {"a new address", nullptr, kNames, {"127.0.0.1", "10.1.2.3"}, kNow, true},
        {"a new host name", nullptr, {"localhost", "newname"}, kAddresses, kNow, true},
        {"about to expire", nullptr, kNames, kAddresses,
         kNow + (kSelfSignedValidDays - 1) * 86400LL, true},
        {"the key lost", [](const SelfSignedCertificate& c) { fs::remove(c.keyFile); }, kNames,
         kAddresses, kNow, true},
        {"the key garbled",
         [](const SelfSignedCertificate& c) { std::ofstream(c.keyFile) << "junk"; }, kNames,
         kAddresses, kNow, true},
        {"the certificate garbled",
         [](const SelfSignedCertificate& c) { std::ofstream(c.certFile) << "junk"; }, kNames,
         kAddresses, kNow, true},
    };
    for (const Case& c : cases) {
        // Each scenario starts from a first start; otherwise the previous case's certificate would
        // be reused and first.created would not hold.
        fs::remove_all(dir_);
        const SelfSignedCertificate first = Ensure(kNames, kAddresses);
        if (c.change) {
            c.change(first);
        }
        const SelfSignedCertificate second = Ensure(c.names, c.addresses, c.now);
        EXPECT_EQ(second.created, c.replaced) << c.what;
        // The fingerprint must change exactly when the certificate is replaced, and stay the same
        // when it is reused.
        EXPECT_EQ(second.fingerprint != first.fingerprint, c.replaced) << c.what;
        EXPECT_EQ(second.fingerprint, CertificateFingerprint(second.certFile)) << c.what;
        EXPECT_EQ(Mode(second.keyFile), 0600u) << c.what;
    }
}

// The environment is passed as "NAME=value" strings, so the test does not depend on the variables
// of the process running it.
TEST_F(SelfSignedCertificateTest, ConfigFolderFollowsXdgThenHome) {
    const struct {
        std::vector<std::string> environment;
        fs::path expected;
    } cases[] = {
        {{"HOME=/home/ana", "XDG_CONFIG_HOME=/cfg"}, "/cfg/skylark"},
        {{"HOME=/home/ana"}, "/home/ana/.config/skylark"},
        {{"HOME=/home/ana", "XDG_CONFIG_HOME=relative"}, "/home/ana/.config/skylark"},
        {{"HOME="}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SkylarkConfigDir(c.environment), c.expected);
    }
}

}  // namespace
}  // namespace sk
