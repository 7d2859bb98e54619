#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"

namespace {

// Holds the text that reached each stream while one action ran.
struct Captured {
    std::string out;
    std::string err;
};

template <typename Action>
Captured Capture(Action action) {
    // Both streams are redirected before the action runs, so output the action sends to either
    // stream is caught and nothing reaches the console.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    action();
    Captured captured;
    captured.err = testing::internal::GetCapturedStderr();
    captured.out = testing::internal::GetCapturedStdout();
    return captured;
}

struct LevelCase {
    // Kept as a plain int so that values outside the enum (7 and -1 below) can be cast in and
    // passed to sk::Log.
    int level;
    // The exact five characters between the brackets. Four-letter names are padded with a trailing
    // space.
    const char* label;
    bool toStandardError;
};

class LogLevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelTest, PrintsLabelOnItsStream) {
    const LevelCase& c = GetParam();
    const Captured captured =
        Capture([&] { sk::Log(static_cast<sk::LogLevel>(c.level), "hola mundo"); });
    const std::string& line = c.toStandardError ? captured.err : captured.out;
    const std::string& other = c.toStandardError ? captured.out : captured.err;
    // The message must appear on exactly one stream; the other one must stay empty.
    EXPECT_TRUE(other.empty()) << other;
    // The label goes into the pattern, so each '?' is escaped to match literally. Other labels
    // contain no regex metacharacters.
    const std::regex shape(std::string(R"(^\[(\d{13})\]\[)") +
                           std::regex_replace(c.label, std::regex(R"(\?)"), R"(\?)") +
                           R"(\] hola mundo\n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << "[" << line << "]";
    const long long millis = std::stoll(match[1]);
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The timestamp must lie between five seconds ago and now, so it is wall-clock milliseconds
    // since the epoch.
    EXPECT_LE(millis, now);
    EXPECT_GT(millis, now - 5000);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         testing::Values(LevelCase{0, "TRACE", false}, LevelCase{1, "DEBUG", false},
                                         LevelCase{2, "INFO ", false}, LevelCase{3, "WARN ", true},
                                         LevelCase{4, "ERROR", true}, LevelCase{7, "?????", true},
                                         LevelCase{-1, "?????", true}));

TEST(LogTest, PrintsOnlyTheViewNotTheRestOfTheBuffer) {
    // The first 18 bytes are "Scaler: configured". The view stops right before "GARBAGE", and no
    // terminator separates the two parts.
    const char buffer[] = "Scaler: configuredGARBAGE";
    const Captured captured =
        Capture([&] { sk::Log(sk::LogLevel::Info, std::string_view(buffer, 18)); });
    EXPECT_NE(captured.out.find("] Scaler: configured\n"), std::string::npos) << captured.out;
    EXPECT_EQ(captured.out.find("GARBAGE"), std::string::npos);
}

TEST(LogTest, PrintsBytesUnchangedIncludingUtf8) {
    const Captured captured =
        Capture([] { sk::Log(sk::LogLevel::Info, "Captura: auto-detección de juego"); });
    // The accented letters are multi-byte UTF-8 sequences and must come out byte for byte.
    EXPECT_NE(captured.out.find("[INFO ] Captura: auto-detección de juego\n"), std::string::npos);
}

// Each thread logs 200 copies of one line: "thread t " followed by 100 copies of the letter 'a'+t.
// A line torn by another thread would fail the regex, or its letters would disagree with its
// thread digit.
TEST(LogTest, LinesFromManyThreadsStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const Captured captured = Capture([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const std::string text =
                    "thread " + std::to_string(t) + " " + std::string(100, 'a' + t);
                for (int i = 0; i < kLines; ++i) {
                    sk::Log(sk::LogLevel::Info, text);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    // [a-h] covers the letters of threads 0 to 7.
    const std::regex shape(R"(^\[\d+\]\[INFO \] thread (\d) ([a-h]{100})$)");
    size_t lines = 0;
    size_t start = 0;
    while (start < captured.out.size()) {
        const size_t end = captured.out.find('\n', start);
        // Every line, the last included, must end with a newline.
        ASSERT_NE(end, std::string::npos);
        const std::string line = captured.out.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        EXPECT_EQ(match[2].str(), std::string(100, 'a' + std::stoi(match[1])));
        ++lines;
        start = end + 1;
    }
    // 8 × 200 = 1600 lines in total, so no line was lost or merged into another.
    EXPECT_EQ(lines, size_t{kThreads * kLines});
}

}  // namespace
