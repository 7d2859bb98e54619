// skylark-signal: the signaling server, the player page and the host page on one port.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

extern char** environ;

#include "SignalOptions.h"
#include "SignalServer.h"
#include "StaticFiles.h"
#include "log/Log.h"

namespace {

std::filesystem::path ExecutablePath(const char* argv0) {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::absolute(argv0) : self;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    sk::SignalOptionsResult parsed = sk::ParseSignalOptions(args);
    if (!parsed.options) {
        std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    sk::SignalOptions options = *parsed.options;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    std::string secretError;
    if (!sk::LoadSignalSecrets(options, environment, secretError)) {
        sk::Log(sk::LogLevel::Error, "Signal: " + secretError);
        return 1;
    }
    if (options.iceCredentialOnCommandLine) {
        sk::Log(sk::LogLevel::Warn,
                "Signal: --ice-credential is visible to every user of this machine; prefer "
                "--ice-credential-file or SK_ICE_CREDENTIAL");
    }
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
    sk::SignalServer server(options);
    if (!server.Start()) {
        return 1;
    }
    server.Run();
    return 0;
}
