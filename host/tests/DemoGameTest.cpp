// skylark-demo-game as the end-to-end tests use it: a window that game detection can find, a
// readable picture with a running frame counter, and a steady tone on the sound server.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "demo/DemoPicture.h"
#include "support/ChildProcess.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using sk::test::ChildProcess;

// Lets unique_ptr close the X connection when the fixture is destroyed.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Reads up to 1024 32-bit units of a property of any type and returns nullopt when the call fails
// or gives no data. count is used as a byte length, which holds for 8-bit properties such as
// _NET_WM_NAME.
std::optional<std::string> Utf8Property(Display* d, Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::string value(reinterpret_cast<char*>(data), count);
    XFree(data);
    return value;
}

// Reads exactly one item of the wanted type; a failed call, no data or a count other than one
// gives nullopt. Xlib hands back 32-bit property items as longs, so the first item is read as a
// long.
std::optional<long> LongProperty(Display* d, Window w, const char* name, Atom wanted) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, wanted, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr || count != 1) {
        return std::nullopt;
    }
    const long value = *reinterpret_cast<long*>(data);
    XFree(data);
    return value;
}

// Searches only the root's direct children and stops at the first whose _NET_WM_NAME equals title
// exactly. A window without the property compares unequal, and 0 means no match.
Window FindWindowTitled(Display* d, const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            if (Utf8Property(d, children[i], "_NET_WM_NAME") == title) {
                found = children[i];
            }
        }
        XFree(children);
    }
    return found;
}

// One picture of the window, read at fractional points.
class WindowPicture {
  public:
    // Grabs the whole window once. If XGetImage fails, image_ stays null and ok() is false, so At
    // is meant to be called only after ok().
    WindowPicture(Display* d, Window w) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(d, w, &attributes);
        width_ = attributes.width;
        height_ = attributes.height;
        image_.reset(XGetImage(d, w, 0, 0, width_, height_, AllPlanes, ZPixmap));
    }
    bool ok() const { return image_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Maps a fraction of the size to a pixel, so x 0.5 on a 640-wide window reads column 320. The
    // red, green and blue channels come from bits 16, 8 and 0 of the pixel value.
    sk::demo::Rgb At(sk::demo::Point p) const {
        const unsigned long pixel = XGetPixel(image_.get(), static_cast<int>(p.x * width_),
                                              static_cast<int>(p.y * height_));
        return {static_cast<uint8_t>((pixel >> 16) & 0xff),
                static_cast<uint8_t>((pixel >> 8) & 0xff), static_cast<uint8_t>(pixel & 0xff)};
    }

  private:
    struct ImageDeleter {
        void operator()(XImage* image) const { XDestroyImage(image); }
    };
    std::unique_ptr<XImage, ImageDeleter> image_;
    int width_ = 0;
    int height_ = 0;
};

// Records `seconds` of mono sound from the null sink's monitor.
std::vector<int16_t> RecordSink(const std::string& server, double seconds) {
    // 48000 Hz mono signed 16-bit samples. The same rate sizes the buffer here and turns crossing
    // counts into hertz below.
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    int error = 0;
    // Records from the monitor source out.monitor on the given server. A failed connection returns
    // an empty vector, and so does a failed read after the samples are cleared.
    pa_simple* s = pa_simple_new(server.c_str(), "DemoGameTest", PA_STREAM_RECORD, "out.monitor",
                                 "check", &spec, nullptr, nullptr, &error);
    if (s == nullptr) {
        return {};
    }
    // Half a second is 24000 samples. The blocking read fills the whole buffer before it returns.
    std::vector<int16_t> samples(static_cast<size_t>(48000 * seconds));
    if (pa_simple_read(s, samples.data(), samples.size() * sizeof(int16_t), &error) < 0) {
        samples.clear();
    }
    pa_simple_free(s);
    return samples;
}

// Frequency from rising zero crossings; fine for one clean tone.
double ZeroCrossingFrequency(const std::vector<int16_t>& samples) {
    int rising = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        rising += samples[i - 1] < 0 && samples[i] >= 0;
    }
    return rising * 48000.0 / samples.size();
}

// Returns 0 for an empty vector, so a failed recording reads as silence.
double Rms(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (const int16_t s : samples) {
        sum += double(s) * s;
    }
    return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

class DemoGameTest : public ::testing::Test {
  protected:
    // Stops the test before any game starts if either server reports failure or the display cannot
    // be opened.
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        ASSERT_TRUE(pulse_.ok());
        display_.reset(XOpenDisplay(xvfb_.display().c_str()));
        ASSERT_TRUE(display_);
    }

    // Puts the built demo binary first as argv[0] and gives it the sound server's environment plus
    // DISPLAY set to the test's X display.
    ChildProcess StartGame(std::vector<std::string> args) {
        args.insert(args.begin(), sk::test::BuiltProgram("skylark-demo-game"));
        ChildProcess::Options options;
        options.environment = pulse_.environment();
        options.environment.push_back("DISPLAY=" + xvfb_.display());
        return ChildProcess(args, options);
    }

    // Polls for up to ten seconds. It returns 0 if no top-level window with that title appears,
    // and callers assert against that.
    Window WaitForWindow(const std::string& title) {
        Window w = 0;
        sk::test::WaitUntil([&] { return (w = FindWindowTitled(display_.get(), title)) != 0; },
                            10s);
        return w;
    }

    // Members are destroyed in reverse order, so display_ closes before either server is torn
    // down.
    sk::test::XvfbServer xvfb_;
    sk::test::PulseServer pulse_;
    std::unique_ptr<Display, DisplayCloser> display_;
};

// Checks the properties detection relies on: _NET_WM_PID equals the child's pid, the requested
// size, a viewable mapped window and the normal window type. SIGTERM must then end the game with
// exit code 0 within five seconds.
TEST_F(DemoGameTest, WindowIsAnOrdinaryGameWindowOfItsProcess) {
    ChildProcess game = StartGame({"--size", "800x450", "--tone", "0"});
    const Window w = WaitForWindow("Skylark Demo Game");
    ASSERT_NE(w, 0u);
    EXPECT_EQ(LongProperty(display_.get(), w, "_NET_WM_PID", XA_CARDINAL), game.pid());
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_.get(), w, &attributes);
    EXPECT_EQ(attributes.width, 800);
    EXPECT_EQ(attributes.height, 450);
    EXPECT_EQ(attributes.map_state, IsViewable);
    const Atom normal = XInternAtom(display_.get(), "_NET_WM_WINDOW_TYPE_NORMAL", False);
    EXPECT_EQ(LongProperty(display_.get(), w, "_NET_WM_WINDOW_TYPE", XA_ATOM), long(normal));

    game.Signal(SIGTERM);
    EXPECT_EQ(game.Wait(5s), 0);
}

TEST_F(DemoGameTest, PictureShowsBarsAndARunningCounter) {
    using Clock = std::chrono::steady_clock;
    constexpr double kFps = 60;
    // Frames a game paced at kFps can draw in `elapsed`: it never rushes to catch up by more
    // than one frame.
    const auto mostFrames = [](Clock::duration elapsed) {
        return static_cast<uint32_t>(std::chrono::duration<double>(elapsed).count() * kFps) + 2;
    };
    // Runs once with normal bars and once with --reverse-bars, starting a new game each pass.
    for (const bool reversed : {false, true}) {
        std::vector<std::string> args = {"--size", "640x360", "--title", "Pic", "--tone", "0"};
        if (reversed) {
            args.push_back("--reverse-bars");
        }
        // The start time is taken before launch, so the bound covers every frame the game could
        // have drawn by the first read.
        const Clock::time_point started = Clock::now();
        ChildProcess game = StartGame(args);
        const Window w = WaitForWindow("Pic");
        ASSERT_NE(w, 0u);
        // The counter cells are readable once the first frames are drawn.
        std::optional<WindowPicture> first;
        uint32_t a = 0;
        // Retakes the picture until the counter reads above zero. Each emplace replaces the
        // earlier capture, so first holds the capture that succeeded.
        ASSERT_TRUE(sk::test::WaitUntil(
            [&] {
                first.emplace(display_.get(), w);
                a = first->ok()
                        ? sk::demo::ReadCounter([&](sk::demo::Point p) { return first->At(p); })
                        : 0;
                return a > 0;
            },
            10s))
            << "no frame drawn";
        const Clock::time_point firstRead = Clock::now();
        EXPECT_LE(a, mostFrames(firstRead - started));
        // Each bar's sample point must show its exact colour, with tolerance 0, in the order set
        // by reversed.
        for (int i = 0; i < sk::demo::kBarCount; ++i) {
            const auto c = first->At(sk::demo::BarSamplePoint(i));
            const auto want = sk::demo::BarColour(i, reversed);
            EXPECT_TRUE(sk::demo::ColoursMatch(c, want, 0))
                << "bar " << i << ": " << int(c.r) << "," << int(c.g) << "," << int(c.b);
        }
        // The counter runs on; however slow the machine, never faster than the frame rate.
        const Clock::time_point beforeAgain = Clock::now();
        // The counter is read again rather than reused, so the rate bound below starts from
        // beforeAgain and not from the first read.
        const WindowPicture again(display_.get(), w);
        a = sk::demo::ReadCounter([&](sk::demo::Point p) { return again.At(p); });
        uint32_t b = a;
        ASSERT_TRUE(sk::test::WaitUntil(
            [&] {
                const WindowPicture second(display_.get(), w);
                b = sk::demo::ReadCounter([&](sk::demo::Point p) { return second.At(p); });
                // Waits for 20 frames of progress. The wait only succeeds with b at least a + 20,
                // so the unsigned b - a below cannot wrap.
                return b >= a + 20;
            },
            10s))
            << "counter stuck at " << b;
        // With 20 frames seen, this checks the game runs no faster than kFps: half a second of
        // waiting allows at most 32 frames.
        EXPECT_LE(b - a, mostFrames(Clock::now() - beforeAgain));
    }
}

// Share of points on a grid over the bars and the play area (outside the bars' patches and the
// controller panel) where `differs` holds.
double ShareOfBusyArea(const std::function<bool(sk::demo::Point)>& differs) {
    int total = 0;
    int hits = 0;
    for (double y = 0.01; y < sk::demo::kPlayAreaBottom; y += 0.02) {
        for (double x = 0.005; x < 1.0; x += 0.0125) {
            const bool inPanel = y > sk::demo::kBarsBottom && x > sk::demo::kPanelLeft;
            bool inPatch = false;
            for (int i = 0; i < sk::demo::kBarCount; ++i) {
                const sk::demo::Area a = sk::demo::BarPatch(i);
                inPatch |= x >= a.x && x <= a.x + a.width && y >= a.y && y <= a.y + a.height;
            }
            if (inPanel || inPatch) {
                continue;
            }
            ++total;
            hits += differs({x, y});
        }
    }
    return total > 0 ? double(hits) / total : 0;
}

// Integer brightness with weights summing to 1000, scaled back to 0 to 255, so pure white gives
// 255.
int Luma(sk::demo::Rgb c) {
    return (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
}

// The busy picture changes nearly everywhere from one frame to the next and is full of fine
// detail, while the plain one changes only where the square moves; both keep the bars at their
// sample points and a readable counter.
TEST_F(DemoGameTest, BusyPictureMovesFineDetailEverywhereAndKeepsItsReadings) {
    // Bounds on the share of changed points and of fine-detail points. The plain picture must stay
    // at or under 20% changed and 10% detailed, and the busy one must reach at least 80% and 50%.
    struct Case {
        bool busy;
        double minChanged, maxChanged;
        double minDetail, maxDetail;
    };
    for (const Case& c : {Case{false, 0.0, 0.2, 0.0, 0.1}, Case{true, 0.8, 1.0, 0.5, 1.0}}) {
        SCOPED_TRACE(c.busy ? "busy" : "plain");
        std::vector<std::string> args = {"--size", "640x360", "--title", "Busy", "--tone", "0"};
        if (c.busy) {
            args.push_back("--busy");
        }
        ChildProcess game = StartGame(args);
        const Window w = WaitForWindow("Busy");
        ASSERT_NE(w, 0u);
        const auto counterOf = [](const WindowPicture& p) {
            return sk::demo::ReadCounter([&](sk::demo::Point at) { return p.At(at); });
        };
        std::optional<WindowPicture> first;
        // Waits until the counter passes 2 so that the first capture shows a drawn frame. The
        // wait's result goes unchecked because the ASSERT below tests the same condition.
        sk::test::WaitUntil(
            [&] {
                first.emplace(display_.get(), w);
                return first->ok() && counterOf(*first) > 2;
            },
            10s);
        ASSERT_TRUE(first && first->ok() && counterOf(*first) > 2);
        std::optional<WindowPicture> second;
        // The second capture must show a later counter, so the two pictures come from different
        // frames.
        sk::test::WaitUntil(
            [&] {
                second.emplace(display_.get(), w);
                return second->ok() && counterOf(*second) > counterOf(*first);
            },
            10s);
        ASSERT_TRUE(second && second->ok() && counterOf(*second) > counterOf(*first));

        for (int i = 0; i < sk::demo::kBarCount; ++i) {
            EXPECT_TRUE(sk::demo::ColoursMatch(second->At(sk::demo::BarSamplePoint(i)),
                                               sk::demo::BarColour(i, false), 0))
                << "bar " << i;
        }
        // Compares the two frames point by point with zero tolerance.
        const double changed = ShareOfBusyArea([&](sk::demo::Point p) {
            return !sk::demo::ColoursMatch(first->At(p), second->At(p), 0);
        });
        EXPECT_GE(changed, c.minChanged);
        EXPECT_LE(changed, c.maxChanged);
        // Fine detail: a point two pixels to the right has a clearly different brightness.
        const double step = 2.0 / second->width();
        const double detail = ShareOfBusyArea([&](sk::demo::Point p) {
            // A brightness gap over 16 between points two pixels apart counts as detail.
            return std::abs(Luma(second->At(p)) - Luma(second->At({p.x + step, p.y}))) > 16;
        });
        EXPECT_GE(detail, c.minDetail);
        EXPECT_LE(detail, c.maxDetail);
        game.Signal(SIGTERM);
        EXPECT_EQ(game.Wait(5s), 0);
    }
}

TEST_F(DemoGameTest, PlaysTheChosenToneOnTheSoundServer) {
    // Each tone gets its own game. The check allows 2% error, which is 8.8 Hz at 440 and 20 Hz at
    // 1000.
    for (const int hz : {440, 1000}) {
        ChildProcess game = StartGame({"--tone", std::to_string(hz), "--title", "Tone"});
        ASSERT_NE(WaitForWindow("Tone"), 0u);
        std::vector<int16_t> samples;
        // The stream takes a moment to start, and a loaded machine leaves gaps now and then:
        // listen until one half second is heard whole.
        sk::test::WaitUntil(
            [&] {
                samples = RecordSink(pulse_.serverAddress(), 0.5);
                // An RMS over 1000 rules out silence and gap-ridden recordings before the
                // frequency is trusted.
                return Rms(samples) > 1000 &&
                       std::abs(ZeroCrossingFrequency(samples) - hz) <= hz * 0.02;
            },
            10s);
        ASSERT_GT(Rms(samples), 1000) << "no sound from the demo game";
        EXPECT_NEAR(ZeroCrossingFrequency(samples), hz, hz * 0.02);
    }
}

// With --frame-log, each frame adds a line holding its counter and milliseconds. The log must
// number frames 0, 1, 2 and so on without gaps, and its times must never go backwards.
TEST_F(DemoGameTest, FrameLogNamesEveryFrameWithItsTime) {
    sk::test::TempDir dir;
    const std::string log = (dir.path() / "frames.txt").string();
    ChildProcess game = StartGame({"--tone", "0", "--frame-log", log, "--fps", "30"});
    ASSERT_NE(WaitForWindow("Skylark Demo Game"), 0u);
    // Counts the newlines written to the log so far; a file that cannot be opened counts as 0.
    const auto lines = [&] {
        std::ifstream in(log);
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };
    EXPECT_TRUE(sk::test::WaitUntil([&] { return lines() >= 5; }, 10s)) << lines() << " frames";
    // SIGINT must also end the game with exit code 0, and only then is the log read in full.
    game.Signal(SIGINT);
    ASSERT_EQ(game.Wait(5s), 0);
    std::ifstream in(log);
    uint64_t counter = 0, ms = 0, expected = 0, previousMs = 0;
    // Reads pairs until extraction fails, so a partial last pair ends the loop.
    while (in >> counter >> ms) {
        EXPECT_EQ(counter, expected++);
        EXPECT_GE(ms, previousMs);
        previousMs = ms;
    }
    EXPECT_GE(expected, 5u);
}

// Needs no servers. A too-small size exits with code 2 and usage text in the error output. An
// unreachable DISPLAY exits with code 1 and reports that the display cannot be opened.
TEST(DemoGameCommandLineTest, BadOptionExitsWithUsage) {
    const auto result =
        sk::test::RunAndCapture({sk::test::BuiltProgram("skylark-demo-game"), "--size", "10x10"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.errors.find("usage: skylark-demo-game"), std::string::npos);
    const auto noDisplay =
        sk::test::RunAndCapture({sk::test::BuiltProgram("skylark-demo-game")},
                                std::chrono::seconds(10), {"DISPLAY=:nonexistent"});
    EXPECT_EQ(noDisplay.exitCode, 1);
    EXPECT_NE(noDisplay.errors.find("cannot open the X display"), std::string::npos);
}

}  // namespace
