/*
 * Builds the list of TURN server entries for the peer connections. Settings come from the
 * environment, then from turn.txt files, then from the built-in defaults. The url setting may hold
 * several comma-separated servers, and each gets the same user and password embedded after its
 * scheme. A url of off, or SK_TURN_OFF set to 1, yields an empty list.
 */
#include "app/IceConfig.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app/ConfigLookup.h"

namespace sk {
namespace {

// A public relay for players on other networks, used when nothing is configured.
constexpr const char* kDefaultTurnUrls =
    "turn:openrelay.metered.ca:80,turn:openrelay.metered.ca:443,"
    "turn:openrelay.metered.ca:443?transport=tcp";
// User and password of the built-in relays, used only together with kDefaultTurnUrls.
constexpr const char* kDefaultTurnUser = "zyhrloxodjkoqzfz";
constexpr const char* kDefaultTurnPass = "zyhrloxodjkoqzfz";

struct TurnSettings {
    std::string url;
    std::string user;
    std::string pass;
};

void ReadEnvironment(TurnSettings& settings) {
    // A variable that is set replaces the field with its trimmed value; an unset one leaves the
    // field as it was.
    const auto read = [](const char* name, std::string& into) {
        if (const char* value = std::getenv(name)) {
            into = TrimConfigText(value);
        }
    };
    read("SK_TURN_URL", settings.url);
    read("SK_TURN_USER", settings.user);
    read("SK_TURN_PASS", settings.pass);
}

std::string ToLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
    });
    return text;
}

// Applies the "key = value" lines of one turn.txt; a missing or unreadable file changes nothing.
void ApplyTurnFile(const std::filesystem::path& file, TurnSettings& settings) {
    std::ifstream in(file);
    std::string line;
    while (in && std::getline(in, line)) {
        const std::string trimmed = TrimConfigText(line);
        if (trimmed.empty() || trimmed.front() == '#') {
            continue;
        }
        // Splits at the first '=', so a value may itself contain '='; lines without one are
        // skipped. Example: "Pass = a=b" sets pass to "a=b".
        const size_t equals = trimmed.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key =
            ToLower(TrimConfigText(std::string_view(trimmed).substr(0, equals)));
        std::string value = TrimConfigText(std::string_view(trimmed).substr(equals + 1));
        // Keys are matched case-insensitively, unknown keys are ignored, and a later line with the
        // same key wins.
        if (key == "url") {
            settings.url = std::move(value);
        } else if (key == "user") {
            settings.user = std::move(value);
        } else if (key == "pass") {
            settings.pass = std::move(value);
        }
    }
}

}  // namespace

std::string EmbedTurnCredentials(const std::string& entry, const std::string& user,
                                 const std::string& pass) {
    const size_t colon = entry.find(':');
    if (user.empty() || colon == std::string::npos) {
        return entry;
    }
    // Example: "turn:host:443" with user u and pass p gives "turn:u:p@host:443"; an empty pass
    // still adds the ':' and the '@'.
    return entry.substr(0, colon) + ":" + user + ":" + pass + "@" + entry.substr(colon + 1);
}

namespace {

// Environment first; turn.txt only when it gave no url, nearest file first, stopping at the
// first file that sets one (user and pass from nearer files that set no url stay).
std::vector<std::string> LoadTurnServersFrom(const std::vector<std::filesystem::path>& turnFiles) {
    if (const char* off = std::getenv("SK_TURN_OFF");
        off != nullptr && std::string_view(off) == "1") {
        return {};
    }
    TurnSettings settings;
    ReadEnvironment(settings);
    // Files are read only when the environment gave no url, yet a user or pass set in a file still
    // overrides the environment's.
    if (settings.url.empty()) {
        for (const std::filesystem::path& file : turnFiles) {
            ApplyTurnFile(file, settings);
            if (!settings.url.empty()) {
                break;
            }
        }
    }
    if (settings.url == "off" || settings.url == "OFF") {
        return {};
    }
    if (settings.url.empty()) {
        // With no url configured, all three fields take the built-in values, so any user or pass
        // set earlier is discarded.
        settings = {kDefaultTurnUrls, kDefaultTurnUser, kDefaultTurnPass};
    }

    std::vector<std::string> servers;
    std::string_view rest = settings.url;
    while (true) {
        const size_t comma = rest.find(',');
        // Empty pieces from doubled or trailing commas are skipped. Example: "turn:a:1,
        // ,turn:b:2," yields two servers.
        const std::string piece = TrimConfigText(rest.substr(0, comma));
        if (!piece.empty()) {
            servers.push_back(EmbedTurnCredentials(piece, settings.user, settings.pass));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return servers;
}

}  // namespace

std::vector<std::string> LoadTurnServers() {
    return LoadTurnServersFrom(FindConfigFile("turn.txt"));
}

std::vector<std::string> LoadTurnServers(const std::filesystem::path& workingDir,
                                         const std::filesystem::path& executableDir) {
    return LoadTurnServersFrom(FindConfigFile("turn.txt", workingDir, executableDir));
}

}  // namespace sk
