// skylark-host serve as a user starts it, on a private display and sound server, without any
// player: the wait for a window that is not there, and Ctrl+C.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using sk::test::ChildProcess;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServeProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        ASSERT_TRUE(pulse_.ok());
    }

    ChildProcess StartHost(std::vector<std::string> args) {
        args.insert(args.begin(), {sk::test::BuiltProgram("skylark-host"), "serve"});
        // Nothing listens there: the host keeps running without its signaling server.
        args.push_back("ws://127.0.0.1:" + std::to_string(sk::test::FreeLoopbackPort()) + "/ws");
        ChildProcess::Options options;
        options.environment = pulse_.environment();
        options.environment.push_back("DISPLAY=" + xvfb_.display());
        options.environment.push_back("SK_TURN_OFF=1");
        options.environment.push_back("SK_WINDOW=");
        options.stdoutPath = (dir_.path() / "host.out").string();
        options.stderrPath = (dir_.path() / "host.err").string();
        return ChildProcess(args, options);
    }
    std::string Output() { return ReadFile((dir_.path() / "host.out").string()); }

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
    std::this_thread::sleep_for(700ms);
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(10s), 0);
    const std::string out = Output();
    EXPECT_EQ(out.find("Host serving."), std::string::npos) << out;
    EXPECT_EQ(out.find("WgcCapture: capturing"), std::string::npos) << out;
}

TEST_F(ServeProgramTest, MonitorIsServedUntilCtrlC) {
    ChildProcess host = StartHost({"--monitor"});
    ASSERT_TRUE(sk::test::WaitUntil(
        [&] { return Output().find("Host serving. Ctrl+C to quit.") != std::string::npos; }, 10s))
        << Output() << ReadFile((dir_.path() / "host.err").string());
    EXPECT_NE(Output().find("Audio: sin ventana de juego (modo monitor) — sin audio"),
              std::string::npos);
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(10s), 0);
}

}  // namespace
