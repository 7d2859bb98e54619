/*
 * Checks peer JSON: members must be of the expected type, with sizes and counts within the
 * constants below, and strings limited to known values or character sets. Relayed parts are built
 * fresh from checked members only, so anything else a peer adds is dropped. A failed check yields
 * null or nullopt, never a partial result. Device names and logged types pass through
 * PrintableText, and CutUtf8 keeps byte cuts on UTF-8 sequence boundaries.
 */
#include "MessageValidation.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

#include "log/PrintableText.h"

namespace sk {
namespace {

using Json = nlohmann::json;

// A device name's final byte bound; the raw name is first cut to four times this.
constexpr std::size_t kMaxDeviceBytes = 64;
// The most titles one "host:windows" message may list.
constexpr std::size_t kMaxWindows = 500;
constexpr std::size_t kMaxTitleBytes = 1024;
// Bounds of the figures in "host:stats": 10 Gbit/s, a minute of round trip.
constexpr std::uint64_t kMaxKbps = 10'000'000;
constexpr std::uint64_t kMaxRttMs = 60'000;
// How much of a peer's message type a log line quotes.
constexpr std::size_t kLoggedTypeCharacters = 40;
// A media id is an SDP token (RFC 4566); browsers and webrtcbin use short ones.
constexpr std::size_t kMaxMidBytes = 32;
// The longest candidate line relayed, in bytes.
constexpr std::size_t kMaxCandidateBytes = 1024;

// Returns null both for a missing member and for one of another type, so callers test a single
// pointer.
const Json* ObjectMember(const Json& message, const char* name) {
    auto it = message.find(name);
    if (it == message.end() || !it->is_object()) {
        return nullptr;
    }
    return &*it;
}

// A whole number from 0 to `limit`, as JSON writes counts.
bool BoundedCount(const Json& value, std::uint64_t limit) {
    // JSON parses non-negative integers as unsigned, so -1 and 5.0 both fail here.
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= limit;
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // If the byte at `limit` is a continuation byte (10xxxxxx), the cut would split a sequence, so
    // step back to its lead byte and cut before it. For "aé" (61 C3 A9) with limit 2, text[2] is
    // A9, end steps back to 1, and the result is "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

// RTCSdpType values; anything else is not a description.
bool KnownSdpType(const std::string& type) {
    return type == "offer" || type == "answer" || type == "pranswer" || type == "rollback";
}

// An SDP token: what a media id may be.
bool IsSdpToken(const std::string& text, std::size_t maxBytes) {
    // Apart from letters and digits, these are the only characters a token may hold.
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`{|}~";
    return text.size() <= maxBytes && std::all_of(text.begin(), text.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               // isalnum gets the byte as unsigned char, because a negative char value is outside
               // its allowed range.
               return std::isalnum(byte) || kSymbols.find(c) != std::string_view::npos;
           });
}

// A candidate line is printable ASCII (RFC 8839); an empty one ends the candidates.
bool IsCandidateLine(const std::string& line) {
    return line.size() <= kMaxCandidateBytes && std::all_of(line.begin(), line.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               // Space through tilde only: tabs, line breaks and any non-ASCII byte fail, while an
               // empty line passes.
               return byte >= 0x20 && byte < 0x7f;
           });
}

// One client's figures in "host:stats", checked, or null.
Json CheckedClientFigures(const Json& entry) {
    const std::string* clientId = entry.is_object() ? StringMember(entry, "clientId") : nullptr;
    auto estimate = clientId ? entry.find("estimateKbps") : entry.end();
    // A missing clientId, a missing estimate or one above kMaxKbps rejects the entry. rttMs and
    // lossPercent are optional but must be in range when present.
    if (clientId == nullptr || estimate == entry.end() || !BoundedCount(*estimate, kMaxKbps)) {
        return nullptr;
    }
    Json figures = {{"clientId", *clientId}, {"estimateKbps", *estimate}};
    if (auto rtt = entry.find("rttMs"); rtt != entry.end()) {
        if (!BoundedCount(*rtt, kMaxRttMs)) {
            return nullptr;
        }
        figures["rttMs"] = *rtt;
    }
    if (auto loss = entry.find("lossPercent"); loss != entry.end()) {
        // Unlike the counts, loss may be any number, fractions and signed values included, within
        // 0 to 100. For example, 2.5 passes while -1 and 101 fail.
        if (!loss->is_number() || !(loss->get<double>() >= 0 && loss->get<double>() <= 100)) {
            return nullptr;
        }
        // Stored as a double, whatever number type arrived.
        figures["lossPercent"] = loss->get<double>();
    }
    return figures;
}

}  // namespace

const std::string* StringMember(const Json& message, const char* name) {
    auto it = message.find(name);
    if (it == message.end() || !it->is_string()) {
        return nullptr;
    }
    // Points into `message`, so it stays valid only while that JSON lives unchanged.
    return it->get_ptr<const std::string*>();
}

std::string CleanDeviceName(const std::string& raw) {
    // The filter every peer string goes through, then the blanks it may leave at the ends.
    std::string clean = PrintableText(CutUtf8(raw, 4 * kMaxDeviceBytes), kMaxDeviceBytes);
    // A trailing "…" is dropped before trimming, so the name carries no cut mark.
    if (clean.ends_with("…")) {
        clean.resize(clean.size() - std::string_view("…").size());
    }
    const auto first = clean.find_first_not_of(' ');
    if (first == std::string::npos) {
        // Empty or all blanks once filtered.
        return "unknown";
    }
    clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
    // Trims both ends, then cuts again on a UTF-8 boundary so the result never exceeds
    // kMaxDeviceBytes bytes.
    return CutUtf8(clean, kMaxDeviceBytes);
}

std::string LoggedType(const std::string& type) {
    return PrintableText(type, kLoggedTypeCharacters);
}

Json RelayedCandidate(const Json& message) {
    const Json* candidate = ObjectMember(message, "candidate");
    const std::string* line = candidate ? StringMember(*candidate, "candidate") : nullptr;
    // A missing candidate object, a non-string line or a line failing IsCandidateLine rejects the
    // message.
    if (line == nullptr || !IsCandidateLine(*line)) {
        return nullptr;
    }
    Json relayed = {{"candidate", *line}};
    // A string sdpMid that is not a short token rejects the whole candidate; a non-string sdpMid
    // is just left out.
    if (const std::string* mid = StringMember(*candidate, "sdpMid")) {
        if (!IsSdpToken(*mid, kMaxMidBytes)) {
            return nullptr;
        }
        relayed["sdpMid"] = *mid;
    }
    auto index = candidate->find("sdpMLineIndex");
    // A missing, negative or fractional index is dropped rather than rejecting the candidate.
    if (index != candidate->end() && index->is_number_unsigned()) {
        relayed["sdpMLineIndex"] = *index;
    }
    return relayed;
}

Json RelayedDescription(const Json& message) {
    const Json* sdp = ObjectMember(message, "sdp");
    const std::string* sdpType = sdp ? StringMember(*sdp, "type") : nullptr;
    const std::string* sdpText = sdp ? StringMember(*sdp, "sdp") : nullptr;
    // Only the type is restricted; the SDP text is relayed unchanged.
    if (sdpType == nullptr || sdpText == nullptr || !KnownSdpType(*sdpType)) {
        return nullptr;
    }
    return {{"type", *sdpType}, {"sdp", *sdpText}};
}

std::string KnownConnectionState(const std::string& state) {
    static const char* const kStates[] = {"new",          "connecting", "connected",
                                          "disconnected", "failed",     "closed"};
    for (const char* known : kStates) {
        if (state == known) {
            return state;
        }
    }
    // Any other value, including the same words in another case, becomes "unknown" rather than
    // being passed on.
    return "unknown";
}

bool IsWindowTitle(const std::string& title) {
    // Only the byte length is bounded; the characters are not checked here.
    return title.size() <= kMaxTitleBytes;
}

std::optional<WindowList> CheckedWindowList(const Json& message) {
    auto windows = message.find("windows");
    const std::string* current = StringMember(message, "current");
    // Requires an array of at most kMaxWindows strings, each within the title bound, and a string
    // `current`. `current` need not be one of the titles.
    if (windows == message.end() || !windows->is_array() || windows->size() > kMaxWindows ||
        current == nullptr || !std::all_of(windows->begin(), windows->end(), [](const Json& title) {
            return title.is_string() && IsWindowTitle(title.get_ref<const std::string&>());
        })) {
        return std::nullopt;
    }
    return WindowList{*windows, *current};
}

Json CheckedStats(const Json& message, std::size_t maxClients) {
    auto clients = message.find("clients");
    auto encoderKbps = message.find("encoderKbps");
    // `clients` must be an array of at most maxClients entries; an empty array passes.
    if (clients == message.end() || !clients->is_array() || clients->size() > maxClients ||
        encoderKbps == message.end() || !BoundedCount(*encoderKbps, kMaxKbps)) {
        return nullptr;
    }
    Json checked = Json::array();
    for (const Json& entry : *clients) {
        Json figures = CheckedClientFigures(entry);
        if (figures.is_null()) {
            // One bad entry rejects the whole message, not just that client.
            return nullptr;
        }
        checked.push_back(std::move(figures));
    }
    // The type is written here rather than copied from the peer.
    return {{"type", "host:stats"}, {"encoderKbps", *encoderKbps}, {"clients", std::move(checked)}};
}

}  // namespace sk
