#include "net/AnswerMedia.h"

#include <cctype>
#include <vector>

namespace sk {
namespace {

// An answer is small; a longer one is not read past this many lines.
constexpr std::size_t kMaxLines = 2000;

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < kMaxLines) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        text.remove_prefix(start);
        const std::size_t end = text.find(' ');
        words.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    return words;
}

struct Section {
    std::string_view port;
    std::string_view firstFormat;
    bool bundleOnly = false;
    std::string codec;
};

// "a=rtpmap:96 H264/90000" for `format` "96": "H264".
std::string EncodingName(std::string_view line, std::string_view format) {
    constexpr std::string_view kRtpmap = "a=rtpmap:";
    if (line.substr(0, kRtpmap.size()) != kRtpmap) {
        return {};
    }
    const std::vector<std::string_view> words = Words(line.substr(kRtpmap.size()));
    if (words.size() < 2 || words[0] != format) {
        return {};
    }
    std::string name(words[1].substr(0, words[1].find('/')));
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

std::optional<std::string> AcceptedCodec(std::string_view sdp, std::string_view media) {
    std::optional<Section> found;
    bool inside = false;
    for (const std::string_view line : Lines(sdp)) {
        if (line.substr(0, 2) == "m=") {
            if (found) {
                break;  // the first section of that kind is the one
            }
            const std::vector<std::string_view> words = Words(line.substr(2));
            inside = !words.empty() && words[0] == media;
            if (inside) {
                found = Section{words.size() > 1 ? words[1] : "0",
                                words.size() > 3 ? words[3] : std::string_view(),
                                false,
                                {}};
            }
        } else if (inside && line == "a=bundle-only") {
            found->bundleOnly = true;
        } else if (inside && found->codec.empty() && !found->firstFormat.empty()) {
            found->codec = EncodingName(line, found->firstFormat);
        }
    }
    if (!found) {
        return std::nullopt;
    }
    if (found->port == "0" && !found->bundleOnly) {
        return std::string();
    }
    if (found->codec.empty()) {
        // Accepted, with a payload type the answer does not name: say which one.
        return found->firstFormat.empty() ? std::string("unknown")
                                          : std::string(found->firstFormat);
    }
    return found->codec;
}

}  // namespace sk
