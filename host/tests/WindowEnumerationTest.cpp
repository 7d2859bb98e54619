// Window list, title lookup and game detection over a scripted desktop.
#include <gtest/gtest.h>

#include "CaptureFakes.h"
#include "capture/TextEncoding.h"
#include "capture/WindowEnumeration.h"

namespace {

using sk::test::FakeWindow;
using sk::test::ScriptedDesktop;

// The rectangle always starts at (10,20) and spans width by height, so Window(1,"x",320,240) gives
// right-left = 320 and bottom-top = 240. The default pid 100 maps to an ordinary program in
// DesktopWithGamePrograms.
FakeWindow Window(sk::WindowHandle handle, std::string title, int64_t width = 800,
                  int64_t height = 600, uint32_t pid = 100) {
    FakeWindow window;
    window.handle = handle;
    window.title = std::move(title);
    window.rect = sk::WindowRect{10, 20, 10 + width, 20 + height};
    window.processId = pid;
    return window;
}

// Maps process ids to executable paths. Pids 200 and 300 belong to excluded programs, and 300 has
// a capital letter on disk to show that names are lower-cased before the exclusion check. Any pid
// not in the map, 0 included, has no image.
ScriptedDesktop DesktopWithGamePrograms() {
    ScriptedDesktop desktop;
    desktop.images[100] = "/opt/games/bin/game";
    desktop.images[200] = "/usr/lib/firefox-esr/firefox-esr";
    desktop.images[300] = "/home/u/apps/Chromium";  // capitals on disk
    desktop.images[400] = "/opt/games/other";
    return desktop;
}

TEST(WindowEnumerationTest, ListsEligibleTitlesFrontToBackWithoutOtherFilters) {
    ScriptedDesktop desktop;
    desktop.windows = {Window(1, "Front"), Window(2, "Hidden"), Window(3, "Minimised"),
                       Window(4, "Tool"),  Window(5, ""),       Window(6, "Tiny", 10, 10, 200),
                       Window(7, "Front")};
    // Indices are zero-based, so these flags hit the windows titled Hidden, Minimised and Tool.
    // Those three and the untitled window are the only ones the expected listing drops.
    desktop.windows[1].visible = false;
    desktop.windows[2].minimized = true;
    desktop.windows[3].tool = true;
    // Pid 200 owns "Tiny", so an excluded program's window still appears in the listing.
    desktop.images[200] = "/usr/bin/firefox";
    // Excluded programs, tiny windows and duplicates stay: it is a list for the user.
    EXPECT_EQ(sk::ListVisibleWindowTitles(desktop),
              (std::vector<std::string>{"Front", "Tiny", "Front"}));
}

TEST(WindowEnumerationTest, FindProcessMatchesFoldedFragmentInFrontmostWindow) {
    ScriptedDesktop desktop;
    desktop.windows = {Window(1, "Editor - notes", 800, 600, 11),
                       Window(2, "Mi JUEGO Favorito (DX11)", 800, 600, 22),
                       Window(3, "Otro juego favorito", 800, 600, 33)};
    // Titles are compared after ASCII folding, and the frontmost eligible window containing the
    // fragment wins. "juego fav" occurs in both windows 2 and 3, and window 2 is nearer the front,
    // so the result is 22.
    EXPECT_EQ(sk::FindProcessIdByWindowTitle(desktop, "juego fav"), 22u);
    EXPECT_EQ(sk::FindProcessIdByWindowTitle(desktop, "OTRO"), 33u);
    EXPECT_EQ(sk::FindProcessIdByWindowTitle(desktop, "absent"), 0u);
    // A minimised window stops being eligible, so the same fragment now falls through to window 3
    // and gives 33.
    desktop.windows[1].minimized = true;
    EXPECT_EQ(sk::FindProcessIdByWindowTitle(desktop, "juego fav"), 33u);
    // The fake's walk counter is read before and after, which shows that the empty fragment
    // answers 0 without any walk.
    const int walks = desktop.enumerations;
    EXPECT_EQ(sk::FindProcessIdByWindowTitle(desktop, ""), 0u);
    EXPECT_EQ(desktop.enumerations, walks) << "an empty fragment must not walk the windows";
}

TEST(WindowEnumerationTest, FindWindowFoldsOnlyAsciiLetters) {
    ScriptedDesktop desktop;
    desktop.windows = {Window(1, "ÉCOLE de Magia"), Window(2, "Tool Title")};
    desktop.windows[1].tool = true;
    // Only A-Z are lowered, so "école" cannot match "ÉCOLE", while the fragment "É" itself matches
    // byte for byte.
    EXPECT_FALSE(sk::FindWindowByTitle(desktop, "école").has_value());  // É is not folded
    const auto found = sk::FindWindowByTitle(desktop, "É");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->title, "ÉCOLE de Magia");
    EXPECT_EQ(found->handle, 1u);
    // The tool window is never a match, even though its title contains the fragment.
    EXPECT_FALSE(sk::FindWindowByTitle(desktop, "tool").has_value());
}

TEST(WindowEnumerationTest, ImageNameIsLowerCasedFileName) {
    ScriptedDesktop desktop = DesktopWithGamePrograms();
    desktop.windows = {Window(1, "a", 800, 600, 300), Window(2, "b", 800, 600, 0),
                       Window(3, "c", 800, 600, 999)};
    // The name is the last path component, lower-cased. Backslashes split the path too, so this
    // path gives "my game.exe".
    desktop.images[999] = "C:\\Games\\My Game.EXE";
    EXPECT_EQ(sk::GetWindowProcessImageName(desktop, 1), "chromium");
    EXPECT_EQ(sk::GetWindowProcessImageName(desktop, 2), "");  // no process id
    EXPECT_EQ(sk::GetWindowProcessImageName(desktop, 3), "my game.exe");
    // Once the image can no longer be read, the name is empty, just as it is for pid 0.
    desktop.images.erase(999);
    EXPECT_EQ(sk::GetWindowProcessImageName(desktop, 3), "");  // process unreadable
}

// Matching is exact and case-sensitive. The empty name is on the list, so a window whose program
// is unknown never counts, but "Firefox" with a capital is not; detection relies on the
// lower-cased image name, as the pid 300 case below shows.
TEST(WindowEnumerationTest, ExcludedNamesCoverHostShellsBrowsersAndEmpty) {
    for (const char* name : {"", "skylark-host", "bash", "xterm", "firefox-esr", "chromium",
                             "discord", "steam", "code", "obs", "gnome-shell"}) {
        EXPECT_TRUE(sk::IsExcludedProcessName(name)) << name;
    }
    for (const char* name : {"skylark-demo-game", "python3", "java", "Firefox", "supertuxkart"}) {
        EXPECT_FALSE(sk::IsExcludedProcessName(name)) << name;
    }
}

// The label is printed on failure, the windows are listed front to back, and an empty expected
// title means no game is found.
struct DetectionCase {
    const char* what;
    std::vector<FakeWindow> windows;
    std::string expected;
};

class GameDetectionTest : public testing::TestWithParam<DetectionCase> {};

// Every case runs against the same pid-to-image map, so pids 200 and 300 mark excluded programs
// and pid 0 an unknown process.
TEST_P(GameDetectionTest, PicksLargestOrdinaryWindow) {
    ScriptedDesktop desktop = DesktopWithGamePrograms();
    desktop.windows = GetParam().windows;
    EXPECT_EQ(sk::DetectGameWindowTitle(desktop), GetParam().expected) << GetParam().what;
}

// Returns a copy with one bool member, chosen by pointer-to-member, set to value, so a case can
// flip minimized, tool, visible or rectReadable inline.
FakeWindow With(FakeWindow window, bool FakeWindow::*flag, bool value) {
    window.*flag = value;
    return window;
}

// A game window must be at least 320 wide and 240 high, so 319x1000 and 1000x239 fail while
// 320x240 passes. The largest area wins. On a tie, such as 800x600 against 600x800 (both 480000),
// the frontmost window wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, GameDetectionTest,
    testing::Values(
        DetectionCase{"nothing", {}, ""},
        DetectionCase{"too narrow", {Window(1, "Narrow", 319, 1000)}, ""},
        DetectionCase{"too low", {Window(1, "Low", 1000, 239)}, ""},
        DetectionCase{"smallest size", {Window(1, "Small", 320, 240)}, "Small"},
        DetectionCase{"largest wins",
                      {Window(1, "Small", 640, 480), Window(2, "Large", 1280, 720, 400)},
                      "Large"},
        DetectionCase{"frontmost of equal areas",
                      {Window(1, "Front", 800, 600), Window(2, "Back", 600, 800, 400)},
                      "Front"},
        DetectionCase{"browser ignored",
                      {Window(1, "Browser", 1900, 1000, 200), Window(2, "Game", 640, 480)},
                      "Game"},
        DetectionCase{"capitalised executable excluded",
                      {Window(1, "Browser", 1900, 1000, 300), Window(2, "Game", 640, 480)},
                      "Game"},
        DetectionCase{"unknown process never counts",
                      {Window(1, "Orphan", 1900, 1000, 0), Window(2, "Game", 640, 480)},
                      "Game"},
        DetectionCase{"minimised ignored",
                      {With(Window(1, "Big", 1900, 1000), &FakeWindow::minimized, true),
                       Window(2, "Game", 640, 480)},
                      "Game"},
        DetectionCase{"tool window ignored",
                      {With(Window(1, "Big", 1900, 1000), &FakeWindow::tool, true),
                       Window(2, "Game", 640, 480)},
                      "Game"},
        DetectionCase{"invisible ignored",
                      {With(Window(1, "Big", 1900, 1000), &FakeWindow::visible, false),
                       Window(2, "Game", 640, 480)},
                      "Game"},
        DetectionCase{"unreadable rectangle ignored",
                      {With(Window(1, "Big", 1900, 1000), &FakeWindow::rectReadable, false),
                       Window(2, "Game", 640, 480)},
                      "Game"},
        DetectionCase{"untitled ignored", {Window(1, "", 1900, 1000), Window(2, "Game")}, "Game"}));

TEST(TextEncodingTest, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The expected outputs show one replacement sequence per rejected byte: the overlong pair
    // gives two, the three-byte surrogate gives three, and a lead byte cut off at the end gives
    // one. Valid multi-byte text passes unchanged.
    const std::vector<Case> cases = {
        {"Juego ñ 🎮", "Juego ñ 🎮"},
        {"bad \xFF end", "bad \xEF\xBF\xBD end"},
        {"cut \xC3", "cut \xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sk::ValidUtf8(c.in), c.out) << c.in;
    }
}

TEST(TextEncodingTest, Latin1AndAsciiFolding) {
    // Each Latin-1 byte becomes the UTF-8 form of its own code point. Folding lowers only A-Z, so
    // accented capitals stay as they are, and '[' and ']', which sit next to 'Z' in ASCII, stay
    // too.
    EXPECT_EQ(sk::Latin1ToUtf8("Caf\xE9 \xD1"), "Café Ñ");
    EXPECT_EQ(sk::FoldAsciiCase("ABC xyz ÀÉ [Z]"), "abc xyz ÀÉ [z]");
}

}  // namespace
