/*
 * Parses the command line into SignalOptions, then reads the secrets those options name from files
 * or the environment. ParseSignalOptions only stores file names, so LoadSignalSecrets must run
 * afterwards to fill hostSecret, turnSecret and iceCredential. Every option takes exactly one
 * value and is checked as it is read; the first bad one ends parsing with the usage text and exit
 * code 2.
 */
#include "SignalOptions.h"

#include <charconv>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AccessPolicy.h"

namespace sk {
namespace {

// Accepts only a whole decimal number within [minimum, maximum]. Leading spaces, a '+', trailing
// text or an out-of-range value fail and leave `out` untouched; for unsigned types from_chars
// itself rejects '-', and "70000" for a uint16_t fails as out of range before the bounds check.
template <typename Number>
bool ParseNumber(const std::string& text, Number minimum, Number maximum, Number& out) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || value < minimum || value > maximum) {
        return false;
    }
    out = value;
    return true;
}

// A secret longer than this is not a password but a wrong file.
constexpr std::size_t kMaxSecretBytes = 4096;

// Returns the value of the first "NAME=" entry; the '=' in the prefix keeps SK_TURN_SECRET from
// matching SK_TURN_SECRET_OLD. An absent variable and an empty one both give an empty string.
std::string EnvironmentValue(const std::vector<std::string>& environment, const std::string& name) {
    const std::string prefix = name + "=";
    for (const std::string& entry : environment) {
        if (entry.starts_with(prefix)) {
            return entry.substr(prefix.size());
        }
    }
    return {};
}

// Returns no options, the message followed by the usage text, and exit code 2.
SignalOptionsResult UsageError(const std::string& message) {
    return {std::nullopt, message + "\n\n" + SignalUsage(), 2};
}

}  // namespace

std::string SignalUsage() {
    return "Usage: skylark-signal [options]\n"
           "  --port N               TCP port for pages and WebSocket (default 8080)\n"
           "  --bind ADDRESS         address to listen on (default 0.0.0.0, every interface)\n"
           "  --web DIR              folder with the pages (default: found beside the program)\n"
           "  --public-url URL       address players use, e.g. https://play.example.com\n"
           "  --trust-proxy ADDRESS  a reverse proxy at ADDRESS: take the client's address from\n"
           "                         its X-Forwarded-For (repeatable)\n"
           "  --allow-host NAME      another name the pages may be reached under (repeatable)\n"
           "  --host-secret FILE     a host that sends this secret may open sessions from\n"
           "                         elsewhere (otherwise only this PC may)\n"
           "  --tls-cert FILE        PEM certificate chain: serve HTTPS and WSS\n"
           "  --tls-key FILE         PEM private key for --tls-cert\n"
           "  --ice-server URL       STUN/TURN server for players (repeatable; 'none' for no\n"
           "                         server; default stun:stun.l.google.com:19302)\n"
           "  --ice-username NAME    user name for the TURN servers\n"
           "  --ice-credential-file FILE  password for the TURN servers (or SK_ICE_CREDENTIAL)\n"
           "  --turn-secret FILE     secret shared with the TURN server (use-auth-secret): each\n"
           "                         player gets a login of its own (or SK_TURN_SECRET)\n"
           "  --turn-ttl SECONDS     how long such a login lasts (default 43200)\n"
           "  --max-message BYTES    largest WebSocket message (default 65536)\n"
           "  --rate N               messages per second per player or page (default 50)\n"
           "  --max-connections N    connections at once (default 1024)\n"
           "  --max-per-address N    connections per remote address (default 64)\n"
           "  --max-sessions N       host sessions at once (default 64)\n"
           "  --max-sessions-per-address N  sessions per address other than this PC (default 4)\n"
           "  --max-pending N        players waiting for approval per session (default 8)\n"
           "  --help                 this text\n";
}

SignalOptionsResult ParseSignalOptions(const std::vector<std::string>& args) {
    SignalOptions options;
    bool iceGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            return {std::nullopt, SignalUsage(), 0};
        }
        // Every token except --help is read as an option followed by its value, so a last token
        // with no value is reported here: as a missing value when it starts with "--", else as
        // unknown. A stray word elsewhere is taken as an option, with the next token as its value,
        // and falls through to "Unknown option".
        if (i + 1 >= args.size()) {
            return UsageError(arg.starts_with("--") ? "Missing value after " + arg
                                                    : "Unknown argument: " + arg);
        }
        const std::string& value = args[++i];
        bool ok = true;
        if (arg == "--port") {
            ok = ParseNumber<std::uint16_t>(value, 0, 65535, options.port);
        } else if (arg == "--bind") {
            options.bindAddress = value;
        } else if (arg == "--web") {
            options.webDir = value;
        } else if (arg == "--public-url") {
            options.publicUrl = value;
            while (options.publicUrl.ends_with('/')) {
                options.publicUrl.pop_back();
            }
            ok = options.publicUrl.starts_with("http://") ||
                 options.publicUrl.starts_with("https://");
        } else if (arg == "--trust-proxy") {
            // This only checks that the value is an address the policy can read; a failure ends
            // parsing at the !ok test below.
            ok = AccessPolicy::CanonicalAddress(value).has_value();
            options.trustedProxies.push_back(value);
        } else if (arg == "--allow-host") {
            // A one-name policy tells whether the name itself is acceptable: a name the policy
            // refuses even when it is listed counts as a bad value.
            AccessPolicy::Config check;
            check.allowedHosts = {value};
            ok = !value.empty() && AccessPolicy(check).HostAllowed(value);
            options.allowedHosts.push_back(value);
        } else if (arg == "--host-secret") {
            options.hostSecretFile = value;
        } else if (arg == "--turn-secret") {
            options.turnSecretFile = value;
        } else if (arg == "--turn-ttl") {
            ok = ParseNumber<std::int64_t>(value, 60, 7 * 24 * 3600, options.turnTtlSeconds);
        } else if (arg == "--ice-credential-file") {
            options.iceCredentialFile = value;
        } else if (arg == "--tls-cert") {
            options.tlsCertFile = value;
        } else if (arg == "--tls-key") {
            options.tlsKeyFile = value;
        } else if (arg == "--ice-server") {
            // The first --ice-server replaces the default list instead of adding to it, so
            // "--ice-server none" alone leaves no ICE servers, and "none" after real URLs adds
            // nothing.
            if (!iceGiven) {
                options.iceServers.clear();
                iceGiven = true;
            }
            if (value != "none") {
                ok = value.starts_with("stun:") || value.starts_with("turn:") ||
                     value.starts_with("turns:");
                options.iceServers.push_back(value);
            }
        } else if (arg == "--ice-username") {
            options.iceUsername = value;
        } else if (arg == "--ice-credential") {
            // The flag stops LoadSignalSecrets from overwriting this value with SK_ICE_CREDENTIAL;
            // a credential file still replaces it.
            options.iceCredential = value;
            options.iceCredentialOnCommandLine = true;
        } else if (arg == "--max-message") {
            ok = ParseNumber<std::size_t>(value, 1024, 16 * 1024 * 1024, options.maxMessageBytes);
        } else if (arg == "--rate") {
            std::size_t rate = 0;
            ok = ParseNumber<std::size_t>(value, 1, 100000, rate);
            options.messagesPerSecond = static_cast<double>(rate);
        } else if (arg == "--max-connections") {
            ok = ParseNumber<std::size_t>(value, 1, 1000000, options.maxConnections);
        } else if (arg == "--max-per-address") {
            ok = ParseNumber<std::size_t>(value, 1, 1000000, options.maxPerAddress);
        } else if (arg == "--max-sessions") {
            ok = ParseNumber<std::size_t>(value, 1, 100000, options.maxSessions);
        } else if (arg == "--max-sessions-per-address") {
            ok = ParseNumber<std::size_t>(value, 1, 100000, options.maxSessionsPerAddress);
        } else if (arg == "--max-pending") {
            ok = ParseNumber<std::size_t>(value, 1, 1000, options.maxPendingPerSession);
        } else {
            return UsageError("Unknown option: " + arg);
        }
        if (!ok) {
            return UsageError("Bad value for " + arg + ": " + value);
        }
    }
    // Either both TLS files are given or neither; a lone one is a usage error.
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        return UsageError("--tls-cert and --tls-key go together");
    }
    return {options, "", 0};
}

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path;
        return false;
    }
    struct stat info {};
    // Reading one byte more than the limit tells an oversized file apart from one exactly at the
    // limit.
    std::string text(kMaxSecretBytes + 1, '\0');
    ssize_t length = -1;
    // A failed fstat leaves length at -1, so it is reported as unreadable.
    if (fstat(fd, &info) == 0) {
        length = read(fd, text.data(), text.size());
    }
    close(fd);
    if (length < 0) {
        error = "cannot read " + path;
        return false;
    }
    // Any group or other permission bit fails, even though the secret was already read: mode 0640
    // is refused, while 0600 and 0400 pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = path + " can be read by other users; make it private (chmod 600)";
        return false;
    }
    text.resize(static_cast<std::size_t>(length));
    // Keeps only the first line (the whole text when there is no newline), then trims trailing CR,
    // spaces and tabs, so a file saved with CRLF endings gives the same secret.
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    // The read length, not the trimmed text, decides "too long": a 4097-byte read fails even when
    // its first line is short. An empty first line gives "holds no secret" even when later lines
    // hold text.
    if (text.empty() || static_cast<std::size_t>(length) > kMaxSecretBytes) {
        error = path + (text.empty() ? " holds no secret" : " is too long for a secret");
        return false;
    }
    secret = text;
    return true;
}

// The host secret comes only from its file. The TURN secret comes from its file, else
// SK_TURN_SECRET. The ICE credential comes from its file, else the command line, else
// SK_ICE_CREDENTIAL. The first file that fails stops here with `error` set, and later secrets stay
// unread.
bool LoadSignalSecrets(SignalOptions& options, const std::vector<std::string>& environment,
                       std::string& error) {
    if (!options.hostSecretFile.empty() &&
        !ReadSecretFile(options.hostSecretFile, options.hostSecret, error)) {
        return false;
    }
    if (!options.turnSecretFile.empty()) {
        if (!ReadSecretFile(options.turnSecretFile, options.turnSecret, error)) {
            return false;
        }
    } else {
        // Without a file, the environment value replaces whatever turnSecret held; it is empty
        // when the variable is unset.
        options.turnSecret = EnvironmentValue(environment, "SK_TURN_SECRET");
    }
    if (!options.iceCredentialFile.empty()) {
        // Returns directly: a credential read from its file makes the command-line and environment
        // values irrelevant.
        return ReadSecretFile(options.iceCredentialFile, options.iceCredential, error);
    }
    if (!options.iceCredentialOnCommandLine) {
        options.iceCredential = EnvironmentValue(environment, "SK_ICE_CREDENTIAL");
    }
    return true;
}

}  // namespace sk
