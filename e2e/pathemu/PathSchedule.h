#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frame.h"

namespace sk {

// Which direction of the path a change applies to: "up" is the host's uplink (host towards
// player), "down" the other way.
enum class PathSide { Up, Down, Both };

// One change to a direction's profile at a time in the run: profile text as applyLinkProfile
// takes it ("rate=5mbit").
struct PathChange {
    PathTime at{0};
    PathSide side = PathSide::Both;
    std::string profile;
};

// Parses a schedule such as "10:rate=5mbit,25:up.rate=20mbit,delay=40ms": items separated by
// commas, each "<seconds>:[up.|down.]key=value", or without a time to happen with the item
// before it. Returns the changes in time order, or nothing with `error` set to one line.
std::optional<std::vector<PathChange>> parsePathSchedule(std::string_view text, std::string& error);

// Parses one command line from stdin: "[up|down] key=value,...". Nothing with `error` set when
// the command is malformed.
std::optional<PathChange> parsePathCommand(std::string_view line, std::string& error);

}  // namespace sk
