/*
 * Turns argv into a mode and its options, resolves what serve mode captures, and logs the serve
 * banner. Only argv[1] picks the mode. Anything unrecognised, or a test flag without its path,
 * falls back to the local run.
 */
#include "app/CommandLine.h"

#include <cstdlib>
#include <string_view>

#include "app/ConfigLookup.h"
#include "log/Log.h"

namespace sk {
namespace {

// Only ASCII letters are folded, so "AUTO" and "Auto" match "auto", while other bytes must match
// exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

ServeOptions ScanServeArguments(int argc, const char* const* argv) {
    ServeOptions options;
    // The scan starts at 2 because argv[1] is "serve". A "--window" in last place has no value, so
    // it takes the else branch and becomes the URL.
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--auto-approve") {
            options.autoApprove = true;
        } else if (arg == "--fullscreen" || arg == "--monitor") {
            options.monitor = true;
        } else if (arg == "--window" && i + 1 < argc) {
            options.windowArgument = argv[++i];
        } else {
            options.url = std::string(arg);
        }
    }
    return options;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    // With no arguments the first word is empty, so no comparison matches and the mode is
    // LocalRun.
    const std::string_view first = argc >= 2 ? argv[1] : "";
    if (argc >= 3 && first == "--capture-test") {
        line.mode = Mode::CaptureTest;
        line.outputPath = argv[2];
    } else if (argc >= 3 && first == "--encode-test") {
        line.mode = Mode::EncodeTest;
        line.outputPath = argv[2];
        // atoi gives 0 for a count that is not a number, and that 0 is kept.
        line.frames = argc >= 4 ? std::atoi(argv[3]) : kDefaultEncodeTestFrames;
    } else if (argc >= 2 && first == "--list-windows") {
        line.mode = Mode::ListWindows;
    } else if (argc >= 2 && first == "serve") {
        line.mode = Mode::Serve;
        line.serve = ScanServeArguments(argc, argv);
    } else {
        line.mode = Mode::LocalRun;
    }
    return line;
}

CaptureTarget ResolveCaptureTarget(const ServeOptions& options) {
    CaptureTarget target;
    // The monitor wins over any window argument: the result is an empty title with detection off.
    if (options.monitor) {
        return target;
    }
    target.title = ResolveWindowTitle(options.windowArgument);
    // An unresolved title and the word auto both mean detection. The title is cleared so that
    // "auto" is never searched for as a window fragment.
    if (target.title.empty() || EqualsIgnoringAsciiCase(target.title, "auto")) {
        target.autoDetect = true;
        target.title.clear();
    }
    return target;
}

void LogServeStart(const std::string& url, const CaptureTarget& target) {
    Log(LogLevel::Info, "Skylark host: serve mode -> " + url);
    if (target.autoDetect) {
        Log(LogLevel::Info, "Captura: auto-detección de juego");
    } else if (!target.title.empty()) {
        Log(LogLevel::Info, "Captura: solo la ventana \"" + target.title + "\"");
    } else {
        Log(LogLevel::Info, "Captura: monitor completo");
    }
}

}  // namespace sk
