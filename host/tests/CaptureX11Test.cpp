// Window and monitor capture on a private Xvfb: pixels, covered windows, resizes, restarts,
// closing windows, and the capture-test mode of skylark-host.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "ImageDumpPngReader.h"
#include "WindowTestHelper.h"
#include "capture/GpuDeviceSelection.h"
#include "capture/WgcCapture.h"
#include "support/ScopedEnv.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using sk::test::TestWindows;
using sk::test::WaitUntil;

// B, G, R, A as they sit in a captured texture.
using Bgra = std::array<uint8_t, 4>;
// Byte order is B, G, R, A, so red has 255 in the third byte.
constexpr Bgra kRed = {0, 0, 255, 255};
constexpr Bgra kGreen = {0, 255, 0, 255};
constexpr Bgra kBlue = {255, 0, 0, 255};

// The pixel at (x, y), its alpha taken as opaque where the texture says it means nothing.
Bgra PixelAt(const sk::Texture& texture, uint32_t x, uint32_t y) {
    // Four bytes per pixel from the start of row y; x is widened before the multiply.
    const uint8_t* p = texture.row(y) + size_t{x} * 4;
    // In B8G8R8X8 the fourth byte is padding, so 255 is reported instead.
    const bool opaque = texture.format() == sk::TextureFormat::B8G8R8X8;
    return {p[0], p[1], p[2], opaque ? uint8_t{255} : p[3]};
}

// What the tests keep of each frame (holding the textures would stall the capture).
struct FrameRecord {
    // Frame size as the frame reports it; it can differ from the texture size.
    uint32_t width = 0;
    uint32_t height = 0;
    // Size of the buffer actually delivered; right after a resize it can still be the old one.
    uint32_t textureWidth = 0;
    uint32_t textureHeight = 0;
    // Stays all zero when the sample point falls outside the texture.
    Bgra sample{};  // pixel at the sample point, when inside the texture
};

class FrameRecorder {
  public:
    // The point sampled in every frame.
    explicit FrameRecorder(uint32_t x = 0, uint32_t y = 0) : x_(x), y_(y) {}

    std::function<void(const sk::CapturedFrame&)> Callback() {
        return [this](const sk::CapturedFrame& frame) {
            // The record is built before locking, so only the push_back is under the mutex; tests
            // read frames() while the capture is still delivering.
            FrameRecord record{
                frame.width, frame.height, frame.texture->width(), frame.texture->height(), {}};
            if (x_ < record.textureWidth && y_ < record.textureHeight) {
                record.sample = PixelAt(*frame.texture, x_, y_);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(record);
        };
    }
    // Returns a copy, so callers iterate without holding the lock.
    std::vector<FrameRecord> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    size_t count() { return frames().size(); }
    // Polls copies until any recorded frame, not just the latest, matches, or 10 s pass; false on
    // timeout.
    bool WaitFor(const std::function<bool(const FrameRecord&)>& match) {
        return WaitUntil(
            [&] {
                for (const FrameRecord& frame : frames()) {
                    if (match(frame)) {
                        return true;
                    }
                }
                return false;
            },
            10s);
    }

  private:
    uint32_t x_;
    uint32_t y_;
    std::mutex mutex_;  // guards frames_
    std::vector<FrameRecord> frames_;
};

class CaptureX11Test : public testing::Test {
  protected:
    // One Xvfb server is shared by every test of the suite and deleted after the last.
    static void SetUpTestSuite() { server_ = new sk::test::XvfbServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Each test stops at once, with the server's error, if Xvfb did not start.
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    const std::string& display() const { return server_->display(); }

    // Returns an initialised capture with its target set but not started. The tests pass
    // lower-case targets for mixed-case titles and "" for the whole screen.
    std::unique_ptr<sk::WgcCapture> Ready(const std::string& target) {
        auto capture = std::make_unique<sk::WgcCapture>();
        EXPECT_TRUE(capture->Initialize(device_.get()));
        capture->SetTarget(target);
        return capture;
    }

    static inline sk::test::XvfbServer* server_ = nullptr;
    // DISPLAY points at the shared server for the test's lifetime; std::nullopt is passed when
    // there is no server.
    sk::test::ScopedEnv displayVariable_{
        "DISPLAY", server_ != nullptr ? std::optional(server_->display()) : std::nullopt};
    sk::GpuDevicePtr device_ = sk::CreateGpuDeviceFrom({}, true);
};

// Runs the built host in capture-test mode; the PNG is RGBA, unlike the BGRA textures, and the
// points checked are opposite corners of each window, e.g. Red at 100,100 sized 200x150 ends at
// 299,249.
TEST_F(CaptureX11Test, CaptureTestModeSavesThePrimaryScreen) {
    TestWindows windows(display(), {"title=Red;color=ff0000;pos=100,100;size=200x150",
                                    "title=Green;color=00ff00;pos=500,300;size=300x200"});
    ASSERT_TRUE(windows.ready());
    sk::test::TempDir dir;
    const std::string png = (dir.path() / "screen.png").string();
    const auto result =
        sk::test::RunAndCapture({sk::test::BuiltProgram("skylark-host"), "--capture-test", png},
                                20s, {"DISPLAY=" + display()});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_NE(result.output.find("][INFO ] capture-test: frame saved (1920x1080)\n"),
              std::string::npos)
        << result.output;
    const auto image = sk::test::ReadPng(png);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 1920u);
    ASSERT_EQ(image->height, 1080u);
    struct Point {
        uint32_t x, y;
        std::array<uint8_t, 4> rgba;
    };
    for (const Point& p : {Point{100, 100, {255, 0, 0, 255}}, Point{299, 249, {255, 0, 0, 255}},
                           Point{500, 300, {0, 255, 0, 255}}, Point{799, 499, {0, 255, 0, 255}}}) {
        const uint8_t* pixel = image->at(p.x, p.y);
        EXPECT_EQ((std::array<uint8_t, 4>{pixel[0], pixel[1], pixel[2], pixel[3]}), p.rgba)
            << p.x << "," << p.y;
    }
}

// An unwritable path still exits 0, with both errors logged, while a display that cannot be opened
// exits 1.
TEST_F(CaptureX11Test, CaptureTestModeExitCodes) {
    const auto unwritable = sk::test::RunAndCapture(
        {sk::test::BuiltProgram("skylark-host"), "--capture-test", "/no/such/folder/x.png"}, 20s,
        {"DISPLAY=" + display()});
    EXPECT_EQ(unwritable.exitCode, 0) << unwritable.errors;  // a frame arrived; the log says
    EXPECT_NE(unwritable.errors.find("][ERROR] ImageDump: cannot open output stream\n"),
              std::string::npos);
    EXPECT_NE(unwritable.errors.find("][ERROR] capture-test: failed to save PNG\n"),
              std::string::npos);

    const auto noDisplay = sk::test::RunAndCapture(
        {sk::test::BuiltProgram("skylark-host"), "--capture-test", "/tmp/never.png"}, 20s,
        {"DISPLAY=:nonexistent"});
    EXPECT_EQ(noDisplay.exitCode, 1);
    EXPECT_NE(noDisplay.errors.find("][ERROR] WgcCapture: cannot open X display \":nonexistent\""),
              std::string::npos)
        << noDisplay.errors;
}

// Cover lies exactly on top of Covered Game; the centre (200,150) must show the covered window's
// blue, not the cover.
TEST_F(CaptureX11Test, CoveredWindowStillShowsItsOwnContent) {
    TestWindows windows(display(), {"title=Covered Game;color=0000ff;pos=50,50;size=400x300",
                                    "title=Cover;color=ffff00;pos=50,50;size=400x300"});
    ASSERT_TRUE(windows.ready());
    auto capture = Ready("covered game");
    FrameRecorder frames(200, 150);
    ASSERT_TRUE(capture->Start(frames.Callback()));
    EXPECT_TRUE(frames.WaitFor([](const FrameRecord& f) {
        return f.width == 400 && f.height == 300 && f.sample == kBlue;
    }));
    capture->Stop();
}

// The sample point 600,400 lies outside the 320x240 texture, so the sample is only set once a
// 640x480 buffer arrives.
TEST_F(CaptureX11Test, ResizedWindowGivesFramesOfTheNewSize) {
    TestWindows windows(display(), {"title=Resizable;color=ff0000;size=320x240"});
    ASSERT_TRUE(windows.ready());
    auto capture = Ready("resizable");
    FrameRecorder frames(600, 400);
    ASSERT_TRUE(capture->Start(frames.Callback()));
    ASSERT_TRUE(frames.WaitFor([](const FrameRecord& f) { return f.width == 320; }));
    ASSERT_TRUE(windows.Command("resize 0 640 480"));
    ASSERT_TRUE(frames.WaitFor(
        [](const FrameRecord& f) { return f.textureWidth == 640 && f.sample == kRed; }));
    capture->Stop();
    const auto records = frames.frames();
    size_t first = 0;
    // Skips the frames of the old width to reach the first one reporting 640.
    while (records[first].width != 640) {
        ++first;
    }
    EXPECT_EQ(records[first].height, 480u);
    EXPECT_EQ(records[first].textureWidth, 320u) << "the first new-size frame keeps the old buffer";
    EXPECT_EQ(records[first].textureHeight, 240u);
    EXPECT_EQ(records.back().textureHeight, 480u);
}

// The same capture object is started twice, with a fresh recorder each cycle; the window fills the
// 1920x1080 screen and the screen's centre is sampled.
TEST_F(CaptureX11Test, StopAndStartCaptureAgain) {
    TestWindows windows(display(), {"title=Green Screen;color=00ff00;size=1920x1080"});
    ASSERT_TRUE(windows.ready());
    auto capture = Ready("");
    for (int cycle = 0; cycle < 2; ++cycle) {
        FrameRecorder frames(960, 540);
        ASSERT_TRUE(capture->Start(frames.Callback()));
        EXPECT_TRUE(frames.WaitFor([](const FrameRecord& f) {
            return f.width == 1920 && f.height == 1080 && f.sample == kGreen;
        })) << cycle;
        capture->Stop();
    }
}

// After the close, 300 ms is allowed for frames already on their way; the count must then hold for
// 1.5 s, with the capture running, the target gone and nothing on stderr.
TEST_F(CaptureX11Test, ClosedWindowStopsDeliveringWithoutErrors) {
    TestWindows windows(display(), {"title=Short Lived;color=ff0000;size=320x240"});
    ASSERT_TRUE(windows.ready());
    auto capture = Ready("short lived");
    FrameRecorder frames(10, 10);
    // Captured before Start so that anything logged during the capture is checked.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(capture->Start(frames.Callback()));
    ASSERT_TRUE(frames.WaitFor([](const FrameRecord& f) { return f.sample == kRed; }));
    ASSERT_TRUE(windows.Command("close 0"));
    std::this_thread::sleep_for(300ms);
    const size_t afterClose = frames.count();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(frames.count(), afterClose);
    EXPECT_TRUE(capture->IsRunning());
    EXPECT_FALSE(capture->TargetWindowExists());
    capture->Stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

// Minimising happens through a window manager (openbox here), which unmaps the window: the
// capture then has nothing to show and delivers nothing, not even its once-a-second frame,
// and picks up again when the window comes back.
TEST(CaptureMinimisedWindowTest, DeliveryPausesWhileMinimisedAndResumes) {
    using Clock = std::chrono::steady_clock;
    // A window manager is needed here for minimise to work.
    sk::test::XvfbServer::Options options;
    options.windowManager = true;
    sk::test::XvfbServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    sk::test::ScopedEnv display("DISPLAY", server.display());
    TestWindows windows(server.display(), {"title=Minimised Game;color=ff0000;size=320x240"});
    ASSERT_TRUE(windows.ready());
    const sk::GpuDevicePtr device = sk::CreateGpuDeviceFrom({}, true);
    sk::WgcCapture capture;
    ASSERT_TRUE(capture.Initialize(device.get()));
    capture.SetTarget("minimised game");

    std::mutex mutex;  // guards lastFrame and lastSample
    Clock::time_point lastFrame = Clock::now();
    Bgra lastSample{};
    // Atomic so it can be read without the mutex.
    std::atomic<int> frames{0};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(capture.Start([&](const sk::CapturedFrame& frame) {
        // The pixel is read before taking the lock.
        const Bgra sample = PixelAt(*frame.texture, 10, 10);
        std::lock_guard<std::mutex> lock(mutex);
        lastFrame = Clock::now();
        lastSample = sample;
        ++frames;
    }));
    const auto sampleIs = [&](const Bgra& colour) {
        std::lock_guard<std::mutex> lock(mutex);
        return lastSample == colour;
    };
    // Delivery must be established, showing red, before minimising.
    ASSERT_TRUE(WaitUntil([&] { return sampleIs(kRed); }, 10s));

    ASSERT_TRUE(windows.Command("minimise 0"));
    // While the window is shown a frame comes at least once a second, so a gap of 1.5 s
    // means delivery has paused. (A loaded machine can only lengthen gaps, which makes this
    // wait shorter, never longer.)
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return Clock::now() - lastFrame >= 1500ms;
        },
        15s))
        << "frames kept coming from a minimised window";
    EXPECT_FALSE(capture.TargetWindowExists()) << "a minimised window is never matched";
    EXPECT_TRUE(capture.IsRunning());

    // Taken before the restore so that frames after it can be told apart.
    const int beforeRestore = frames.load();
    ASSERT_TRUE(windows.Command("map 0"));
    // Recolouring to green means a green sample can only come from a frame after the restore.
    ASSERT_TRUE(windows.Command("color 0 00ff00"));
    EXPECT_TRUE(WaitUntil([&] { return sampleIs(kGreen); }, 10s))
        << "delivery did not resume with the window's new content";
    EXPECT_GT(frames.load(), beforeRestore);
    EXPECT_TRUE(capture.TargetWindowExists());
    capture.Stop();
    const std::string log = testing::internal::GetCapturedStderr();
    // Pausing and resuming must not be logged as frame errors.
    EXPECT_EQ(log.find("FrameArrived error"), std::string::npos) << log;
}

// SIGKILL of the Xvfb server: after 1.5 s the frame count must hold for another 1.5 s, and the
// lost-connection error must be logged exactly once.
TEST(CaptureLostServerTest, LostDisplayEndsFramesWithoutEndingTheProcess) {
    sk::test::XvfbServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    sk::test::ScopedEnv display("DISPLAY", server.display());
    const sk::GpuDevicePtr device = sk::CreateGpuDeviceFrom({}, true);
    sk::WgcCapture capture;
    ASSERT_TRUE(capture.Initialize(device.get()));
    // Samples at the default point 0,0.
    FrameRecorder frames;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(capture.Start(frames.Callback()));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1; }, 10s));
    kill(server.pid(), SIGKILL);
    std::this_thread::sleep_for(1500ms);
    const size_t afterLoss = frames.count();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(frames.count(), afterLoss);
    EXPECT_FALSE(capture.TargetWindowExists());
    capture.Stop();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "][ERROR] WgcCapture: FrameArrived error X server connection lost\n";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching again from one past the first match must find nothing, so the line appears exactly
    // once.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

}  // namespace
