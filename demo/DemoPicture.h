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
//
// The busy picture (--busy) needs bandwidth as a detailed game does: a texture of grey waves
// under fine detail scrolls over the bars and the play area (3 pixels right and 1 down per
// frame), and a band of fresh noise, 1/8 of the height, moves down over them, new in every
// frame. About 12 Mbit/s at 1280x720 and 60 frames a second for a clean picture (x264 at QP
// 30), about 3 Mbit/s at QP 40. The bars
// keep their colour in a patch around each sample point (BarPatch), and the square, the
// controller panel and the counter are drawn as ever, so the same readers work on it.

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

// A rectangle as fractions of the width and height.
struct Area {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

inline constexpr double kNoiseBandHeight = 0.125;
inline constexpr int kScrollXPerFrame = 3;
inline constexpr int kScrollYPerFrame = 1;

// The patch of bar `index` that keeps its flat colour in the busy picture: half the bar's width
// and 0.15 of the height, centred on the bar's sample point; big enough that a heavily
// compressed or scaled-down frame still shows the colour at the sample point.
Area BarPatch(int index);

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
