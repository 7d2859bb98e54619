/*
 * Defines the demo picture's colour bars and binary frame counter, and where a captured frame is
 * sampled to read them back. BarColour and CounterCellColour give what is drawn; BarSamplePoint,
 * CounterSamplePoint and BarPatch give where to look, with x as a fraction of the width;
 * ColoursMatch and ReadCounter judge the sampled pixels.
 */
#include "demo/DemoPicture.h"

#include <cstdlib>

namespace sk::demo {
namespace {

constexpr std::array<Rgb, kBarCount> kBars = {{
    {255, 255, 255},  // white
    {255, 255, 0},    // yellow
    {0, 255, 255},    // cyan
    {0, 255, 0},      // green
    {255, 0, 255},    // magenta
    {255, 0, 0},      // red
    {0, 0, 255},      // blue
    {0, 0, 0},        // black
}};

constexpr double kBarSampleY = kBarsBottom / 2;
constexpr double kCounterSampleY = (kPlayAreaBottom + 1.0) / 2;
constexpr int kMidGreyLuma = 128;

}  // namespace

Rgb BarColour(int index, bool reverseBars) {
    // reverseBars mirrors the index: with eight bars, index 0 becomes black instead of white.
    return kBars[reverseBars ? kBarCount - 1 - index : index];
}

Point BarSamplePoint(int index) {
    // Centre of each bar: bar 0 of 8 is sampled at x = 0.5 / 8 = 0.0625.
    return {(index + 0.5) / kBarCount, kBarSampleY};
}

Point CounterSamplePoint(int bit) {
    return {(bit + 0.5) / kCounterBits, kCounterSampleY};
}

Area BarPatch(int index) {
    // The patch is half a bar wide and centred on the sample point, so scaling or blur at bar
    // edges stays outside it.
    constexpr double kWidth = 0.5 / kBarCount;
    constexpr double kHeight = 0.15;
    const Point centre = BarSamplePoint(index);
    return {centre.x - kWidth / 2, centre.y - kHeight / 2, kWidth, kHeight};
}

Rgb CounterCellColour(uint32_t counter, int bit) {
    // Cell 0 holds the most significant bit, matching ReadCounter, which shifts bits in from cell
    // 0 onward.
    const bool set = (counter >> (kCounterBits - 1 - bit)) & 1u;
    return set ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
}

bool ColoursMatch(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

uint32_t ReadCounter(const std::function<Rgb(Point)>& pixelAt) {
    uint32_t counter = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        const Rgb c = pixelAt(CounterSamplePoint(bit));
        // BT.601 luma in integers: 0.299 R + 0.587 G + 0.114 B.
        const int luma = (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
        // The threshold sits at mid-grey: white gives luma 255 and black gives 0, so moderate
        // compression noise does not flip a bit.
        counter = (counter << 1) | (luma > kMidGreyLuma ? 1u : 0u);
    }
    return counter;
}

}  // namespace sk::demo
