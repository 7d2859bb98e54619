// skylark-signal: the signaling server, the player page and the host page on one port.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

// Declared here for the loop in main that copies the environment into a vector.
extern char** environ;

#include "NetworkAddresses.h"
#include "SelfSignedCertificate.h"
#include "SignalOptions.h"
#include "SignalServer.h"
#include "StaticFiles.h"
#include "log/Log.h"

namespace {

// /proc/self/exe names the running binary; if it cannot be read, argv[0] is made absolute against
// the current directory instead.
std::filesystem::path ExecutablePath(const char* argv0) {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::absolute(argv0) : self;
}

// Without --tls-cert/--tls-key: the certificate made for this PC (at the first start, or
// again when its names or addresses changed), so that players elsewhere get HTTPS.
bool UseOwnCertificate(sk::SignalOptions& options, const std::vector<std::string>& environment) {
    const std::filesystem::path dir = sk::SkylarkConfigDir(environment);
    if (dir.empty()) {
        sk::Log(sk::LogLevel::Error,
                "Signal: no HOME or XDG_CONFIG_HOME to keep a certificate in; give one with "
                "--tls-cert and --tls-key");
        return false;
    }
    std::vector<std::string> names = {"localhost"};
    // The buffer holds 256 bytes and gethostname gets one less, so with the zero fill the name
    // always ends in a terminator, even if truncated.
    char hostName[256] = {};
    if (::gethostname(hostName, sizeof hostName - 1) == 0 && hostName[0] != '\0' &&
        std::string(hostName) != "localhost") {
        names.emplace_back(hostName);
    }
    // Loopback addresses first, then every local network address, all of which go into the
    // certificate.
    std::vector<std::string> addresses = {"127.0.0.1", "::1"};
    for (const std::string& address : sk::LocalNetworkAddresses()) {
        addresses.push_back(address);
    }
    sk::SelfSignedCertificate certificate;
    std::string error;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (!sk::EnsureSelfSignedCertificate(dir, names, addresses, now, certificate, error)) {
        sk::Log(sk::LogLevel::Error,
                "Signal: " + error + "; give a certificate with --tls-cert and --tls-key");
        return false;
    }
    sk::Log(sk::LogLevel::Info, std::string("Signal: ") +
                                    (certificate.created ? "made a certificate for this PC: "
                                                         : "using this PC's certificate: ") +
                                    certificate.certFile.string());
    // Both the file paths and the PEM contents are kept in the options.
    options.tlsCertFile = certificate.certFile.string();
    options.tlsKeyFile = certificate.keyFile.string();
    options.tlsCertPem = std::move(certificate.certPem);
    options.tlsKeyPem = std::move(certificate.keyPem);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    sk::SignalOptionsResult parsed = sk::ParseSignalOptions(args);
    if (!parsed.options) {
        // A result without options ends the program: the message goes to stdout when the exit code
        // is 0, else to stderr, and that code is returned.
        std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    sk::SignalOptions options = *parsed.options;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    std::string secretError;
    // Secrets are resolved with the environment copied above; any failure stops start-up with exit
    // code 1.
    if (!sk::LoadSignalSecrets(options, environment, secretError)) {
        sk::Log(sk::LogLevel::Error, "Signal: " + secretError);
        return 1;
    }
    if (options.iceCredentialOnCommandLine) {
        sk::Log(sk::LogLevel::Warn,
                "Signal: --ice-credential is visible to every user of this machine; prefer "
                "--ice-credential-file or SK_ICE_CREDENTIAL");
    }
    // With no --tls-cert given, the program makes or reuses its own certificate; failing that, it
    // exits with 1.
    if (options.tlsCertFile.empty() && !UseOwnCertificate(options, environment)) {
        return 1;
    }
    // Without --web the pages are looked up from the executable's location; with --web the folder
    // must contain player.html before the server starts.
    if (options.webDir.empty()) {
        options.webDir = sk::DefaultWebDir(ExecutablePath(argv[0])).string();
        if (options.webDir.empty()) {
            sk::Log(
                sk::LogLevel::Error,
                "Signal: cannot find the pages (web/player.html); give their folder with --web");
            return 1;
        }
    } else if (!std::filesystem::is_regular_file(std::filesystem::path(options.webDir) /
                                                 "player.html")) {
        sk::Log(sk::LogLevel::Error, "Signal: no player.html in --web " + options.webDir);
        return 1;
    }
    // main returns 0 only after Start succeeded and Run has returned.
    sk::SignalServer server(options);
    if (!server.Start()) {
        return 1;
    }
    server.Run();
    return 0;
}
