#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace sk {

// The certificate the server makes for itself when it is given none, so that players on other
// machines get HTTPS (browsers give the Gamepad API only to secure pages). It is kept in the
// user's configuration folder and reused while it still names this PC and stays valid.
//
// Threads: the functions share no state; call them from any thread.
struct SelfSignedCertificate {
    std::filesystem::path certFile;  // PEM certificate
    std::filesystem::path keyFile;   // PEM private key, mode 0600
    std::string fingerprint;         // SHA-256 of the certificate, "AB:CD:..."
    bool created = false;            // made now (first start, or this PC's names changed)
    // The two files' contents as read or written under the folder's lock: another server
    // starting at the same moment may replace the files, never this pair.
    std::string certPem;
    std::string keyPem;
};

// Days a new certificate is valid: the longest browsers accept for a certificate they are told
// to trust.
inline constexpr int kSelfSignedValidDays = 825;

// $XDG_CONFIG_HOME/skylark, else $HOME/.config/skylark; empty when neither is set.
std::filesystem::path SkylarkConfigDir(const std::vector<std::string>& environment);

// Reuses the certificate in `dir` when its key matches, it names every one of `names` (DNS) and
// `addresses` (IP) and stays valid for another day after `unixNow`; otherwise makes a new one
// (EC P-256, kSelfSignedValidDays) and replaces the files atomically. False with `error` set
// when the folder or the files cannot be written.
bool EnsureSelfSignedCertificate(const std::filesystem::path& dir,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& addresses, std::int64_t unixNow,
                                 SelfSignedCertificate& result, std::string& error);

// The SHA-256 fingerprint of the first certificate in a PEM file ("AB:CD:..."); empty when the
// file holds none.
std::string CertificateFingerprint(const std::filesystem::path& certFile);
std::string CertificateFingerprint(X509& certificate);

}  // namespace sk
