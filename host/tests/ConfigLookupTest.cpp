/*
 * Tests the config helpers: TrimConfigText, the list of candidate paths that FindConfigFile
 * builds, ExecutableDirectory, and the order of sources in ResolveWindowTitle. Title lookup tries
 * the argument, then a non-blank SK_WINDOW, then the first usable line of juego.txt, and it logs
 * only when the file supplies the title. The fixture runs each lookup in a fresh working directory
 * without SK_WINDOW and captures stdout so that the log can be checked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/ConfigLookup.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct TrimCase {
    std::string input;
    std::string expected;
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, Trims) {
    EXPECT_EQ(sk::TrimConfigText(GetParam().input), GetParam().expected);
}

// Whitespace goes at both ends but stays inside the text. The mark is dropped only when all three
// of its bytes start the text: a two-byte prefix is kept, as is a mark after a space. Space after
// the mark is trimmed as well.
INSTANTIATE_TEST_SUITE_P(
    Table, TrimTest,
    testing::Values(TrimCase{"", ""}, TrimCase{" \t\r\n", ""}, TrimCase{"  Celeste \r", "Celeste"},
                    TrimCase{"\xEF\xBB\xBFGame", "Game"}, TrimCase{"\xEF\xBB\xBF  Game  ", "Game"},
                    TrimCase{"\xEF\xBB\xBF", ""},
                    // A lone or partial mark is not a mark.
                    TrimCase{"\xEF\xBB", "\xEF\xBB"}, TrimCase{" \xEF\xBB\xBFX", "\xEF\xBB\xBFX"},
                    TrimCase{"a b\tc", "a b\tc"}));

// The working directory comes first, then the executable directory and five of its parents, six
// executable-side entries in all. /a/b/c/d/e/f/g yields g down to b, so /a is never tried.
TEST(FindConfigFileTest, WorkingDirectoryThenSixExecutableDirectories) {
    const auto candidates = sk::FindConfigFile("juego.txt", "/w", "/a/b/c/d/e/f/g");
    const std::vector<fs::path> expected = {"/w/juego.txt",           "/a/b/c/d/e/f/g/juego.txt",
                                            "/a/b/c/d/e/f/juego.txt", "/a/b/c/d/e/juego.txt",
                                            "/a/b/c/d/juego.txt",     "/a/b/c/juego.txt",
                                            "/a/b/juego.txt"};
    EXPECT_EQ(candidates, expected);
}

// A shallow executable path stops the climb at the root without repeating it: /opt/sk gives
// /opt/sk, /opt and /.
TEST(FindConfigFileTest, StopsAtTheRoot) {
    const auto candidates = sk::FindConfigFile("turn.txt", "/w", "/opt/sk");
    const std::vector<fs::path> expected = {"/w/turn.txt", "/opt/sk/turn.txt", "/opt/turn.txt",
                                            "/turn.txt"};
    EXPECT_EQ(candidates, expected);
}

// An empty executable directory adds nothing after the working directory.
TEST(FindConfigFileTest, WithoutExecutableDirectoryOnlyTheWorkingDirectory) {
    const auto candidates = sk::FindConfigFile("juego.txt", "/w", "");
    EXPECT_EQ(candidates, std::vector<fs::path>{"/w/juego.txt"});
}

// Checks ExecutableDirectory against the folder of the running test binary, which is named
// app_config_test.
TEST(FindConfigFileTest, ExecutableDirectoryIsThisProgramsFolder) {
    const fs::path dir = sk::ExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(fs::exists(dir / "app_config_test"));
}

// ResolveWindowTitle in a working directory of its own; the executable's folders hold no
// juego.txt (the program-level test covers those).
class ResolveWindowTitleTest : public testing::Test {
  protected:
    sk::test::TempDir dir;
    sk::test::ScopedWorkingDir cwd{dir.path().string()};
    sk::test::ScopedEnv noWindow{"SK_WINDOW", std::nullopt};

    // Captures stdout around the lookup so a test can assert what it logged; passing a log pointer
    // is optional.
    std::string Resolve(const std::string& argument, std::string* log = nullptr) {
        testing::internal::CaptureStdout();
        std::string title = sk::ResolveWindowTitle(argument);
        const std::string out = testing::internal::GetCapturedStdout();
        if (log) {
            *log = out;
        }
        return title;
    }
};

// Neither the argument nor the environment as a source writes a log line.
TEST_F(ResolveWindowTitleTest, ArgumentWinsOverEnvironmentWhichWinsOverFile) {
    dir.Write("juego.txt", "FromFile\n");
    sk::test::ScopedEnv window("SK_WINDOW", "FromEnv");
    std::string log;
    EXPECT_EQ(Resolve("FromArg", &log), "FromArg");
    EXPECT_EQ(log, "");
    EXPECT_EQ(Resolve("", &log), "FromEnv");
    EXPECT_EQ(log, "");
}

// An SK_WINDOW of only blanks counts as unset. A title read from the file is logged at INFO with
// the file's full path and the quoted title.
TEST_F(ResolveWindowTitleTest, BlankEnvironmentIsUnsetAndFileIsRead) {
    dir.Write("juego.txt", "FromFile\n");
    sk::test::ScopedEnv window("SK_WINDOW", " \t ");
    std::string log;
    EXPECT_EQ(Resolve("", &log), "FromFile");
    const std::string expected =
        "Window title from " + (dir.path() / "juego.txt").string() + ": \"FromFile\"\n";
    EXPECT_NE(log.find("[INFO ] " + expected), std::string::npos) << log;
}

// Lines starting with # are skipped, as are blank and CRLF-only lines. The first remaining line
// wins after trimming, and later lines are ignored.
TEST_F(ResolveWindowTitleTest, SkipsCommentsAndBlankLinesAndTrims) {
    dir.Write("juego.txt", "# the game to stream\r\n\r\n   Stardew Valley  \r\nOther\n");
    EXPECT_EQ(Resolve(""), "Stardew Valley");
}

TEST_F(ResolveWindowTitleTest, ByteOrderMarkIsRemoved) {
    dir.Write("juego.txt", "\xEF\xBB\xBFTerraria\n");
    EXPECT_EQ(Resolve(""), "Terraria");
}

TEST_F(ResolveWindowTitleTest, NothingConfiguredGivesEmpty) {
    std::string log;
    EXPECT_EQ(Resolve("", &log), "");
    EXPECT_EQ(log, "");
}

// Neither a file with no usable line nor a directory in the file's place is an error: both give an
// empty title.
TEST_F(ResolveWindowTitleTest, FileWithoutUsableLineOrUnreadableIsPassedOver) {
    dir.Write("juego.txt", "# only a comment\n\n   \n");
    EXPECT_EQ(Resolve(""), "");
    fs::remove(dir.path() / "juego.txt");
    fs::create_directory(dir.path() / "juego.txt");  // exists, cannot be read as text
    EXPECT_EQ(Resolve(""), "");
}

}  // namespace
