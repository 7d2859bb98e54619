// The X11 window system under the window list and game detection, on a private Xvfb with
// windows made by sk-test-windows, with and without a window manager.
#include <gtest/gtest.h>

#include <filesystem>

#include "WindowTestHelper.h"
#include "capture/WindowEnumeration.h"
#include "support/ScopedEnv.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sk::test::TestWindows;
using sk::test::WaitUntil;

// One private X server per suite; each test opens its own windows and closes them.
template <bool kWindowManager>
class DesktopSuite : public testing::Test {
  protected:
    // The server is built once for all tests of the suite. kWindowManager chooses whether a window
    // manager runs on it.
    static void SetUpTestSuite() {
        sk::test::XvfbServer::Options options;
        options.windowManager = kWindowManager;
        server_ = new sk::test::XvfbServer(options);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Each test stops at once, with the server's own message, if the server did not start.
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    const std::string& display() const { return server_->display(); }

    // The listing once it equals `expected` (a window manager settles asynchronously).
    std::vector<std::string> ListingSettledAs(const std::vector<std::string>& expected) {
        std::vector<std::string> titles;
        WaitUntil(
            [&] {
                // The listing is taken again on each poll for up to 5 seconds. The last one is
                // returned even if it never matched, so the caller's EXPECT shows what was
                // actually seen.
                titles = sk::ListVisibleWindowTitles();
                return titles == expected;
            },
            5s);
        return titles;
    }

    static inline sk::test::XvfbServer* server_ = nullptr;
    // gtest builds the fixture after SetUpTestSuite, so server_ is already set here. DISPLAY then
    // points at this suite's server, which the calls that take no desktop argument rely on.
    sk::test::ScopedEnv displayVariable_{
        "DISPLAY", server_ != nullptr ? std::optional(server_->display()) : std::nullopt};
};

using BareDesktopTest = DesktopSuite<false>;
using ManagedDesktopTest = DesktopSuite<true>;

// Only three of these specs are expected in the listing. The utility, dock, override, minimised,
// unmapped and untitled windows are left out, and the Latin-1 title must come back as "Café" in
// UTF-8.
const std::vector<std::string> kMixedWindows = {
    "title=Back Window;pos=0,0;size=300x200",
    "title=Utility Palette;type=utility;pos=20,20",
    "title=Dock Panel;type=dock;pos=40,40",
    "title=Popup;override;pos=60,60",
    "title=Minimised Game;minimised;pos=80,80",
    "title=Never Shown;unmapped",
    "title=;pos=100,100",
    "title=Caf\xE9 Latin;latin1;pos=120,120",
    "title=Front Ventana ñ;pos=140,140",
};

TEST_F(BareDesktopTest, ListsEligibleWindowsFrontToBack) {
    TestWindows windows(display(), kMixedWindows);
    ASSERT_TRUE(windows.ready());
    const std::vector<std::string> expected = {"Front Ventana ñ", "Café Latin", "Back Window"};
    EXPECT_EQ(ListingSettledAs(expected), expected);
    // Index 0 is the first spec, "Back Window". It moves to the front, and the other two keep
    // their order.
    ASSERT_TRUE(windows.Command("raise 0"));
    const std::vector<std::string> raised = {"Back Window", "Front Ventana ñ", "Café Latin"};
    EXPECT_EQ(ListingSettledAs(raised), raised);
}

TEST_F(ManagedDesktopTest, ListsEligibleWindowsFrontToBackFromTheManagersStacking) {
    TestWindows windows(display(), kMixedWindows);
    ASSERT_TRUE(windows.ready());
    const std::vector<std::string> expected = {"Front Ventana ñ", "Café Latin", "Back Window"};
    EXPECT_EQ(ListingSettledAs(expected), expected);
    ASSERT_TRUE(windows.Command("raise 0"));
    const std::vector<std::string> raised = {"Back Window", "Front Ventana ñ", "Café Latin"};
    EXPECT_EQ(ListingSettledAs(raised), raised);
}

// With a window manager the rectangle covers the frame, so its height must exceed the 300 asked
// for.
TEST_F(ManagedDesktopTest, RectangleIncludesTheManagersFrame) {
    TestWindows windows(display(), {"title=Framed;size=400x300;pos=200,150"});
    ASSERT_TRUE(windows.ready());
    auto desktop = sk::OpenWindowSystem();
    ASSERT_NE(desktop, nullptr);
    const auto found = sk::FindWindowByTitle(*desktop, "framed");
    ASSERT_TRUE(found.has_value());
    const auto rect = desktop->Rect(found->handle);
    ASSERT_TRUE(rect.has_value());
    EXPECT_GE(rect->right - rect->left, 400);
    EXPECT_GT(rect->bottom - rect->top, 300) << "the title bar belongs to the rectangle";
}

TEST_F(BareDesktopTest, ProcessOfWindowFoundByLowerCaseFragment) {
    // Without a pid key the window reports the helper's own process id. "pid=4242" sets another
    // id, and "nopid" leaves none, which gives 0.
    TestWindows windows(
        display(), {"title=Mi Juego Favorito;pos=10,10", "title=Otra Ventana;pid=4242;pos=30,30",
                    "title=Sin Proceso;nopid;pos=50,50"});
    ASSERT_TRUE(windows.ready());
    EXPECT_EQ(sk::FindProcessIdByWindowTitle("juego fav"), static_cast<uint32_t>(windows.pid()));
    EXPECT_EQ(sk::FindProcessIdByWindowTitle("otra"), 4242u);
    EXPECT_EQ(sk::FindProcessIdByWindowTitle("sin proceso"), 0u);
    EXPECT_EQ(sk::FindProcessIdByWindowTitle("nowhere"), 0u);
    auto desktop = sk::OpenWindowSystem();
    const auto found = sk::FindWindowByTitle(*desktop, "FAVORITO");
    ASSERT_TRUE(found.has_value());
    // The image name is the helper's own executable name, lower-cased.
    EXPECT_EQ(sk::GetWindowProcessImageName(*desktop, found->handle), "sk-test-windows");
}

struct DetectionCase {
    const char* what;
    std::vector<std::string> windows;
    std::string expected;
};

class GameDetectionX11Test : public BareDesktopTest,
                             public testing::WithParamInterface<DetectionCase> {};

TEST_P(GameDetectionX11Test, PicksLargestOrdinaryWindow) {
    TestWindows windows(display(), GetParam().windows);
    ASSERT_TRUE(windows.ready());
    EXPECT_EQ(sk::DetectGameWindowTitle(), GetParam().expected) << GetParam().what;
}

// These are the same rules as the fake-desktop cases. 640x480 and 480x640 tie at 307200, so the
// frontmost of the two wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, GameDetectionX11Test,
    testing::Values(
        DetectionCase{
            "thresholds", {"title=Narrow;size=319x1000", "title=Low;size=1000x239;pos=400,0"}, ""},
        DetectionCase{"smallest game size",
                      {"title=Narrow;size=319x1000", "title=Exact;size=320x240;pos=400,0"},
                      "Exact"},
        DetectionCase{"largest, minimised and tool windows ignored",
                      {"title=Game;size=640x480", "title=Bigger;size=800x600;pos=700,0",
                       "title=Huge Minimised;size=1900x1000;minimised",
                       "title=Huge Tool;size=1900x1000;type=utility"},
                      "Bigger"},
        DetectionCase{"frontmost of equal areas",
                      {"title=Behind;size=640x480", "title=In Front;size=480x640;pos=700,0"},
                      "In Front"}));

TEST_F(BareDesktopTest, ExcludedProgramsAreNeverTheGame) {
    // The helper copied under a browser's name, capitals included, opens the largest window.
    sk::test::TempDir dir;
    const fs::path browser = dir.path() / "Firefox-ESR";
    // A copy of the built helper named "Firefox-ESR" gives the large window a process whose
    // lower-cased name is excluded. The 640x480 window therefore wins.
    fs::copy_file(sk::test::BuiltProgram("sk-test-windows"), browser);
    TestWindows game(display(), {"title=Small Game;size=640x480"});
    TestWindows other(display(), {"title=Web Browser;size=1800x1000;pos=10,10"}, browser.string());
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(other.ready());
    EXPECT_EQ(sk::DetectGameWindowTitle(), "Small Game");
    auto desktop = sk::OpenWindowSystem();
    const auto found = sk::FindWindowByTitle(*desktop, "web browser");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(sk::GetWindowProcessImageName(*desktop, found->handle), "firefox-esr");
}

TEST_F(ManagedDesktopTest, ListWindowsModePrintsTheListing) {
    TestWindows windows(display(), {"title=Primera;pos=10,10", "title=Segunda;pos=30,30",
                                    "title=Escondida;minimised"});
    ASSERT_TRUE(windows.ready());
    // Waiting here first makes the separate process see the same settled stacking that the
    // expected output lists.
    ASSERT_EQ(ListingSettledAs({"Segunda", "Primera"}).size(), 2u);
    const auto result = sk::test::RunAndCapture(
        {sk::test::BuiltProgram("skylark-host"), "--list-windows"}, 10s, {"DISPLAY=" + display()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              "Ventanas visibles (copia un trozo del titulo a juego.txt):\n"
              "  - Segunda\n"
              "  - Primera\n"
              "(2 ventanas visibles)\n");
}

TEST(WindowListingWithoutDesktopTest, PrintsHeadingAndZero) {
    // A display that cannot be opened still exits with 0 and prints the heading with a zero count.
    const auto result = sk::test::RunAndCapture(
        {sk::test::BuiltProgram("skylark-host"), "--list-windows"}, 10s, {"DISPLAY=:nonexistent"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              "Ventanas visibles (copia un trozo del titulo a juego.txt):\n"
              "(0 ventanas visibles)\n");
}

}  // namespace
