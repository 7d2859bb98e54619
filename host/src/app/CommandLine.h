#pragma once

#include <string>

namespace sk {

// Where serve mode connects when no URL is given: the signaling server on this machine.
inline constexpr const char* kDefaultSignalingUrl = "ws://127.0.0.1:8080/ws";

// Frames the encode test records when no count is given.
inline constexpr int kDefaultEncodeTestFrames = 120;

enum class Mode { CaptureTest, EncodeTest, ListWindows, Serve, LocalRun };

// Options after "serve": any argument that is not an option replaces the URL (the last wins).
struct ServeOptions {
    std::string url = kDefaultSignalingUrl;
    bool autoApprove = false;
    bool monitor = false;        // "--fullscreen" or "--monitor"
    std::string windowArgument;  // value of "--window"
};

// The mode chosen from argv[1] and what that mode takes from the rest of the line.
struct CommandLine {
    Mode mode = Mode::LocalRun;
    std::string outputPath;                 // capture and encode tests
    int frames = kDefaultEncodeTestFrames;  // encode test
    ServeOptions serve;
};

// What serve mode captures: a window fragment, the whole monitor (empty title, no detection)
// or automatic game detection (empty title, autoDetect).
struct CaptureTarget {
    std::string title;
    bool autoDetect = false;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);
ServeOptions ScanServeArguments(int argc, const char* const* argv);

// Resolves the title (argument, SK_WINDOW, juego.txt) unless the monitor was asked for; an
// empty title or "auto" in any letter case means automatic detection.
CaptureTarget ResolveCaptureTarget(const ServeOptions& options);

// Logs the serve banner: the URL, then what will be captured.
void LogServeStart(const std::string& url, const CaptureTarget& target);

}  // namespace sk
