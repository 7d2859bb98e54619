/*
 * Parses the comma-separated key=value text form of a LinkProfile and computes the Gilbert–Elliott
 * long-run loss. applyLinkProfile splits the text and hands each item to applyItem, which picks a
 * duration, rate, probability or switch parser by key. The numeric parsers share parseNumber for
 * the number and its unit. Items are applied to a copy that replaces the caller's profile only
 * when every item parsed.
 */
#include "LinkProfile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace sk {

namespace {

using std::chrono::nanoseconds;

// Bounds that keep every product below in range and every queue finite.
constexpr double kMaxSeconds = 60.0;
constexpr double kMaxBitsPerSecond = 100e9;

// from_chars skips no spaces and takes no leading '+', and "nan" parses but fails isfinite;
// whatever follows the number, possibly empty, goes back as the unit.
std::optional<double> parseNumber(std::string_view text, std::string_view& unit) {
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr == text.data() || !std::isfinite(value) ||
        value < 0.0) {
        return std::nullopt;
    }
    unit = text.substr(static_cast<std::size_t>(result.ptr - text.data()));
    return value;
}

std::optional<nanoseconds> parseDuration(std::string_view text) {
    std::string_view unit;
    const auto value = parseNumber(text, unit);
    if (!value) {
        return std::nullopt;
    }
    double seconds = 0.0;
    if (unit == "s") {
        seconds = *value;
    } else if (unit == "ms") {
        seconds = *value / 1e3;
    } else if (unit == "us") {
        seconds = *value / 1e6;
    } else if (unit.empty() && *value == 0.0) {
        seconds = 0.0;
    } else {
        return std::nullopt;
    }
    if (seconds > kMaxSeconds) {
        return std::nullopt;
    }
    // E.g. "1.5ms" gives 1.5 with unit "ms", 0.0015 s, rounded to 1500000 ns.
    return nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::optional<std::uint64_t> parseRate(std::string_view text) {
    // "off" and a bare 0 both give 0, which LinkProfile reads as no limit.
    if (text == "off") {
        return 0;
    }
    std::string_view unit;
    const auto value = parseNumber(text, unit);
    if (!value) {
        return std::nullopt;
    }
    double bits = 0.0;
    if (unit == "bit") {
        bits = *value;
    } else if (unit == "kbit") {
        bits = *value * 1e3;
    } else if (unit == "mbit") {
        bits = *value * 1e6;
    } else if (unit == "gbit") {
        bits = *value * 1e9;
    } else if (unit.empty() && *value == 0.0) {
        bits = 0.0;
    } else {
        return std::nullopt;
    }
    // Below one full frame a second nothing would ever leave.
    if (bits > kMaxBitsPerSecond || (bits > 0.0 && bits < 12000.0)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(std::llround(bits));
}

std::optional<double> parseProbability(std::string_view text) {
    std::string_view unit;
    auto value = parseNumber(text, unit);
    if (!value) {
        return std::nullopt;
    }
    if (unit == "%") {
        *value /= 100.0;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    // Checked after the % division, so "120%" becomes 1.2 and fails just as "1.5" does.
    if (*value > 1.0) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> parseSwitch(std::string_view text) {
    if (text == "on" || text == "1") {
        return true;
    }
    if (text == "off" || text == "0") {
        return false;
    }
    return std::nullopt;
}

// Applies one key=value; false when the key is unknown or the value does not parse.
bool applyItem(std::string_view key, std::string_view value, LinkProfile& profile) {
    // The three durations share one parser; the conditional picks which member receives the value.
    if (key == "delay" || key == "jitter" || key == "queue") {
        const auto duration = parseDuration(value);
        if (!duration) {
            return false;
        }
        (key == "delay"    ? profile.delay
         : key == "jitter" ? profile.jitter
                           : profile.queue) = *duration;
        return true;
    }
    if (key == "rate") {
        const auto rate = parseRate(value);
        if (rate) {
            profile.rateBitsPerSecond = *rate;
        }
        return rate.has_value();
    }
    if (key == "reorder") {
        const auto on = parseSwitch(value);
        if (on) {
            profile.reorder = *on;
        }
        return on.has_value();
    }
    // Every remaining key is a probability, so the key only picks the target field; an unknown key
    // leaves it null and fails.
    double* target = key == "loss"      ? &profile.loss
                     : key == "ge-p"    ? &profile.burst.enterBad
                     : key == "ge-r"    ? &profile.burst.leaveBad
                     : key == "ge-good" ? &profile.burst.lossGood
                     : key == "ge-bad"  ? &profile.burst.lossBad
                                        : nullptr;
    if (target == nullptr) {
        return false;
    }
    const auto probability = parseProbability(value);
    if (probability) {
        *target = *probability;
    }
    return probability.has_value();
}

}  // namespace

double GilbertElliott::stationaryLoss() const {
    const double total = enterBad + leaveBad;
    if (total <= 0.0) {
        return lossGood;  // never moves: stays good
    }
    // E.g. enterBad 0.01, leaveBad 0.25, lossGood 0, lossBad 1 gives 0.01 / 0.26, about 3.8%.
    return (leaveBad * lossGood + enterBad * lossBad) / total;
}

bool applyLinkProfile(std::string_view text, LinkProfile& profile, std::string& error) {
    // A copy, so a failing later item leaves the caller's profile as it was even after earlier
    // items parsed.
    LinkProfile updated = profile;
    std::size_t start = 0;
    // Using <= lets an empty item after a final comma, or empty text, reach the check below and
    // fail.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        const std::size_t equals = item.find('=');
        // equals == 0 rejects an empty key such as "=5"; an empty value fails in the parsers
        // instead.
        if (item.empty() || equals == std::string_view::npos || equals == 0) {
            error = "expected key=value, not \"" + std::string(item) + "\"";
            return false;
        }
        if (!applyItem(item.substr(0, equals), item.substr(equals + 1), updated)) {
            error = "bad item \"" + std::string(item) +
                    "\" (keys: delay, jitter, queue with s/ms/us; rate with bit/kbit/mbit/gbit; "
                    "reorder on/off; loss, ge-p, ge-r, ge-good, ge-bad as % or 0..1)";
            return false;
        }
        // After the last item end equals text.size(), so start passes it and the loop ends.
        start = end + 1;
    }
    profile = updated;
    return true;
}

}  // namespace sk
