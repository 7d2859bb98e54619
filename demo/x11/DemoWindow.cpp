/*
 * Opens an X11 window and paints the demo picture into it once per frame. Open connects to the
 * display, requires a TrueColor visual, sets the window properties and creates the GC, an optional
 * font and a back-buffer pixmap. HandleEvents drains pending events, resizing the back buffer on
 * ConfigureNotify and reporting when the window closes. Draw paints into the back pixmap, then
 * copies it to the window in one request. It draws the bars (or the busy texture with its noise
 * band and bar patches), the play area, the controller panel and the counter. Impl owns every X
 * resource and frees them before the display connection closes.
 */
#include "demo/x11/DemoWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo/DemoPicture.h"
#include "log/Log.h"

namespace sk::demo {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }  // frees its pixels too
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

constexpr Rgb kPanelText{230, 230, 230};
constexpr Rgb kPanelDim{90, 90, 90};
constexpr Rgb kButtonA{40, 200, 60};
constexpr Rgb kButtonB{220, 40, 40};
constexpr Rgb kButtonX{40, 90, 230};
constexpr Rgb kButtonY{240, 210, 30};
constexpr Rgb kButtonOther{230, 230, 230};

// Bits of `mask` mapped onto an 8-bit channel value (TrueColor visuals).
unsigned long Channel(unsigned long mask, uint8_t value) {
    // A missing channel contributes nothing. The loops below also need a nonzero mask to end.
    if (mask == 0) {
        return 0;
    }
    // Finds the mask's lowest set bit and its run of set bits, then scales the 8-bit value to that
    // width. Example: mask 0xf800 gives shift 11 and bits 5, so 255 becomes 31 << 11 = 0xf800.
    // Mask 0xff0000 gives 255 << 16.
    int shift = 0;
    while (!((mask >> shift) & 1ul)) {
        ++shift;
    }
    int bits = 0;
    while ((mask >> (shift + bits)) & 1ul) {
        ++bits;
    }
    const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8)
                                           : static_cast<unsigned long>(value) >> (8 - bits);
    return scaled << shift;
}

// Fast, good-enough pseudo-random numbers for noise (xorshift64*).
class NoiseSource {
  public:
    uint64_t Next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545f4914f6cdd1dull;
    }

  private:
    // Fixed seed: the noise sequence is the same on every run.
    uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// The fresh noise: grey levels from kNoiseFloor up, in a span of kNoiseMask + 1. Noise of full
// contrast would need more bits than any home link carries at any quality; this span needs
// over 8 Mbit/s at 1280x720 for a clean picture and fades into grey at low rates.
constexpr unsigned kNoiseFloor = 96;
// Together with the floor, noise levels run from 96 to 159.
constexpr uint64_t kNoiseMask = 63;
// The texture's fine detail: levels in a span of kDetailMask + 1 around the waves.
constexpr uint32_t kDetailMask = 47;

// Grey level of the busy texture at (x, y) in a tile of `width` x `height`: smooth waves, which
// an encoder's motion search can follow as the texture scrolls, under fine detail (independent
// levels in 2x2 blocks) that costs bits to keep. Every wave fits the tile a whole number of
// times, so the tile wraps without a seam.
uint8_t TextureLevel(int x, int y, int width, int height) {
    constexpr double kTau = 6.283185307179586;
    // Whole numbers of cycles per tile: a 1280-wide tile gets kx 13 and a 576-high tile gets ky 9.
    // The second wave's 3kx and 2ky are whole too, so both waves end where they start.
    const double kx = std::max(1, width / 96);
    const double ky = std::max(1, height / 64);
    const double u = static_cast<double>(x) / width;
    const double v = static_cast<double>(y) / height;
    const double waves = 55 * std::sin(kTau * kx * u) * std::cos(kTau * ky * v) +
                         30 * std::sin(kTau * (3 * kx * u + 2 * ky * v));
    // Hashing x >> 1 and y >> 1 gives one value per 2x2 block. fine then lies in -23..24 around
    // the waves.
    uint32_t h =
        static_cast<uint32_t>(x >> 1) * 0x9e3779b1u ^ static_cast<uint32_t>(y >> 1) * 0x85ebca77u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    const int fine = static_cast<int>(h & kDetailMask) - static_cast<int>(kDetailMask / 2);
    return static_cast<uint8_t>(std::clamp(static_cast<int>(128 + waves) + fine, 0, 255));
}

}  // namespace

struct DemoWindow::Impl {
    DisplayPtr display;
    Window window = 0;
    // Off-screen pixmap that every Draw paints before the single copy to the window.
    Pixmap back = 0;
    GC gc = nullptr;
    XFontStruct* font = nullptr;
    Visual* visual = nullptr;
    int depth = 0;
    int width = 0;
    int height = 0;
    bool reverseBars = false;
    // WM_DELETE_WINDOW atom, compared with ClientMessage data in HandleEvents.
    Atom deleteWindow = 0;

    // The busy picture: a texture pixmap holding 2x2 copies of one tile (so that any scroll
    // offset is one copy), and an image for the band of fresh noise.
    bool busy = false;
    Pixmap texture = 0;
    // Size of one tile. The texture pixmap itself is twice this in each direction.
    int textureWidth = 0;
    int textureHeight = 0;
    ImagePtr band;
    // Pixel value for each grey level, filled by PrepareBusy so that texture and noise rows skip
    // Channel's loops.
    std::array<unsigned long, 256> greys{};
    NoiseSource noise;

    // Frees the X resources while the display connection is still open. display, the first member,
    // closes only after this body. window is 0 after DestroyNotify, so a window already gone is
    // not destroyed again.
    ~Impl() {
        if (!display) {
            return;
        }
        band.reset();
        if (texture != 0) {
            XFreePixmap(display.get(), texture);
        }
        if (font != nullptr) {
            XFreeFont(display.get(), font);
        }
        if (gc != nullptr) {
            XFreeGC(display.get(), gc);
        }
        if (back != 0) {
            XFreePixmap(display.get(), back);
        }
        if (window != 0) {
            XDestroyWindow(display.get(), window);
        }
    }

    unsigned long Pixel(Rgb c) const {
        // Places each channel in the visual's mask for it and ORs the three together.
        return Channel(visual->red_mask, c.r) | Channel(visual->green_mask, c.g) |
               Channel(visual->blue_mask, c.b);
    }

    void Fill(Rgb c, int x, int y, int w, int h) {
        XSetForeground(display.get(), gc, Pixel(c));
        // Width and height are at least 1, so an area that rounds to nothing in a tiny window
        // still draws one pixel.
        XFillRectangle(display.get(), back, gc, x, y, std::max(w, 1), std::max(h, 1));
    }

    void Text(Rgb c, int x, int y, const std::string& text) {
        if (font == nullptr) {
            return;
        }
        XSetForeground(display.get(), gc, Pixel(c));
        // XDrawString positions text by its baseline. Adding the ascent makes y the top of the
        // text.
        XDrawString(display.get(), back, gc, x, y + font->ascent, text.data(),
                    static_cast<int>(text.size()));
    }

    void ResizeBackBuffer(int w, int h) {
        // A pixmap's size is fixed, so a new size needs a new pixmap. Its contents are undefined
        // until the next Draw paints over them.
        if (back != 0 && w == width && h == height) {
            return;
        }
        if (back != 0) {
            XFreePixmap(display.get(), back);
        }
        width = w;
        height = h;
        back = XCreatePixmap(display.get(), window, width, height, depth);
    }

    // An image of w x h pixels in the window's format; its pixels belong to the image.
    ImagePtr MakeImage(int w, int h) {
        // Created without data, then given a malloc'd buffer of bytes_per_line * h, which
        // XDestroyImage frees with the image. If the buffer cannot be allocated, the image is
        // destroyed and null is returned.
        XImage* image =
            XCreateImage(display.get(), visual, depth, ZPixmap, 0, nullptr, w, h, 32, 0);
        if (image == nullptr) {
            return nullptr;
        }
        ImagePtr owned(image);
        image->data =
            static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * h));
        return image->data != nullptr ? std::move(owned) : nullptr;
    }

    // Sets row `y` of `image` from grey levels, two pixels per level.
    void PutGreyRow(XImage* image, int y, const uint8_t* levels) {
        const int w = image->width;
        // Fast path when pixels are 32-bit words in the host's byte order: cached pixel values are
        // stored directly. Other formats go through XPutPixel.
        if (image->bits_per_pixel == 32 &&
            image->byte_order ==
                (std::endian::native == std::endian::little ? LSBFirst : MSBFirst)) {
            auto* row = reinterpret_cast<uint32_t*>(image->data +
                                                    static_cast<size_t>(y) * image->bytes_per_line);
            for (int x = 0; x < w; ++x) {
                // Each level covers two pixels, so levels needs at least (w + 1) / 2 entries.
                row[x] = static_cast<uint32_t>(greys[levels[x >> 1]]);
            }
            return;
        }
        for (int x = 0; x < w; ++x) {
            XPutPixel(image, x, y, greys[levels[x >> 1]]);
        }
    }

    // The area the busy picture covers: the bars and the play area, the full width.
    int BusyBottom() const { return std::max(2, static_cast<int>(height * kPlayAreaBottom)); }

    // (Re)makes the texture and the noise band for the current size; false if the server cannot.
    bool PrepareBusy() {
        const int tileWidth = width;
        const int tileHeight = BusyBottom();
        // Rebuilds only when the size changed, so a window that keeps its size pays this cost
        // once.
        if (texture != 0 && textureWidth == tileWidth && textureHeight == tileHeight) {
            return true;
        }
        // Refreshes the grey pixel table first, because the tile rows below and the noise band in
        // DrawBusy read it.
        for (int v = 0; v < 256; ++v) {
            const auto level = static_cast<uint8_t>(v);
            greys[v] = Pixel({level, level, level});
        }
        if (texture != 0) {
            XFreePixmap(display.get(), texture);
            texture = 0;
        }
        ImagePtr tile = MakeImage(tileWidth, tileHeight);
        // The band is 1/8 of the height, at least 2 rows. At 1280x720 it is 1280x90, and the tile
        // is 1280x576.
        band = MakeImage(width, std::max(2, static_cast<int>(height * kNoiseBandHeight)));
        if (!tile || !band) {
            return false;
        }
        // One level per two columns. tileWidth / 2 + 1 covers the last pixel of an odd width.
        std::vector<uint8_t> levels(static_cast<size_t>(tileWidth / 2 + 1));
        for (int y = 0; y < tileHeight; ++y) {
            for (size_t i = 0; i < levels.size(); ++i) {
                levels[i] = TextureLevel(static_cast<int>(i) * 2, y, tileWidth, tileHeight);
            }
            PutGreyRow(tile.get(), y, levels.data());
        }
        // Four copies of the tile in a pixmap twice the size. A tile-sized window at any offset
        // into it shows the tile wrapped around that offset, so one XCopyArea draws any scroll
        // position.
        texture = XCreatePixmap(display.get(), window, 2 * tileWidth, 2 * tileHeight, depth);
        for (int copy = 0; copy < 4; ++copy) {
            XPutImage(display.get(), texture, gc, tile.get(), 0, 0, (copy % 2) * tileWidth,
                      (copy / 2) * tileHeight, tileWidth, tileHeight);
        }
        textureWidth = tileWidth;
        textureHeight = tileHeight;
        return true;
    }

    // The texture scrolled to frame `counter`, a band of fresh noise over it, and the bars'
    // patches of flat colour.
    void DrawBusy(uint32_t counter) {
        // If the server cannot make the images, this frame falls back to the plain bars.
        if (!PrepareBusy()) {
            DrawBars();
            return;
        }
        // Example: at frame 10 with a 1280x576 tile, ox is 30 and oy is 10, so the copy starts at
        // (1250, 566). Each frame the source moves 3 left and 1 up, so the picture moves 3 right
        // and 1 down. The source x, tw - ox, stays in 1..tw, so the copy never leaves the pixmap.
        const int ox = static_cast<int>((uint64_t{counter} * kScrollXPerFrame) % textureWidth);
        const int oy = static_cast<int>((uint64_t{counter} * kScrollYPerFrame) % textureHeight);
        XCopyArea(display.get(), texture, back, gc, textureWidth - ox, textureHeight - oy,
                  textureWidth, textureHeight, 0, 0);

        const int bandHeight = band->height;
        // The band moves 4 rows a frame and wraps inside the busy area. With a 576-row tile and a
        // 90-row band, bandTop stays within 0..485.
        const int travel = std::max(1, textureHeight - bandHeight);
        const int bandTop = static_cast<int>((uint64_t{counter} * 4) % travel);
        // The extra 8 lets the loop below fill whole groups of 8 while still covering every level
        // PutGreyRow reads.
        std::vector<uint8_t> levels(static_cast<size_t>(band->width / 2 + 8));
        for (int y = 0; y < bandHeight; ++y) {
            if (y % 2 == 0) {  // 2x2 blocks: a new row of levels every other line
                for (size_t i = 0; i + 8 <= levels.size(); i += 8) {
                    // One 64-bit draw gives eight levels, one per byte, each masked to 0..63 and
                    // raised by the floor.
                    uint64_t bits = noise.Next();
                    for (size_t k = 0; k < 8; ++k, bits >>= 8) {
                        levels[i + k] = static_cast<uint8_t>(kNoiseFloor + (bits & kNoiseMask));
                    }
                }
            }
            PutGreyRow(band.get(), y, levels.data());
        }
        XPutImage(display.get(), back, gc, band.get(), 0, 0, 0, bandTop, band->width, bandHeight);

        // Patches go on last, so the sample points keep flat bar colours over the texture and the
        // noise.
        for (int i = 0; i < kBarCount; ++i) {
            const Area patch = BarPatch(i);
            Fill(BarColour(i, reverseBars), static_cast<int>(patch.x * width),
                 static_cast<int>(patch.y * height), static_cast<int>(patch.width * width),
                 static_cast<int>(patch.height * height));
        }
    }

    void DrawBars() {
        const int bottom = static_cast<int>(height * kBarsBottom);
        for (int i = 0; i < kBarCount; ++i) {
            // Integer edges tile the width with no gaps. 1280 gives 160-pixel bars, and 1001 gives
            // edges 0, 125, 250, …, 875, 1001.
            const int left = width * i / kBarCount;
            const int right = width * (i + 1) / kBarCount;
            Fill(BarColour(i, reverseBars), left, 0, right - left, bottom);
        }
    }

    void DrawPlayArea(uint32_t counter) {
        const int top = static_cast<int>(height * kBarsBottom);
        const int bottom = static_cast<int>(height * kPlayAreaBottom);
        if (busy) {
            // The texture is the play area's ground; the panel keeps a plain one to stay legible.
            const int panel = static_cast<int>(width * kPanelLeft);
            Fill(kPlayAreaColour, panel, top, width - panel, bottom - top);
        } else {
            Fill(kPlayAreaColour, 0, top, width, bottom - top);
        }
        // The square bounces across the left 60 %, one 1/200 of the width per frame.
        const int size = (bottom - top) * 6 / 10;
        const int margin = width / 50;
        const int travel = std::max(1, static_cast<int>(width * kPanelLeft) - 2 * margin - size);
        const long step = std::max(1, width / 200);
        // along runs from 0 to 2 * travel - 1 and is folded into a triangle wave. Example at
        // 1280x720: size 108, margin 25, travel 610 and step 6. At frame 120, along is 720, which
        // folds to 500, so x is 525.
        const long along = (counter * step) % (2L * travel);
        const int x = margin + static_cast<int>(along < travel ? along : 2L * travel - along);
        Fill(kSquareColour, x, top + (bottom - top - size) / 2, size, size);
    }

    void DrawStick(int cx, int cy, int radius, double x, double y, bool pressed) {
        XSetForeground(display.get(), gc, Pixel(pressed ? kButtonOther : kPanelDim));
        XSetLineAttributes(display.get(), gc, pressed ? 3 : 1, LineSolid, CapButt, JoinMiter);
        // XDrawArc angles are in 1/64 of a degree, so 360 * 64 is a full circle. The line width
        // set here stays in the GC for later drawing.
        XDrawArc(display.get(), back, gc, cx - radius, cy - radius, 2 * radius, 2 * radius, 0,
                 360 * 64);
        const int dot = std::max(3, radius / 4);
        // Scaling by radius - dot keeps the dot inside the ring at full deflection. Negative y
        // moves it up, matching PadState.
        const int dx = static_cast<int>(x * (radius - dot));
        const int dy = static_cast<int>(y * (radius - dot));
        XSetForeground(display.get(), gc, Pixel(kPanelText));
        XFillArc(display.get(), back, gc, cx + dx - dot, cy + dy - dot, 2 * dot, 2 * dot, 0,
                 360 * 64);
    }

    void DrawButton(int cx, int cy, int side, Rgb colour, bool down) {
        Fill(down ? colour : kPanelDim, cx - side / 2, cy - side / 2, side, side);
    }

    void DrawTrigger(int x, int top, int w, int h, double value) {
        Fill(kPanelDim, x, top, w, h);
        // Fills from the bottom up. Values outside 0..1 are clamped.
        const int filled = static_cast<int>(h * std::clamp(value, 0.0, 1.0));
        Fill(kPanelText, x, top + h - filled, w, filled);
    }

    void DrawPanel(const PadState& pad) {
        const int px = static_cast<int>(width * kPanelLeft);
        const int py = static_cast<int>(height * kBarsBottom);
        const int pw = width - px;
        const int ph = static_cast<int>(height * kPlayAreaBottom) - py;
        const int margin = ph / 20;
        if (!pad.present) {
            Text(kPanelDim, px + margin, py + margin, "No controller");
            return;
        }
        Text(kPanelText, px + margin, py + margin,
             "event" + std::to_string(pad.number) + ": " + pad.name);
        const int row = py + ph * 6 / 10;
        const int radius = ph / 5;
        // Maps a fraction of the panel's width to a window x.
        const auto at = [&](double fraction) { return px + static_cast<int>(pw * fraction); };
        const auto down = [&](uint16_t bit) { return (pad.buttons & bit) != 0; };
        DrawStick(at(0.10), row, radius, pad.leftX, pad.leftY, down(kPadLeftThumb));
        DrawStick(at(0.30), row, radius, pad.rightX, pad.rightY, down(kPadRightThumb));
        DrawTrigger(at(0.43), row - radius, pw / 40, 2 * radius, pad.leftTrigger);
        DrawTrigger(at(0.48), row - radius, pw / 40, 2 * radius, pad.rightTrigger);
        const int side = std::max(4, ph / 9);
        const int top = py + ph * 3 / 10;
        DrawButton(at(0.58), top, side, kButtonOther, down(kPadLeftShoulder));
        DrawButton(at(0.68), top, side, kButtonOther, down(kPadBack));
        DrawButton(at(0.76), top, side, kButtonOther, down(kPadGuide));
        DrawButton(at(0.84), top, side, kButtonOther, down(kPadStart));
        DrawButton(at(0.94), top, side, kButtonOther, down(kPadRightShoulder));
        const int dpad = at(0.64);
        DrawButton(dpad, row - side, side, kButtonOther, down(kPadUp));
        DrawButton(dpad, row + side, side, kButtonOther, down(kPadDown));
        DrawButton(dpad - side, row, side, kButtonOther, down(kPadLeft));
        DrawButton(dpad + side, row, side, kButtonOther, down(kPadRight));
        // Face buttons form a diamond: A below, B to the right, X to the left, Y above.
        const int face = at(0.87);
        DrawButton(face, row + side, side, kButtonA, down(kPadA));
        DrawButton(face + side, row, side, kButtonB, down(kPadB));
        DrawButton(face - side, row, side, kButtonX, down(kPadX));
        DrawButton(face, row - side, side, kButtonY, down(kPadY));
    }

    void DrawCounter(uint32_t counter) {
        const int top = static_cast<int>(height * kPlayAreaBottom);
        for (int bit = 0; bit < kCounterBits; ++bit) {
            // Same integer edges as the bars, over 16 cells. CounterCellColour picks each cell's
            // colour.
            const int left = width * bit / kCounterBits;
            const int right = width * (bit + 1) / kCounterBits;
            Fill(CounterCellColour(counter, bit), left, top, right - left, height - top);
        }
    }
};

DemoWindow::DemoWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DemoWindow::~DemoWindow() = default;

std::unique_ptr<DemoWindow> DemoWindow::Open(const DemoOptions& options) {
    auto impl = std::make_unique<Impl>();
    // XOpenDisplay(nullptr) uses $DISPLAY, which is why the error message reports that variable.
    impl->display.reset(XOpenDisplay(nullptr));
    if (!impl->display) {
        const char* name = std::getenv("DISPLAY");
        Log(LogLevel::Error, std::string("Demo: cannot open the X display \"") +
                                 (name != nullptr ? name : "") + "\"");
        return nullptr;
    }
    Display* d = impl->display.get();
    const int screen = DefaultScreen(d);
    impl->visual = DefaultVisual(d, screen);
    impl->depth = DefaultDepth(d, screen);
    impl->reverseBars = options.reverseBars;
    impl->busy = options.busy;
    // Pixel and Channel build values directly from the visual's masks. On this early return,
    // Impl's destructor closes the display.
    if (impl->visual->c_class != TrueColor) {
        Log(LogLevel::Error, "Demo: the X display needs a TrueColor visual");
        return nullptr;
    }

    XSetWindowAttributes attributes{};
    attributes.background_pixmap = 0;  // None: no flash of background between frames
    // Structure events report resizes and destruction.
    attributes.event_mask = StructureNotifyMask | ExposureMask;
    impl->window = XCreateWindow(d, RootWindow(d, screen), 0, 0, options.width, options.height, 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixmap | CWEventMask, &attributes);

    // Title (legacy and UTF-8), class, client machine and pid: what window lists and game
    // detection read.
    char hostname[256] = {};
    // size - 1 keeps a terminating zero even when the name is truncated.
    gethostname(hostname, sizeof(hostname) - 1);
    XTextProperty machine{};
    char* machineList[] = {hostname};
    XStringListToTextProperty(machineList, 1, &machine);
    XSetWMClientMachine(d, impl->window, &machine);
    XFree(machine.value);
    XStoreName(d, impl->window, options.title.c_str());
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, impl->window, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(options.title.data()),
                    static_cast<int>(options.title.size()));
    // Xlib passes format-32 property data as C longs, hence long here rather than pid_t.
    const long pid = getpid();
    XChangeProperty(d, impl->window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    const Atom normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    XChangeProperty(d, impl->window, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&normal), 1);
    XClassHint classHint{};
    char className[] = "skylark-demo-game";
    char classClass[] = "SkylarkDemoGame";
    classHint.res_name = className;
    classHint.res_class = classClass;
    XSetClassHint(d, impl->window, &classHint);
    // With WM_DELETE_WINDOW registered, the close button sends a ClientMessage that HandleEvents
    // turns into a stop, instead of the window manager breaking the connection.
    impl->deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, impl->window, &impl->deleteWindow, 1);

    impl->gc = XCreateGC(d, impl->window, 0, nullptr);
    impl->font = XLoadQueryFont(d, "fixed");  // optional: the panel works without text
    if (impl->font != nullptr) {
        XSetFont(d, impl->gc, impl->font->fid);
    }
    // Creates the first back buffer at the requested size. Later sizes come from ConfigureNotify.
    impl->ResizeBackBuffer(options.width, options.height);
    XMapWindow(d, impl->window);
    // Flushes the setup requests and waits for the server to handle them before Open returns.
    XSync(d, False);
    return std::unique_ptr<DemoWindow>(new DemoWindow(std::move(impl)));
}

bool DemoWindow::HandleEvents() {
    Display* d = impl_->display.get();
    // Handles only what is already queued, so a frame never waits for events.
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == ConfigureNotify) {
            // Sizes below 1 are raised to 1 so the pixmap can be created.
            impl_->ResizeBackBuffer(std::max(event.xconfigure.width, 1),
                                    std::max(event.xconfigure.height, 1));
        } else if (event.type == ClientMessage &&
                   static_cast<Atom>(event.xclient.data.l[0]) == impl_->deleteWindow) {
            return false;
        } else if (event.type == DestroyNotify) {
            // The server has already destroyed the window. Clearing it keeps Impl's destructor
            // from destroying it again.
            impl_->window = 0;
            return false;
        }
    }
    return true;
}

void DemoWindow::Draw(uint32_t counter, const PadState& pad) {
    if (impl_->busy) {
        // The busy picture replaces the plain bars. The rest is drawn the same way in both modes,
        // over it.
        impl_->DrawBusy(counter);
    } else {
        impl_->DrawBars();
    }
    impl_->DrawPlayArea(counter);
    // Drawn after the play area, whose fill forms the panel's plain background.
    impl_->DrawPanel(pad);
    impl_->DrawCounter(counter);
    // One copy per frame, so a capture never sees a half-drawn picture.
    XCopyArea(impl_->display.get(), impl_->back, impl_->window, impl_->gc, 0, 0, impl_->width,
              impl_->height, 0, 0);
    // Waits until the server has processed the copy, so main logs this counter only after the
    // frame has reached the window.
    XSync(impl_->display.get(), False);
}

}  // namespace sk::demo
