/*
 * Parses the demo game's command line into DemoOptions. Flags are set where they appear, options
 * that take a value consume the next argument, and every number is checked against the bounds
 * below. The first bad argument stops parsing with a message in error; a repeated option
 * overwrites the earlier value.
 */
#include "demo/DemoOptions.h"

#include <charconv>

namespace sk::demo {
namespace {

// Sizes the game accepts: big enough to be detected as a game, small enough for any screen
// buffer Xvfb can be given.
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 360;
constexpr int kMaxSide = 7680;
constexpr int kMaxFps = 240;
constexpr int kMaxToneHz = 20000;

// The whole text must be a decimal number in [low, high]: from_chars rejects a leading '+' or
// space, trailing text such as "60fps" fails the end check, and out is left untouched on failure.
bool ParseInt(const std::string& text, int low, int high, int& out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

std::string DemoUsage() {
    return "usage: skylark-demo-game [--size WxH] [--title TEXT] [--tone HZ] [--fps N]\n"
           "                         [--frame-log FILE] [--reverse-bars] [--busy]\n"
           "  --size WxH        window size (default 1280x720, at least 640x360)\n"
           "  --title TEXT      window title (default \"Skylark Demo Game\")\n"
           "  --tone HZ         sine tone played through PulseAudio (default 440, 0 = silent)\n"
           "  --fps N           frames drawn per second (default 60)\n"
           "  --frame-log FILE  append \"<counter> <ms since 1970>\" for every frame shown\n"
           "  --reverse-bars    draw the colour bars right to left (a second, different game)\n"
           "  --busy            fine detail in motion everywhere: scrolling texture and fresh\n"
           "                    noise, a picture that needs a high bitrate (over 8 Mbit/s at\n"
           "                    1280x720)\n";
}

std::optional<DemoOptions> ParseDemoOptions(const std::vector<std::string>& args,
                                            std::string& error) {
    DemoOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // --help does not stop parsing, so an unknown option after it still makes the whole
        // command line fail.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--reverse-bars") {
            options.reverseBars = true;
            continue;
        }
        if (arg == "--busy") {
            options.busy = true;
            continue;
        }
        const bool takesValue = arg == "--size" || arg == "--title" || arg == "--tone" ||
                                arg == "--fps" || arg == "--frame-log";
        if (!takesValue) {
            error = "unknown option: " + arg;
            return std::nullopt;
        }
        // A value option given as the last argument is an error, not an empty value.
        if (i + 1 >= args.size()) {
            error = arg + " needs a value";
            return std::nullopt;
        }
        const std::string& value = args[++i];
        bool ok = true;
        if (arg == "--size") {
            // Splits at the first 'x': "1920x1080" gives width 1920 and height 1080, while "1280x"
            // or "x720" fail because an empty number fails from_chars, and "1280x720x2" fails the
            // end check on "720x2".
            const size_t x = value.find('x');
            ok = x != std::string::npos &&
                 ParseInt(value.substr(0, x), kMinWidth, kMaxSide, options.width) &&
                 ParseInt(value.substr(x + 1), kMinHeight, kMaxSide, options.height);
        } else if (arg == "--title") {
            ok = !value.empty();
            // The value is stored before the check; a failure discards the whole options object
            // anyway.
            options.title = value;
        } else if (arg == "--tone") {
            // 0 is accepted here and means silent.
            ok = ParseInt(value, 0, kMaxToneHz, options.toneHz);
        } else if (arg == "--fps") {
            ok = ParseInt(value, 1, kMaxFps, options.fps);
        } else {
            // Only --frame-log reaches this branch, since takesValue admits just these five names.
            ok = !value.empty();
            options.frameLogPath = value;
        }
        if (!ok) {
            error = "bad value for " + arg + ": \"" + value + "\"";
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace sk::demo
