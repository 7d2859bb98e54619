// skylark-host --encode-test and the local run, as a user starts them, on a private X server
// with an animated window, through the stand-in NVENC runtime installed beside the program.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>

#include "EncodeTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using sk::test::BuiltProgram;
using sk::test::ChildProcess;
using sk::test::RunAndCapture;

// Size of the private X screen; every decoded picture must match it, and it agrees with the
// "--size 1280x720" given to the demo game and the "encoder configured 1280x720" line the local
// run waits for.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;

// Reads the whole file as bytes; a file that does not exist or cannot be opened yields an empty
// vector rather than an error.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own X server, temporary directory and running demo game, so the host always
// has a screen whose picture keeps changing.
class EncodeModeTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        // Capture delivers frames when the picture changes: something must move. Its frame log
        // has a line once the window shows its first frame.
        const auto frameLog = dir_.path() / "frames.txt";
        // Kept in a member so the game runs for the whole test; declared after the server and the
        // directory, it is destroyed before them.
        game_ = ChildProcess(
            {BuiltProgram("skylark-demo-game"), "--size", "1280x720", "--tone", "0", "--frame-log",
             frameLog.string()},
            ChildProcess::Options{{"DISPLAY=" + xvfb_.display()}, "/dev/null", "/dev/null", true});
        // Both conditions are polled because the file can appear before anything is written to it;
        // ten seconds with nothing written fails the setup.
        ASSERT_TRUE(sk::test::WaitUntil(
            [&] { return std::filesystem::exists(frameLog) && !ReadFile(frameLog).empty(); },
            std::chrono::seconds(10)))
            << "the demo game drew nothing";
    }

    std::vector<std::string> Environment() const {
        // Used by the host runs here except the missing-runtime test, which points
        // SK_ENCODER_RUNTIME_DIR at the temporary directory instead.
        return {"DISPLAY=" + xvfb_.display(), "SK_ENCODER_RUNTIME_DIR="};
    }

    sk::test::XvfbServer xvfb_{sk::test::XvfbServer::Options{kScreenWidth, kScreenHeight, false}};
    sk::test::TempDir dir_;
    ChildProcess game_;
};

// Asks for 30 frames within 40 seconds: the summary must report a keyframe, its byte count must
// equal the file size, and decoding the file must give exactly as many 1280x720 pictures as frames
// written, at least 30.
TEST_F(EncodeModeTest, WritesADecodableHevcStreamOfTheScreen) {
    const auto out = dir_.path() / "out.h265";
    const auto result =
        RunAndCapture({BuiltProgram("skylark-host"), "--encode-test", out.string(), "30"},
                      std::chrono::seconds(40), Environment());
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_NE(result.output.find("[INFO ] Skylark host: encode-test mode\n"), std::string::npos);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        result.output, match,
        std::regex(R"(\[INFO \] encode-test: wrote (\d+) frames, (\d+) bytes, keyframe=yes\n)")))
        << result.output << result.errors;
    const int written = std::stoi(match[1]);
    EXPECT_GE(written, 30);

    const std::vector<uint8_t> bytes = ReadFile(out);
    EXPECT_EQ(std::to_string(bytes.size()), match[2].str());
    sk::test::StreamDecoder decoder(sk::test::StreamDecoder::Codec::HEVC);
    ASSERT_TRUE(decoder.FeedStream(bytes));
    EXPECT_GE(decoder.pictures().size(), 30u);
    EXPECT_EQ(decoder.pictures().size(), static_cast<size_t>(written));
    for (const auto& picture : decoder.pictures()) {
        ASSERT_EQ(picture.width, kScreenWidth);
        ASSERT_EQ(picture.height, kScreenHeight);
    }
}

// Zero frames is its own outcome, exit 2, not the set-up failure exit 1: the output file is still
// created and left empty, and the summary reports no keyframe.
TEST_F(EncodeModeTest, ZeroFramesWritesAnEmptyFileAndExitsTwo) {
    const auto out = dir_.path() / "empty.h265";
    const auto result =
        RunAndCapture({BuiltProgram("skylark-host"), "--encode-test", out.string(), "0"},
                      std::chrono::seconds(20), Environment());
    EXPECT_EQ(result.exitCode, 2) << result.output << result.errors;
    EXPECT_NE(result.output.find("[INFO ] encode-test: wrote 0 frames, 0 bytes, keyframe=no\n"),
              std::string::npos)
        << result.output;
    ASSERT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
}

// The output path lies in a subdirectory that does not exist, so opening it fails; the host exits
// 1 with the error on standard error.
TEST_F(EncodeModeTest, UnwritableOutputIsASetUpFailure) {
    const auto result = RunAndCapture({BuiltProgram("skylark-host"), "--encode-test",
                                       (dir_.path() / "missing/out.h265").string(), "5"},
                                      std::chrono::seconds(20), Environment());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("[ERROR] encode-test: cannot open output file\n"),
              std::string::npos)
        << result.errors;
}

// The runtime directory is the test's temporary directory, which holds only the frame log, so
// loading the NVENC library fails and both the loader error and the init failure are logged before
// exit 1.
TEST_F(EncodeModeTest, WithoutTheNvencRuntimeTheEncoderInitFails) {
    const auto result = RunAndCapture(
        {BuiltProgram("skylark-host"), "--encode-test", (dir_.path() / "out.h265").string(), "5"},
        std::chrono::seconds(20),
        {"DISPLAY=" + xvfb_.display(), "SK_ENCODER_RUNTIME_DIR=" + dir_.path().string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(
        result.errors.find("[ERROR] NVENC: nvEncodeAPI64.dll not found (NVIDIA driver missing?)\n"),
        std::string::npos);
    EXPECT_NE(result.errors.find("[ERROR] encode-test: encoder init failed\n"), std::string::npos);
}

// Started with no arguments, the host runs until SIGINT; it must configure the encoder within 15
// seconds, exit 0 within 10 seconds of the signal, and log its start, encoder choice, running and
// stopped lines in that order.
TEST_F(EncodeModeTest, LocalRunEncodesUntilInterrupted) {
    const auto logPath = dir_.path() / "local.log";
    ChildProcess host({BuiltProgram("skylark-host")},
                      ChildProcess::Options{Environment(), logPath.string(),
                                            (dir_.path() / "local.err").string(), true});
    // The log is read anew on each poll because the host keeps appending to it.
    const bool running = sk::test::WaitUntil(
        [&] {
            std::ifstream in(logPath);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            return text.find("NVENC: encoder configured 1280x720") != std::string::npos;
        },
        std::chrono::seconds(15));
    // Sent even when the wait timed out, so the host is always asked to stop before Wait.
    host.Signal(SIGINT);
    const auto code = host.Wait(std::chrono::seconds(10));
    std::ifstream in(logPath);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(running) << text;
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::vector<std::string> lines = {"[INFO ] Skylark host starting (Fase 1)\n",
                                            "[INFO ] EncoderFactory: NVENC (NVIDIA) seleccionado\n",
                                            "[INFO ] Host running. Ctrl+C to quit.\n",
                                            "[INFO ] Skylark host stopped\n"};
    // Each search starts at the previous match, so a line that appears only before the one
    // expected ahead of it is reported missing.
    size_t at = 0;
    for (const auto& line : lines) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << text;
        at = found;
    }
}

}  // namespace
