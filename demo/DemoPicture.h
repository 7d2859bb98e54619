#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace sk::demo {

// The demo game's picture, described in fractions of the window so that a reader can find
// every part in a scaled, decoded video frame:
//
//   y 0.00 .. 0.55  eight vertical colour bars, each 1/8 of the width, left to right white,
//                   yellow, cyan, green, magenta, red, blue, black (right to left with
//                   --reverse-bars)
//   y 0.55 .. 0.80  the play area: dark grey, an orange square bouncing in the left 60 %, the
//                   controller panel in the right 40 %
//   y 0.80 .. 1.00  the frame counter: 16 cells, each 1/16 of the width, most significant bit
//                   on the left, white for 1 and black for 0 (the counter wraps at 65536)
//
// Large flat areas of saturated colour survive H.264 at any sensible bitrate, so a reader takes
// one pixel at the centre of each bar or cell (the *SamplePoint functions) and compares it with
// a generous tolerance.

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

inline constexpr int kBarCount = 8;
inline constexpr int kCounterBits = 16;
inline constexpr double kBarsBottom = 0.55;
inline constexpr double kPlayAreaBottom = 0.80;
inline constexpr double kPanelLeft = 0.60;
inline constexpr Rgb kPlayAreaColour{40, 40, 40};
inline constexpr Rgb kSquareColour{255, 128, 0};

// A point as fractions of the width and height (0..1).
struct Point {
    double x = 0;
    double y = 0;
};

// Colour of bar `index` (0 is the leftmost) in the normal or the reversed picture.
Rgb BarColour(int index, bool reverseBars);
// Where to read bar `index` and counter bit `bit` (0 is the leftmost, most significant).
Point BarSamplePoint(int index);
Point CounterSamplePoint(int bit);
// Colour of counter cell `bit` for frame `counter`.
Rgb CounterCellColour(uint32_t counter, int bit);

// True when every channel of `a` is within `tolerance` of `b`.
bool ColoursMatch(Rgb a, Rgb b, int tolerance);

// Reads the counter back from a picture; `pixelAt` returns the colour at a fractional point.
// Each cell counts as 1 when its luma is above mid grey.
uint32_t ReadCounter(const std::function<Rgb(Point)>& pixelAt);

}  // namespace sk::demo
