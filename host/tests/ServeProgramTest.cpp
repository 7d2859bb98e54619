// skylark-host serve as a user starts it, on a private display and sound server, without any
// player: the wait for a window that is not there, Ctrl+C, and the set-up failures that end
// it with exit code 1.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "SignalingTestServer.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using sk::test::ChildProcess;

// Reads the whole file into a string; if the host has not written the file yet, the result is
// empty, so polling can start right after launch.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own virtual X display, sound server and temporary directory; SetUp stops the
// test if either server failed to start.
class ServeProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        ASSERT_TRUE(pulse_.ok());
    }

    // Without `signalingUrl` the host is given a port where nothing listens: it keeps running
    // without its signaling server.
    ChildProcess StartHost(std::vector<std::string> args,
                           const std::vector<std::string>& environment = {},
                           std::string signalingUrl = "") {
        // The command becomes: program path, "serve", the caller's arguments, then the signaling
        // URL as the last argument.
        args.insert(args.begin(), {sk::test::BuiltProgram("skylark-host"), "serve"});
        if (signalingUrl.empty()) {
            signalingUrl = "ws://127.0.0.1:" + std::to_string(sk::test::FreeLoopbackPort()) + "/ws";
        }
        args.push_back(signalingUrl);
        ChildProcess::Options options;
        // The sound server's variables come first, then the private display, SK_TURN_OFF=1 and an
        // empty SK_WINDOW. A caller's "DISPLAY=" therefore overrides the Xvfb display.
        options.environment = pulse_.environment();
        options.environment.push_back("DISPLAY=" + xvfb_.display());
        options.environment.push_back("SK_TURN_OFF=1");
        options.environment.push_back("SK_WINDOW=");
        // Later entries replace earlier ones of the same name.
        options.environment.insert(options.environment.end(), environment.begin(),
                                   environment.end());
        // Both streams go to files that Output and Errors reread in full on each call, so every
        // read sees everything written so far.
        options.stdoutPath = (dir_.path() / "host.out").string();
        options.stderrPath = (dir_.path() / "host.err").string();
        return ChildProcess(args, options);
    }
    std::string Output() { return ReadFile((dir_.path() / "host.out").string()); }
    std::string Errors() { return ReadFile((dir_.path() / "host.err").string()); }
    // Polls the whole stdout file until text appears or the timeout passes, and returns whether it
    // appeared.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        return sk::test::WaitUntil([&] { return Output().find(text) != std::string::npos; },
                                   timeout);
    }

    sk::test::XvfbServer xvfb_;
    sk::test::PulseServer pulse_;
    sk::test::TempDir dir_;
};

TEST_F(ServeProgramTest, CtrlCWhileWaitingForTheWindowEndsWithoutCapturing) {
    ChildProcess host = StartHost({"--window", "Never Opened"});
    ASSERT_TRUE(sk::test::WaitUntil(
        [&] {
            return Output().find(
                       "Esperando la ventana que contenga: \"Never Opened\"  (abre el juego)") !=
                   std::string::npos;
        },
        10s))
        << Output();
    // Leaves the host sitting in its wait for the window a while before SIGINT arrives.
    std::this_thread::sleep_for(700ms);
    host.Signal(SIGINT);
    // Exit code 0 with neither the serving line nor a capture line means Ctrl+C ended the wait
    // before anything was captured.
    EXPECT_EQ(host.Wait(10s), 0);
    const std::string out = Output();
    EXPECT_EQ(out.find("Host serving."), std::string::npos) << out;
    EXPECT_EQ(out.find("WgcCapture: capturing"), std::string::npos) << out;
}

// The signaling server's machine vanishes (a TCP reset, no close handshake): the host says so
// and goes on with its session, which now admits nobody, until Ctrl+C.
TEST_F(ServeProgramTest, SignalingConnectionResetLeavesTheSessionRunningUntilCtrlC) {
    sk::test::SignalingTestServer signaling;
    ChildProcess host = StartHost({"--window", "Never Opened"}, {}, signaling.url());
    // The registration frame proves the host connected; only then is the connection reset.
    ASSERT_EQ(signaling.NextFrame(10s), R"({"source":"native","type":"host:create"})")
        << Output() << Errors();
    signaling.ResetClient();
    ASSERT_TRUE(WaitForOutput("[INFO ] Signaling: closed\n", 10s)) << Output() << Errors();
    EXPECT_NE(Errors().find("[ERROR] Signaling error: connection to 127.0.0.1:" +
                            std::to_string(signaling.port()) + " lost: "),
              std::string::npos)
        << Errors();
    // The session's loop goes on: the next reminder about the window comes after the loss.
    const std::string reminder = "...sigo esperando \"Never Opened\"";
    // The search for the reminder starts at the closed line, so only a reminder printed after the
    // loss counts.
    const size_t closedAt = Output().find("Signaling: closed");
    EXPECT_TRUE(sk::test::WaitUntil(
        [&] { return Output().find(reminder, closedAt) != std::string::npos; }, 15s))
        << Output();
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(10s), 0) << Output() << Errors();
    // A single connection in all shows the host never dialed the server again after the reset.
    EXPECT_EQ(signaling.connections(), 1) << "the host reconnected";
}

TEST_F(ServeProgramTest, MonitorIsServedUntilCtrlC) {
    // With --monitor there is no window to wait for: serving starts at once, and the log says
    // there is no audio.
    ChildProcess host = StartHost({"--monitor"});
    ASSERT_TRUE(sk::test::WaitUntil(
        [&] { return Output().find("Host serving. Ctrl+C to quit.") != std::string::npos; }, 10s))
        << Output() << ReadFile((dir_.path() / "host.err").string());
    EXPECT_NE(Output().find("Audio: sin ventana de juego (modo monitor) — sin audio"),
              std::string::npos);
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(10s), 0);
}

TEST_F(ServeProgramTest, SetUpFailuresExitWithOne) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string logged;
    };
    // An empty directory, so looking for the encoder runtime there finds nothing.
    const std::string noRuntimes = (dir_.path() / "no-runtimes").string();
    std::filesystem::create_directories(noRuntimes);
    // Each case changes one variable; every expected line begins at the "]" that closes the text
    // before the error tag.
    const Case cases[] = {
        {"no encoder runtime",
         {"SK_ENCODER_RUNTIME_DIR=" + noRuntimes},
         "][ERROR] NVENC: nvEncodeAPI64.dll not found (NVIDIA driver missing?)\n"},
        {"no display",
         {"DISPLAY="},
         "][ERROR] WgcCapture: no X display to capture (DISPLAY is not set)\n"},
        {"display that cannot be opened",
         {"DISPLAY=:nonexistent"},
         "][ERROR] WgcCapture: cannot open X display \":nonexistent\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // --auto-approve and --monitor keep the host from waiting on a person or a window, so the
        // set-up failure alone decides the outcome: exit code 1 within 20 s and no serving line.
        ChildProcess host = StartHost({"--auto-approve", "--monitor"}, c.environment);
        EXPECT_EQ(host.Wait(20s), 1) << Output() << Errors();
        EXPECT_NE(Errors().find(c.logged), std::string::npos) << Errors();
        EXPECT_EQ(Output().find("Host serving."), std::string::npos) << Output();
    }
}

}  // namespace
