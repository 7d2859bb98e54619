#include "net/AnswerMedia.h"

#include <cctype>

namespace sk {
namespace {

// An answer is small; a longer one is not read past this many lines.
constexpr std::size_t kMaxLines = 2000;

// Attributes a transport needs, which a rejected section may lack.
constexpr std::string_view kTransportAttributes[] = {
    "a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:", "a=setup:"};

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

bool StartsWith(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

// "a=rtpmap:96 H264/90000" for `format` "96": "H264".
std::string EncodingName(std::string_view line, std::string_view format) {
    constexpr std::string_view kRtpmap = "a=rtpmap:";
    if (!StartsWith(line, kRtpmap)) {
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

// One media section: its lines [first, end) of the answer and what they say.
struct MediaBlock {
    size_t first = 0;  // index of the m= line
    size_t end = 0;    // one past the last line
    std::string_view media;
    std::string_view port;
    std::string_view firstFormat;  // the first payload type it kept
    bool bundleOnly = false;
    std::string codec;  // the encoding name of firstFormat, when the section names it

    bool rejected() const { return SectionRejected(port, bundleOnly); }
};

// The one reading of an answer's media sections.
std::vector<MediaBlock> ReadBlocks(const std::vector<std::string_view>& lines) {
    std::vector<MediaBlock> blocks;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (StartsWith(lines[i], "m=")) {
            if (!blocks.empty()) {
                blocks.back().end = i;
            }
            const std::vector<std::string_view> words = Words(lines[i].substr(2));
            MediaBlock block;
            block.first = i;
            block.end = lines.size();
            block.media = words.empty() ? std::string_view() : words[0];
            // A section without a port cannot carry anything: as port 0.
            block.port = words.size() > 1 ? words[1] : "0";
            block.firstFormat = words.size() > 3 ? words[3] : std::string_view();
            blocks.push_back(block);
        } else if (blocks.empty()) {
            continue;  // the session part
        } else if (lines[i] == "a=bundle-only") {
            blocks.back().bundleOnly = true;
        } else if (blocks.back().codec.empty() && !blocks.back().firstFormat.empty()) {
            blocks.back().codec = EncodingName(lines[i], blocks.back().firstFormat);
        }
    }
    return blocks;
}

}  // namespace

bool SectionRejected(std::string_view port, bool bundleOnly) {
    return (port == "0" || StartsWith(port, "0/")) && !bundleOnly;
}

AnswerSummary::AnswerSummary(std::string_view sdp) {
    for (const MediaBlock& block : ReadBlocks(Lines(sdp))) {
        Section section;
        section.media = std::string(block.media);
        section.rejected = block.rejected();
        if (!section.rejected) {
            // Accepted, with a payload type the answer does not name: say which one.
            section.codec = !block.codec.empty()        ? block.codec
                            : block.firstFormat.empty() ? std::string("unknown")
                                                        : std::string(block.firstFormat);
        }
        sections_.push_back(std::move(section));
    }
}

const AnswerSummary::Section* AnswerSummary::Find(std::string_view media) const {
    for (const Section& section : sections_) {
        if (section.media == media) {
            return &section;  // the first section of that kind is the one
        }
    }
    return nullptr;
}

std::optional<std::string> AnswerSummary::AcceptedCodec(std::string_view media) const {
    const Section* section = Find(media);
    if (section == nullptr) {
        return std::nullopt;
    }
    return section->codec;
}

bool AnswerSummary::Rejected(std::string_view media) const {
    const Section* section = Find(media);
    return section == nullptr || section->rejected;
}

std::optional<VideoCodec> AnswerSummary::video() const {
    return AnsweredVideoCodec(AcceptedCodec("video").value_or(std::string()));
}

std::string RepairRejectedSections(std::string_view sdp) {
    const std::vector<std::string_view> lines = Lines(sdp);
    const std::vector<MediaBlock> blocks = ReadBlocks(lines);
    const size_t sessionEnd = blocks.empty() ? lines.size() : blocks.front().first;
    const auto find = [&](size_t from, size_t to, std::string_view prefix) {
        for (size_t i = from; i < to; ++i) {
            if (StartsWith(lines[i], prefix)) {
                return lines[i];
            }
        }
        return std::string_view();
    };
    // The donor: the first section that is not rejected and carries ICE credentials.
    const MediaBlock* donor = nullptr;
    for (const MediaBlock& block : blocks) {
        if (!block.rejected() && !find(block.first, block.end, kTransportAttributes[0]).empty()) {
            donor = &block;
            break;
        }
    }
    std::vector<std::vector<std::string_view>> additions(blocks.size());
    bool changed = false;
    for (size_t b = 0; donor != nullptr && b < blocks.size(); ++b) {
        if (!blocks[b].rejected()) {
            continue;
        }
        for (const std::string_view attribute : kTransportAttributes) {
            if (!find(blocks[b].first, blocks[b].end, attribute).empty() ||
                !find(0, sessionEnd, attribute).empty()) {
                continue;  // present here or for the whole session
            }
            const std::string_view line = find(donor->first, donor->end, attribute);
            if (!line.empty()) {
                additions[b].push_back(line);
                changed = true;
            }
        }
    }
    if (!changed) {
        return std::string(sdp);
    }
    std::string out;
    out.reserve(sdp.size() + 256);
    size_t next = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        out.append(lines[i]).append("\r\n");
        // After the m= line of a section that needs them.
        for (; next < blocks.size() && blocks[next].first <= i; ++next) {
            if (blocks[next].first == i) {
                for (const std::string_view line : additions[next]) {
                    out.append(line).append("\r\n");
                }
            }
        }
    }
    return out;
}

}  // namespace sk
