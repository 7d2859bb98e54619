#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sk::demo {

// The tone the demo plays unless told otherwise: concert A, easy to tell from silence and from
// any other test tone by its dominant frequency.
inline constexpr int kDefaultToneHz = 440;
inline constexpr const char* kDefaultTitle = "Skylark Demo Game";

// Command line of skylark-demo-game.
struct DemoOptions {
    int width = 1280;
    int height = 720;
    int fps = 60;
    int toneHz = kDefaultToneHz;  // 0: silent
    std::string title = kDefaultTitle;
    std::string frameLogPath;  // empty: no log of frame times
    bool reverseBars = false;  // a second, distinguishable picture (bars right to left)
    bool busy = false;         // fine detail in motion everywhere (DemoPicture.h)
    bool help = false;
};

// The options, or nothing after writing the reason to `error` (unknown option, missing or
// out-of-range value).
std::optional<DemoOptions> ParseDemoOptions(const std::vector<std::string>& args,
                                            std::string& error);

// The usage text printed by --help and after an error.
std::string DemoUsage();

}  // namespace sk::demo
