/*
 * Turns schedule text and command lines into PathChange values, checking each profile text against
 * a scratch LinkProfile so that a bad key fails while parsing. parsePathSchedule splits on commas,
 * so each item carries one key=value; an optional "<seconds>:" prefix sets the time for that item
 * and the timeless items after it, and an optional "up." or "down." prefix picks the side for that
 * item alone. The changes are then stable-sorted by time. parsePathCommand takes the side with a
 * space separator, sets no time, and keeps the commas of the remainder as one profile text.
 */
#include "PathSchedule.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "LinkProfile.h"

namespace sk {

namespace {

// The 1001st change fails the whole schedule.
constexpr std::size_t kMaxChanges = 1000;
// Caps a time at one day, which also keeps the nanosecond count far inside std::int64_t.
constexpr double kMaxScheduleSeconds = 24.0 * 3600.0;

// Checks a profile text against a scratch profile, so that errors show at start, not mid-run.
bool validProfile(std::string_view text, std::string& error) {
    LinkProfile scratch;
    return applyLinkProfile(text, scratch, error);
}

// Strips "up" or "down" plus the separator and returns that side: "up.rate=20mbit" gives Up and
// leaves "rate=20mbit"; "upx" or text without the prefix returns Both unchanged.
PathSide takeSide(std::string_view& text, char separator) {
    for (const auto& [name, side] : {std::pair{std::string_view("up"), PathSide::Up},
                                     std::pair{std::string_view("down"), PathSide::Down}}) {
        if (text.size() > name.size() && text.substr(0, name.size()) == name &&
            text[name.size()] == separator) {
            text.remove_prefix(name.size() + 1);
            return side;
        }
    }
    return PathSide::Both;
}

}  // namespace

std::optional<std::vector<PathChange>> parsePathSchedule(std::string_view text,
                                                         std::string& error) {
    std::vector<PathChange> changes;
    std::optional<PathTime> current;
    std::size_t start = 0;
    // The loop runs once more after the last comma, so empty text or a trailing comma yields an
    // empty item that goes through the same checks.
    while (start <= text.size()) {
        // With no further comma, find gives npos, which is clamped to the end; start then passes
        // the end and stops the loop.
        const std::size_t end = std::min(text.find(',', start), text.size());
        std::string_view item = text.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = item.find(':');
        if (colon != std::string_view::npos) {
            double seconds = 0.0;
            const auto result = std::from_chars(item.data(), item.data() + colon, seconds);
            // The whole text before the colon must parse as a finite number from 0 to a day; "",
            // "-1" and "1x" are refused.
            if (result.ec != std::errc() || result.ptr != item.data() + colon ||
                !std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxScheduleSeconds) {
                error = "bad time in schedule item \"" + std::string(item) + "\"";
                return std::nullopt;
            }
            // Rounded to the nearest nanosecond: "2.5" gives 2500000000 ns.
            current = PathTime(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
            item.remove_prefix(colon + 1);
        } else if (!current) {
            error = "schedule item \"" + std::string(item) + "\" needs a time (<seconds>:...)";
            return std::nullopt;
        }
        PathChange change{*current, takeSide(item, '.'), std::string(item)};
        if (!validProfile(change.profile, error)) {
            error = "schedule: " + error;
            return std::nullopt;
        }
        if (changes.size() == kMaxChanges) {
            error = "schedule has more than " + std::to_string(kMaxChanges) + " changes";
            return std::nullopt;
        }
        changes.push_back(std::move(change));
    }
    // Stable, so "25:a,10:b" gives b then a, and items with equal times keep their written order.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const PathChange& a, const PathChange& b) { return a.at < b.at; });
    return changes;
}

std::optional<PathChange> parsePathCommand(std::string_view line, std::string& error) {
    PathChange change;
    // "up rate=5mbit,delay=40ms" gives Up with "rate=5mbit,delay=40ms"; the time stays zero.
    change.side = takeSide(line, ' ');
    change.profile = std::string(line);
    if (!validProfile(change.profile, error)) {
        return std::nullopt;
    }
    return change;
}

}  // namespace sk
