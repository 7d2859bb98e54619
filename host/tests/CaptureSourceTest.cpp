// WgcCapture's states, target choice, delivery and resize rule over a frame generator.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureFakes.h"
#include "capture/GpuDeviceSelection.h"
#include "capture/WgcCapture.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using sk::test::FakeWindow;
using sk::test::FrameScript;
using sk::test::WaitUntil;

// Everything the capture logged while the fixture lived.
class CaptureSourceTest : public testing::Test {
  protected:
    CaptureSourceTest() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~CaptureSourceTest() override {
        // Failure messages were captured with the log: show them.
        if (!logTaken_ || HasFailure()) {
            std::printf("%s", TakeLog().c_str());
        }
    }

    std::string TakeLog() {
        if (!logTaken_) {
            logTaken_ = true;
            log_ = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        }
        return log_;
    }

    std::unique_ptr<sk::WgcCapture> MakeCapture() {
        return std::make_unique<sk::WgcCapture>(
            std::make_unique<sk::test::FakeCapturePlatform>(script_));
    }

    // A capture bound to the device, not started.
    std::unique_ptr<sk::WgcCapture> Ready() {
        auto capture = MakeCapture();
        EXPECT_TRUE(capture->Initialize(device_.get()));
        return capture;
    }

    void AddWindow(sk::WindowHandle handle, const std::string& title, bool minimized = false) {
        FakeWindow window;
        window.handle = handle;
        window.title = title;
        window.minimized = minimized;
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->desktop.windows.push_back(window);
    }

    std::shared_ptr<FrameScript> script_ = std::make_shared<FrameScript>();
    sk::GpuDevicePtr device_ = sk::CreateGpuDeviceFrom({}, true);

  private:
    bool logTaken_ = false;
    std::string log_;
};

// Frames seen by a callback, readable from the test thread.
struct FrameLog {
    std::mutex mutex;  // guards every field below
    std::vector<sk::CapturedFrame> frames;
    std::vector<std::pair<uint32_t, uint32_t>> textureSizes;

    std::function<void(const sk::CapturedFrame&)> Callback() {
        return [this](const sk::CapturedFrame& frame) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(frame);
            textureSizes.emplace_back(frame.texture->width(), frame.texture->height());
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

TEST_F(CaptureSourceTest, InitializeRefusesNullDeviceAndMissingDisplay) {
    auto capture = MakeCapture();
    EXPECT_FALSE(capture->Initialize(nullptr));
    script_->supported = false;
    EXPECT_FALSE(capture->Initialize(device_.get()));
    EXPECT_FALSE(capture->Start([](const sk::CapturedFrame&) {}));
    const std::string log = TakeLog();
    EXPECT_NE(log.find("][ERROR] WgcCapture: null D3D11 device\n"), std::string::npos);
    EXPECT_NE(log.find("][ERROR] WgcCapture: no X display to capture (DISPLAY is not set)\n"),
              std::string::npos);
    EXPECT_NE(log.find("][ERROR] WgcCapture: Start before Initialize\n"), std::string::npos);
    EXPECT_FALSE(capture->IsRunning());
}

TEST_F(CaptureSourceTest, EmptyTargetCapturesMonitorAndDeliversFrames) {
    auto capture = Ready();
    FrameLog frames;
    ASSERT_TRUE(capture->Start(frames.Callback()));
    EXPECT_TRUE(capture->IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 3; }, 5s));
    capture->Stop();
    EXPECT_FALSE(capture->IsRunning());
    {
        std::lock_guard<std::mutex> lock(frames.mutex);
        EXPECT_EQ(frames.frames[0].width, 640u);
        EXPECT_EQ(frames.frames[0].height, 480u);
        EXPECT_LT(frames.frames[0].timestamp, frames.frames[2].timestamp);
    }
    const std::string log = TakeLog();
    EXPECT_NE(log.find("][INFO ] WgcCapture: initialized with shared D3D11 device\n"),
              std::string::npos);
    EXPECT_NE(log.find("][INFO ] WgcCapture: capturing primary monitor (640x480)\n"),
              std::string::npos);
    EXPECT_NE(log.find("][INFO ] WgcCapture: stopped\n"), std::string::npos);
    EXPECT_EQ(log.find("WARN"), std::string::npos);
    EXPECT_EQ(script_->monitorItems, 1);
}

TEST_F(CaptureSourceTest, TargetPicksFrontmostEligibleMatchOrFallsBack) {
    AddWindow(1, "Mi Juego (minimised)", true);
    AddWindow(2, "Editor - juego.txt");
    AddWindow(3, "MI JUEGO Favorito");
    auto capture = Ready();
    capture->SetTarget("mi juego");
    ASSERT_TRUE(capture->Start(nullptr));
    capture->Stop();
    capture->SetTarget("Tetris");
    ASSERT_TRUE(capture->Start(nullptr));
    capture->Stop();
    EXPECT_EQ(script_->windowItems, std::vector<sk::WindowHandle>{3});
    EXPECT_EQ(script_->monitorItems, 1);
    const std::string log = TakeLog();
    EXPECT_NE(log.find("][INFO ] WgcCapture: capturing window \"MI JUEGO Favorito\" (640x480)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("][WARN ] WgcCapture: window matching \"Tetris\" not found; falling back "
                       "to primary monitor\n"),
              std::string::npos)
        << log;
}

TEST_F(CaptureSourceTest, TargetWindowExistsFollowsTheDesktopNow) {
    auto capture = Ready();
    EXPECT_FALSE(capture->TargetWindowExists());  // empty target, even though Start would work
    capture->SetTarget("game");
    EXPECT_FALSE(capture->TargetWindowExists());
    AddWindow(7, "My Game", true);
    EXPECT_FALSE(capture->TargetWindowExists());  // minimised never matches
    AddWindow(8, "Another GAME");
    EXPECT_TRUE(capture->TargetWindowExists());
}

TEST_F(CaptureSourceTest, StartWhileRunningKeepsFirstCallback) {
    auto capture = Ready();
    FrameLog first;
    std::atomic<int> secondCalls{0};
    ASSERT_TRUE(capture->Start(first.Callback()));
    EXPECT_TRUE(capture->Start([&](const sk::CapturedFrame&) { ++secondCalls; }));
    const size_t before = first.count();
    ASSERT_TRUE(WaitUntil([&] { return first.count() > before + 2; }, 5s));
    capture->Stop();
    EXPECT_EQ(secondCalls.load(), 0);
    EXPECT_EQ(script_->monitorItems, 1);
}

TEST_F(CaptureSourceTest, StopStartCyclesWithoutNewInitialize) {
    auto capture = Ready();
    capture->Stop();  // idle: nothing logged
    for (int cycle = 0; cycle < 3; ++cycle) {
        FrameLog frames;
        ASSERT_TRUE(capture->Start(frames.Callback()));
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 2; }, 5s)) << cycle;
        capture->Stop();
        const size_t afterStop = frames.count();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(frames.count(), afterStop) << "no frame may arrive after Stop";
    }
    capture->Stop();
    const std::string log = TakeLog();
    size_t stops = 0;
    for (size_t at = log.find("WgcCapture: stopped"); at != std::string::npos;
         at = log.find("WgcCapture: stopped", at + 1)) {
        ++stops;
    }
    EXPECT_EQ(stops, 3u);
}

TEST_F(CaptureSourceTest, FirstFrameAfterResizeUsesOldBuffer) {
    auto capture = Ready();
    FrameLog frames;
    ASSERT_TRUE(capture->Start(frames.Callback()));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1; }, 5s));
    {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->width = 1920;
        script_->height = 1080;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(frames.mutex);
            return !frames.textureSizes.empty() && frames.textureSizes.back().first == 1920;
        },
        5s));
    capture->Stop();
    std::lock_guard<std::mutex> lock(frames.mutex);
    size_t firstLarge = 0;
    while (frames.frames[firstLarge].width != 1920) {
        ++firstLarge;
    }
    EXPECT_EQ(frames.frames[firstLarge].height, 1080u);
    EXPECT_EQ(frames.textureSizes[firstLarge], std::make_pair(640u, 480u));
    EXPECT_EQ(frames.textureSizes[firstLarge + 1], std::make_pair(1920u, 1080u));
}

TEST_F(CaptureSourceTest, StopWaitsForDeliveryInProgress) {
    auto capture = Ready();
    std::atomic<bool> inside{false};
    std::atomic<bool> entered{false};
    std::atomic<int> callsAfterStop{0};
    std::atomic<bool> stopped{false};
    ASSERT_TRUE(capture->Start([&](const sk::CapturedFrame& frame) {
        if (stopped.load()) {
            ++callsAfterStop;
        }
        inside = true;
        entered = true;
        std::this_thread::sleep_for(100ms);
        EXPECT_NE(frame.texture, nullptr);  // still held while the callback runs
        inside = false;
    }));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, 5s));
    capture->Stop();
    stopped = true;
    EXPECT_FALSE(inside.load());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(callsAfterStop.load(), 0);
}

TEST_F(CaptureSourceTest, StopFromTheCallbackEndsCaptureAndStartWorksAgain) {
    auto capture = Ready();
    std::atomic<int> calls{0};
    ASSERT_TRUE(capture->Start([&](const sk::CapturedFrame&) {
        ++calls;
        capture->Stop();
    }));
    ASSERT_TRUE(WaitUntil([&] { return !capture->IsRunning(); }, 5s));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.load(), 1);
    FrameLog frames;
    ASSERT_TRUE(capture->Start(frames.Callback()));
    EXPECT_TRUE(WaitUntil([&] { return frames.count() >= 1; }, 5s));
}

TEST_F(CaptureSourceTest, EmptyCallbackStillDrainsFrames) {
    auto capture = Ready();
    ASSERT_TRUE(capture->Start(nullptr));
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(script_->mutex);
            return script_->grabs >= 3;
        },
        5s));
}

TEST_F(CaptureSourceTest, HiddenContentIsSilentAndErrorsDoNotFloodTheLog) {
    {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->status = sk::CaptureItem::GrabStatus::Unavailable;
    }
    auto capture = Ready();
    FrameLog frames;
    ASSERT_TRUE(capture->Start(frames.Callback()));
    auto grabsAtLeast = [&](int n) {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(script_->mutex);
                return script_->grabs >= n;
            },
            5s);
    };
    ASSERT_TRUE(grabsAtLeast(5));
    EXPECT_EQ(frames.count(), 0u);
    {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->status = sk::CaptureItem::GrabStatus::Failed;
        script_->grabs = 0;
    }
    ASSERT_TRUE(grabsAtLeast(10));
    capture->Stop();
    const std::string log = TakeLog();
    const std::string line = "][ERROR] WgcCapture: FrameArrived error device removed\n";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "repeated error logged again";
    EXPECT_EQ(frames.count(), 0u);
}

TEST_F(CaptureSourceTest, CallbackExceptionIsLoggedAndCaptureGoesOn) {
    auto capture = Ready();
    std::atomic<int> calls{0};
    ASSERT_TRUE(capture->Start([&](const sk::CapturedFrame&) {
        if (++calls == 1) {
            throw std::runtime_error("encoder exploded");
        }
    }));
    EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 3; }, 5s));
    capture->Stop();
    EXPECT_NE(TakeLog().find("][ERROR] WgcCapture: FrameArrived error encoder exploded\n"),
              std::string::npos);
}

TEST_F(CaptureSourceTest, PaceStaysWithinSixtyAndOneFramesPerSecond) {
    auto capture = Ready();
    FrameLog frames;
    ASSERT_TRUE(capture->Start(frames.Callback()));
    std::this_thread::sleep_for(500ms);
    // The generator reports a change every 2 ms; delivery is capped at 60 per second.
    EXPECT_LE(frames.count(), 32u);
    {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->changing = false;
    }
    const size_t before = frames.count();
    // Unchanging content still gets a frame each second.
    EXPECT_TRUE(WaitUntil([&] { return frames.count() >= before + 2; }, 5s));
    std::this_thread::sleep_for(500ms);
    const size_t idle = frames.count();
    std::this_thread::sleep_for(900ms);
    EXPECT_LE(frames.count(), idle + 1);
}

}  // namespace
