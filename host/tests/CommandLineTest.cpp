/*
 * Checks how sk::ParseCommandLine picks a mode, output path, frame count and serve options from an
 * argument list, and how sk::ResolveCaptureTarget and sk::LogServeStart turn serve options into a
 * capture target and its startup lines. Parse puts a program name in front, so each table row
 * lists only the user's arguments, and each parameterised suite runs once per row. The
 * capture-target fixture moves into a fresh temporary directory and runs without SK_WINDOW, so
 * title lookup finds neither a file nor a variable unless a test provides one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using sk::Mode;

// Takes the vector by value, so putting the program name in front as argv[0] leaves the table row
// unchanged.
sk::CommandLine Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "skylark-host");
    return sk::ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// One row of the mode table: the arguments after the program name, then the expected mode,
// outputPath and frames. A row with no path or frame count expects the defaults, empty and 120.
struct ModeCase {
    std::vector<const char*> args;
    Mode mode;
    std::string path;
    int frames;
};

class ModeSelectionTest : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeSelectionTest, ChoosesModeInOrder) {
    const ModeCase& c = GetParam();
    const sk::CommandLine line = Parse(c.args);
    EXPECT_EQ(line.mode, c.mode);
    EXPECT_EQ(line.outputPath, c.path);
    EXPECT_EQ(line.frames, c.frames);
}

// The rows show the rules the parser keeps. A test mode needs its path, or the run is local. A
// third encode argument sets frames, and a non-number such as many gives 0, the same as an
// explicit 0. Arguments after --list-windows are ignored. Any unrecognised first word falls back
// to LocalRun.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeSelectionTest,
    testing::Values(ModeCase{{}, Mode::LocalRun, "", 120},
                    ModeCase{{"--capture-test", "out.png"}, Mode::CaptureTest, "out.png", 120},
                    // Without a path the test modes are not selected: the local run is.
                    ModeCase{{"--capture-test"}, Mode::LocalRun, "", 120},
                    ModeCase{{"--encode-test"}, Mode::LocalRun, "", 120},
                    ModeCase{{"--encode-test", "out.h265"}, Mode::EncodeTest, "out.h265", 120},
                    ModeCase{{"--encode-test", "out.h265", "30"}, Mode::EncodeTest, "out.h265", 30},
                    ModeCase{
                        {"--encode-test", "out.h265", "many"}, Mode::EncodeTest, "out.h265", 0},
                    ModeCase{{"--encode-test", "out.h265", "0"}, Mode::EncodeTest, "out.h265", 0},
                    ModeCase{{"--list-windows"}, Mode::ListWindows, "", 120},
                    ModeCase{{"--list-windows", "extra"}, Mode::ListWindows, "", 120},
                    ModeCase{{"serve"}, Mode::Serve, "", 120},
                    // Case-sensitive, byte for byte.
                    ModeCase{{"SERVE"}, Mode::LocalRun, "", 120},
                    ModeCase{{"--List-Windows"}, Mode::LocalRun, "", 120},
                    ModeCase{{"whatever"}, Mode::LocalRun, "", 120}));

// One serve row: the arguments after serve, then the expected URL, auto-approve flag, monitor flag
// and raw window argument.
struct ServeCase {
    std::vector<const char*> args;
    std::string url;
    bool autoApprove;
    bool monitor;
    std::string window;
};

class ServeScanTest : public testing::TestWithParam<ServeCase> {};

TEST_P(ServeScanTest, ScansOptions) {
    const ServeCase& c = GetParam();
    // Copies the row so that serve can go first without changing the shared parameter.
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "serve");
    const sk::CommandLine line = Parse(args);
    ASSERT_EQ(line.mode, Mode::Serve);
    EXPECT_EQ(line.serve.url, c.url);
    EXPECT_EQ(line.serve.autoApprove, c.autoApprove);
    EXPECT_EQ(line.serve.monitor, c.monitor);
    EXPECT_EQ(line.serve.windowArgument, c.window);
}

const std::string kDefault = sk::kDefaultSignalingUrl;

// The scan is positional. Any argument that is not a known flag, unknown ones included, replaces
// the URL, so the last such argument wins. --window takes the next argument whatever it is, so
// --window --auto-approve stores --auto-approve as the window and leaves auto-approve off.
// --fullscreen and --monitor both set monitor.
INSTANTIATE_TEST_SUITE_P(
    Table, ServeScanTest,
    testing::Values(ServeCase{{}, kDefault, false, false, ""},
                    ServeCase{{"--auto-approve"}, kDefault, true, false, ""},
                    ServeCase{{"--fullscreen"}, kDefault, false, true, ""},
                    ServeCase{{"--monitor"}, kDefault, false, true, ""},
                    ServeCase{{"--window", "Celeste"}, kDefault, false, false, "Celeste"},
                    // "--window" as the last argument has no value: it becomes the URL.
                    ServeCase{{"--window"}, "--window", false, false, ""},
                    ServeCase{{"ws://a:1/ws", "ws://b:2/ws"}, "ws://b:2/ws", false, false, ""},
                    ServeCase{{"--unknown"}, "--unknown", false, false, ""},
                    ServeCase{{"--window", "--auto-approve", "wss://x/ws"},
                              "wss://x/ws",
                              false,
                              false,
                              "--auto-approve"},
                    ServeCase{{"--monitor", "--window", "Celeste", "--auto-approve"},
                              kDefault,
                              true,
                              true,
                              "Celeste"}));

// Title resolution reads SK_WINDOW and juego.txt: run it in an empty folder without SK_WINDOW.
class CaptureTargetTest : public testing::Test {
  protected:
    // Member order matters: dir is built before cwd uses its path, and it is destroyed after cwd
    // and noWindow.
    sk::test::TempDir dir;
    sk::test::ScopedWorkingDir cwd{dir.path().string()};
    sk::test::ScopedEnv noWindow{"SK_WINDOW", std::nullopt};
};

// Monitor takes priority over a window argument and yields an empty title with no detection, which
// the banner test below shows as full-monitor capture.
TEST_F(CaptureTargetTest, MonitorWinsOverWindowAndKeepsDetectionOff) {
    sk::ServeOptions options;
    options.monitor = true;
    options.windowArgument = "Celeste";
    const sk::CaptureTarget target = sk::ResolveCaptureTarget(options);
    EXPECT_EQ(target.title, "");
    EXPECT_FALSE(target.autoDetect);
}

// Includes the empty argument: with no window argument, no SK_WINDOW and no juego.txt, detection
// turns on. The word AUTO matches in any letter case.
TEST_F(CaptureTargetTest, AutoInAnyCaseOrNothingSwitchesDetectionOn) {
    for (const char* argument : {"AUTO", "auto", "Auto", ""}) {
        sk::ServeOptions options;
        options.windowArgument = argument;
        const sk::CaptureTarget target = sk::ResolveCaptureTarget(options);
        EXPECT_EQ(target.title, "") << argument;
        EXPECT_TRUE(target.autoDetect) << argument;
    }
}

// A title that only begins with auto is taken literally, so the auto check compares the whole
// word.
TEST_F(CaptureTargetTest, WindowArgumentIsTheTitle) {
    sk::ServeOptions options;
    options.windowArgument = "autobahn";
    const sk::CaptureTarget target = sk::ResolveCaptureTarget(options);
    EXPECT_EQ(target.title, "autobahn");
    EXPECT_FALSE(target.autoDetect);
}

// Ties the parser to the resolver. A trailing --window becomes the URL and leaves windowArgument
// empty, so the title falls back to SK_WINDOW with its outer spaces trimmed.
TEST_F(CaptureTargetTest, WindowLastArgumentResolvesFromEnvironment) {
    sk::test::ScopedEnv window("SK_WINDOW", "  Hollow Knight ");
    const char* args[] = {"skylark-host", "serve", "--window"};
    const sk::CommandLine line = sk::ParseCommandLine(3, args);
    const sk::CaptureTarget target = sk::ResolveCaptureTarget(line.serve);
    EXPECT_EQ(line.serve.url, "--window");
    EXPECT_EQ(target.title, "Hollow Knight");
    EXPECT_FALSE(target.autoDetect);
}

// For each target kind, the output must be a serve-mode line naming the URL, then one banner line,
// in that order, and exactly two newlines in all. Lines are matched from the closing bracket
// onward, so any prefix before it is skipped.
TEST_F(CaptureTargetTest, LogsBannerForEachKindOfTarget) {
    struct Case {
        sk::CaptureTarget target;
        const char* expected;
    };
    // An empty title with autoDetect means detection, a title means a single window, and an empty
    // title without detection means the full monitor.
    const Case cases[] = {{{"", true}, "Captura: auto-detección de juego"},
                          {{"Celeste", false}, "Captura: solo la ventana \"Celeste\""},
                          {{"", false}, "Captura: monitor completo"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        sk::LogServeStart("ws://h:1/ws", c.target);
        const std::string out = testing::internal::GetCapturedStdout();
        const size_t first = out.find("] Skylark host: serve mode -> ws://h:1/ws\n");
        const size_t second = out.find(std::string("] ") + c.expected + "\n");
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_NE(second, std::string::npos) << out;
        EXPECT_LT(first, second);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    }
}

}  // namespace
