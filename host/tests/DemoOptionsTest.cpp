// The demo game's command line and the picture layout its readers rely on.
#include <gtest/gtest.h>

#include "demo/DemoOptions.h"
#include "demo/DemoPicture.h"

namespace {

using sk::demo::ParseDemoOptions;

// The defaults are 1280x720, a 440 Hz tone and the standard title. The second call sets every
// option at once, including --tone 0 and the two flags that take no value.
TEST(DemoOptionsTest, DefaultsAndEveryOption) {
    std::string error;
    const auto defaults = ParseDemoOptions({}, error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->width, 1280);
    EXPECT_EQ(defaults->height, 720);
    EXPECT_EQ(defaults->toneHz, 440);
    EXPECT_EQ(defaults->title, "Skylark Demo Game");

    const auto all =
        ParseDemoOptions({"--size", "1920x1080", "--title", "Otro Juego", "--tone", "0", "--fps",
                          "30", "--frame-log", "/tmp/f", "--reverse-bars", "--busy"},
                         error);
    ASSERT_TRUE(all) << error;
    EXPECT_EQ(all->width, 1920);
    EXPECT_EQ(all->height, 1080);
    EXPECT_EQ(all->title, "Otro Juego");
    EXPECT_EQ(all->toneHz, 0);
    EXPECT_EQ(all->fps, 30);
    EXPECT_EQ(all->frameLogPath, "/tmp/f");
    EXPECT_TRUE(all->reverseBars);
    EXPECT_TRUE(all->busy);
    // busy is also checked on the defaults, so the flag is off unless it is given.
    EXPECT_FALSE(defaults->busy);
}

TEST(DemoOptionsTest, RejectsBadInput) {
    // Every row must fail and leave an error message. The rows are: sizes below 640x360, a size
    // without an x or with non-digits, a negative or suffixed tone, zero fps, an empty or absent
    // title, an unknown option, and a value after a flag.
    const std::vector<std::vector<std::string>> cases = {
        {"--size", "639x360"},  // too small to be taken for a game
        {"--size", "1280x359"},
        {"--size", "1280"},
        {"--size", "12a0x720"},
        {"--tone", "-5"},
        {"--tone", "440Hz"},
        {"--fps", "0"},
        {"--title", ""},
        {"--title"},  // missing value
        {"--bogus"},
        {"--busy", "yes"},  // a flag takes no value
    };
    for (const auto& args : cases) {
        std::string error;
        EXPECT_FALSE(ParseDemoOptions(args, error)) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

// Writes each counter as cell colours and reads it back. The values cover zero, one, the top bit
// at 0x8000, an alternating pattern and 0xffff.
TEST(DemoPictureTest, CounterSurvivesRoundTripThroughCells) {
    for (const uint32_t counter : {0u, 1u, 0x8000u, 0x5a5au, 0xffffu}) {
        const auto pixelAt = [&](sk::demo::Point p) {
            // Turns the reader's x fraction into a cell index, so cell k is read at x from
            // k/kCounterBits up to the next cell. The reader must sample below the play area.
            const int bit = static_cast<int>(p.x * sk::demo::kCounterBits);
            EXPECT_GT(p.y, sk::demo::kPlayAreaBottom);
            return sk::demo::CounterCellColour(counter, bit);
        };
        EXPECT_EQ(sk::demo::ReadCounter(pixelAt), counter);
    }
    // Video noise around mid grey must not flip a cell.
    const auto noisy = [](sk::demo::Point p) {
        const bool one = static_cast<int>(p.x * sk::demo::kCounterBits) % 2 == 0;
        return one ? sk::demo::Rgb{200, 215, 190} : sk::demo::Rgb{50, 30, 60};
    };
    EXPECT_EQ(sk::demo::ReadCounter(noisy), 0xaaaau);
}

// Each bar's patch must strictly contain its sample point. It must lie within its own bar's
// column, one of kBarCount equal widths, and between the top and kBarsBottom, so a busy patch
// never covers another bar's sample.
TEST(DemoPictureTest, BusyPatchesHoldTheSamplePointsInsideTheirOwnBar) {
    for (int i = 0; i < sk::demo::kBarCount; ++i) {
        const sk::demo::Area patch = sk::demo::BarPatch(i);
        const sk::demo::Point p = sk::demo::BarSamplePoint(i);
        EXPECT_LT(patch.x, p.x) << i;
        EXPECT_GT(patch.x + patch.width, p.x) << i;
        EXPECT_LT(patch.y, p.y) << i;
        EXPECT_GT(patch.y + patch.height, p.y) << i;
        EXPECT_GE(patch.x, double(i) / sk::demo::kBarCount) << i;
        EXPECT_LE(patch.x + patch.width, double(i + 1) / sk::demo::kBarCount) << i;
        EXPECT_GE(patch.y, 0.0) << i;
        EXPECT_LE(patch.y + patch.height, sk::demo::kBarsBottom) << i;
    }
}

// Reversed bar kBarCount-1-i must equal normal bar i exactly. Normal and reversed bar 0 must
// differ beyond tolerance 60, so reversal visibly changes the picture.
TEST(DemoPictureTest, ReversedBarsMirrorTheNormalOnes) {
    for (int i = 0; i < sk::demo::kBarCount; ++i) {
        const auto a = sk::demo::BarColour(i, false);
        const auto b = sk::demo::BarColour(sk::demo::kBarCount - 1 - i, true);
        EXPECT_TRUE(sk::demo::ColoursMatch(a, b, 0)) << i;
    }
    EXPECT_FALSE(
        sk::demo::ColoursMatch(sk::demo::BarColour(0, false), sk::demo::BarColour(0, true), 60));
}

}  // namespace
