// The skylark-host program as a user starts it: banner lines, configuration files found by
// the real executable in real folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using sk::test::RunAndCapture;

// Runs skylark-host with its own copy of the executable placed at `exe`, working in `cwd`.
sk::test::RunResult RunHost(const fs::path& exe, const fs::path& cwd,
                            std::vector<std::string> args) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(sk::test::BuiltProgram("skylark-host"), exe,
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string(),
                                     exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Bounded: serve mode would otherwise wait for its window; the banner is printed first.
    return RunAndCapture(argv, std::chrono::seconds(5),
                         {"SK_WINDOW=", "DISPLAY=:nonexistent", "PULSE_SERVER=unix:/nonexistent"});
}

TEST(HostProgramTest, ServeWithAutoLogsDetectionBanner) {
    sk::test::TempDir dir;
    const auto result =
        RunHost(dir.path() / "bin/skylark-host", dir.path(), {"serve", "--window", "AUTO"});
    const size_t url =
        result.output.find("][INFO ] Skylark host: serve mode -> ws://127.0.0.1:8080/ws\n");
    const size_t capture = result.output.find("][INFO ] Captura: auto-detección de juego\n");
    ASSERT_NE(url, std::string::npos) << result.output;
    ASSERT_NE(capture, std::string::npos) << result.output;
    EXPECT_LT(url, capture);
    EXPECT_EQ(result.output.find("Window title from"), std::string::npos);
}

TEST(HostProgramTest, JuegoTxtInGrandparentOfExecutableIsFound) {
    sk::test::TempDir dir;
    dir.Write("a/juego.txt", "# game\n  Grandparent Game \n");
    dir.Write("elsewhere/readme", "");
    const auto result =
        RunHost(dir.path() / "a/b/bin/skylark-host", dir.path() / "elsewhere", {"serve"});
    const std::string expected = "][INFO ] Window title from " +
                                 (dir.path() / "a/juego.txt").string() + ": \"Grandparent Game\"\n";
    EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Captura: solo la ventana \"Grandparent Game\""),
              std::string::npos);
}

TEST(HostProgramTest, WorkingDirectoryWinsOverExecutableDirectory) {
    sk::test::TempDir dir;
    dir.Write("bin/juego.txt", "Beside The Program\n");
    dir.Write("work/juego.txt", "In The Working Folder\n");
    const auto result = RunHost(dir.path() / "bin/skylark-host", dir.path() / "work", {"serve"});
    EXPECT_NE(result.output.find("Captura: solo la ventana \"In The Working Folder\""),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Beside The Program"), std::string::npos);
}

TEST(HostProgramTest, MonitorIgnoresConfiguredWindow) {
    sk::test::TempDir dir;
    dir.Write("juego.txt", "Some Game\n");
    const auto result = RunHost(dir.path() / "bin/skylark-host", dir.path(),
                                {"serve", "--window", "X", "--fullscreen"});
    EXPECT_NE(result.output.find("][INFO ] Captura: monitor completo\n"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Window title from"), std::string::npos);
}

// scripts/run as a user starts it, in a copy of the tree with the real host (bounded by
// `timeout`) and stand-ins for the signaling server: the window comes from the host's own
// order (--window, else SK_WINDOW, else juego.txt), so the script must not pass one itself.
TEST(HostProgramTest, RunScriptLeavesTheWindowToTheHost) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* skWindow;
        const char* expected;
    };
    const Case cases[] = {
        {"juego.txt", {}, "", "Captura: solo la ventana \"From Juego Txt\""},
        {"SK_WINDOW", {}, "From Environment", "Captura: solo la ventana \"From Environment\""},
        {"--window",
         {"--window", "From Option"},
         "From Environment",
         "Captura: solo la ventana \"From Option\""},
    };
    const char* sourceDir = std::getenv("SK_SOURCE_DIR");
    ASSERT_NE(sourceDir, nullptr);
    for (const Case& c : cases) {
        sk::test::TempDir dir;
        const fs::path script = dir.path() / "scripts/run";
        fs::create_directories(script.parent_path());
        fs::copy_file(fs::path(sourceDir) / "scripts/run", script);
        fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
        dir.Write("juego.txt", "From Juego Txt\n");
        // A signaling server that only accepts connections (it ends by itself, at the latest).
        dir.Write("build/bin/skylark-signal",
                  "#!/bin/sh\nexec python3 -c 'import socket, sys, time\n"
                  "s = socket.socket()\ns.bind((\"127.0.0.1\", int(sys.argv[2])))\ns.listen()\n"
                  "time.sleep(30)' \"$@\"\n");
        // The real host, stopped (as by Ctrl+C) once its start-up lines are out.
        dir.Write("build/bin/skylark-host", "#!/bin/sh\nexec timeout -s INT 5 \"" +
                                                sk::test::BuiltProgram("skylark-host") +
                                                "\" \"$@\"\n");
        for (const char* program : {"build/bin/skylark-signal", "build/bin/skylark-host"}) {
            fs::permissions(dir.path() / program, fs::perms::owner_all, fs::perm_options::add);
        }
        std::vector<std::string> argv = {"bash", script.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result =
            RunAndCapture(argv, std::chrono::seconds(60),
                          {"SK_RUN_SKIP_SETUP=1", "SK_RUN_HEADLESS=0", "DISPLAY=:nonexistent",
                           "PULSE_SERVER=unix:/nonexistent",
                           "SK_PORT=" + std::to_string(sk::test::FreeLoopbackPort()),
                           std::string("SK_WINDOW=") + c.skWindow});
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.what << "\n"
                                                                     << result.output;
    }
}

}  // namespace
