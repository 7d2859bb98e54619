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

    int LiveItems() {
        std::lock_guard<std::mutex> lock(script_->mutex);
        return script_->liveItems;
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

// Frames seen by a callback, readable from the test thread. The textures are not kept: a held
// texture is never written again, so keeping them all would stall the capture.
struct FrameLog {
    std::mutex mutex;  // guards every field below
    std::vector<sk::CapturedFrame> frames;
    std::vector<std::pair<uint32_t, uint32_t>> textureSizes;

    std::function<void(const sk::CapturedFrame&)> Callback() {
        return [this](const sk::CapturedFrame& frame) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(
                sk::CapturedFrame{nullptr, frame.width, frame.height, frame.timestamp});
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

// A consumer may keep frames past the callback (the encoder reads them later): a held frame
// is never written again, capture waits once every buffer is held, and a frame may outlive
// the capture that made it.
TEST_F(CaptureSourceTest, HeldFramesAreNotOverwrittenAndMayOutliveTheCapture) {
    auto capture = Ready();
    std::mutex mutex;
    std::vector<sk::CapturedFrame> held;  // the first frames, kept
    std::vector<uint8_t> valuesAtDelivery;
    std::atomic<int> delivered{0};
    ASSERT_TRUE(capture->Start([&](const sk::CapturedFrame& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        if (delivered.load() < 3) {
            held.push_back(frame);
            valuesAtDelivery.push_back(frame.texture->row(0)[0]);
        }
        ++delivered;
    }));
    ASSERT_TRUE(WaitUntil([&] { return delivered.load() >= 3; }, 5s));
    // Every buffer is held: no grab writes into any of them, so none arrives.
    const auto grabs = [&] {
        std::lock_guard<std::mutex> lock(script_->mutex);
        return script_->grabs;
    };
    const int grabsWhenFull = grabs();
    EXPECT_FALSE(WaitUntil([&] { return grabs() > grabsWhenFull; }, 300ms));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(held.size(), 3u);
        EXPECT_EQ(delivered.load(), 3);
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i].texture->row(0)[0], valuesAtDelivery[i]) << i;
        }
        held.pop_back();  // one buffer back: frames flow again, through that one alone
    }
    ASSERT_TRUE(WaitUntil([&] { return delivered.load() >= 6; }, 5s));
    std::vector<sk::CapturedFrame> kept;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i].texture->row(0)[0], valuesAtDelivery[i]) << i;
        }
        kept = std::move(held);
    }
    // The capture goes; the frames it made stay readable and are released afterwards (ASan
    // reports a use after free here if a buffer went with the capture).
    capture.reset();
    EXPECT_EQ(kept[0].texture->row(0)[0], valuesAtDelivery[0]);
    kept[1].texture->row(kept[1].texture->height() - 1)[0] = 1;
    kept.clear();
}

TEST_F(CaptureSourceTest, TargetPicksFrontmostEligibleMatch) {
    AddWindow(1, "Mi Juego (minimised)", true);
    AddWindow(2, "Editor - juego.txt");
    AddWindow(3, "MI JUEGO Favorito");
    auto capture = Ready();
    capture->SetTarget("mi juego");
    ASSERT_TRUE(capture->Start(nullptr));
    capture->Stop();
    EXPECT_EQ(script_->windowItems, std::vector<sk::WindowHandle>{3});
    EXPECT_EQ(script_->monitorItems, 0);
    const std::string log = TakeLog();
    EXPECT_NE(log.find("][INFO ] WgcCapture: capturing window \"MI JUEGO Favorito\" (640x480)\n"),
              std::string::npos)
        << log;
}

// A window target that cannot be captured fails Start, logged as a failure, and the monitor
// is never captured in its place: players would see the whole desktop instead of one game.
TEST_F(CaptureSourceTest, MissingWindowFailsStartWithoutFallingBackToTheMonitor) {
    struct Case {
        const char* name;
        std::string target;
        bool windowGoesBeforeStart;  // it existed while the session waited for it
        std::string itemError;       // the window is found but cannot be captured
        std::string logged;
    };
    const Case cases[] = {
        {"closed after the wait", "Game", true, "",
         "][ERROR] WgcCapture: Start failed no window matching \"Game\"\n"},
        {"gone between lookup and capture", "Game", false, "window has gone",
         "][ERROR] WgcCapture: Start failed window has gone\n"},
        {"target with control characters", "Ga\x1b[2J\nme", true, "",
         "][ERROR] WgcCapture: Start failed no window matching \"Ga?[2J?me\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = std::make_shared<FrameScript>();
        AddWindow(4, "My " + c.target);
        script_->windowItemError = c.itemError;
        auto capture = Ready();
        capture->SetTarget(c.target);
        ASSERT_TRUE(capture->TargetWindowExists());
        if (c.windowGoesBeforeStart) {
            std::lock_guard<std::mutex> lock(script_->mutex);
            script_->desktop.windows.clear();
        }
        EXPECT_FALSE(capture->Start([](const sk::CapturedFrame&) { FAIL() << "no frame"; }));
        EXPECT_FALSE(capture->IsRunning());
        EXPECT_EQ(script_->monitorItems, 0);
        EXPECT_EQ(LiveItems(), 0);
    }
    const std::string log = TakeLog();
    for (const Case& c : cases) {
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    }
    EXPECT_EQ(log.find("WgcCapture: capturing"), std::string::npos) << log;
    EXPECT_EQ(log.find("\x1b"), std::string::npos) << "control characters reach the log";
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
        std::atomic<int> frames{0};
        std::atomic<bool> inside{false};
        ASSERT_TRUE(capture->Start([&](const sk::CapturedFrame&) {
            inside = true;
            ++frames;
            inside = false;
        }));
        ASSERT_TRUE(WaitUntil([&] { return frames.load() >= 2; }, 5s)) << cycle;
        capture->Stop();
        // Once Stop returns the delivery thread is gone: nothing is delivering and the
        // captured item has been released.
        EXPECT_FALSE(inside.load()) << cycle;
        EXPECT_EQ(LiveItems(), 0) << cycle;
        EXPECT_FALSE(capture->IsRunning());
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
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    ASSERT_TRUE(capture->Start([&](const sk::CapturedFrame& frame) {
        ++calls;
        entered = true;
        WaitUntil([&] { return release.load(); }, 10s);
        EXPECT_NE(frame.texture, nullptr);  // still held while the callback runs
        finished = true;
    }));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, 5s));
    std::atomic<bool> stopReturned{false};
    bool finishedWhenStopReturned = false;
    std::thread stopper([&] {
        capture->Stop();
        finishedWhenStopReturned = finished.load();
        stopReturned = true;
    });
    // The delivery is held inside the callback: Stop has to wait for it. (A slow machine can
    // only make a Stop that does not wait look right, never the other way round.)
    EXPECT_FALSE(WaitUntil([&] { return stopReturned.load(); }, 300ms));
    release = true;
    stopper.join();
    EXPECT_TRUE(finishedWhenStopReturned);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(LiveItems(), 0);
}

TEST_F(CaptureSourceTest, StopFromTheCallbackEndsCaptureAndStartWorksAgain) {
    auto capture = Ready();
    std::atomic<int> calls{0};
    ASSERT_TRUE(capture->Start([&](const sk::CapturedFrame&) {
        ++calls;
        capture->Stop();
    }));
    ASSERT_TRUE(WaitUntil([&] { return !capture->IsRunning(); }, 5s));
    FrameLog frames;
    // Start joins the thread that stopped itself, so the first callback's count is final.
    ASSERT_TRUE(capture->Start(frames.Callback()));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return frames.count() >= 1; }, 5s));
}

// Destroying the capture from its own frame callback: the delivery that is running still
// returns through the capture's insides, so they must outlive the destructor and be released
// by the delivery thread when it ends (AddressSanitizer reports the use after free otherwise).
TEST_F(CaptureSourceTest, DestroyedFromItsOwnCallback) {
    struct Case {
        const char* name;
        bool stopFirst;  // the callback stops the capture before destroying it
    };
    for (const Case c : {Case{"destroyed", false}, Case{"stopped, then destroyed", true}}) {
        SCOPED_TRACE(c.name);
        // Lets the test see when the callback itself (and what it holds) is destroyed.
        struct CallbackLife {
            std::atomic<int> calls{0};
            std::atomic<bool> inside{false};
            std::atomic<bool> destroyed{false};
            std::atomic<bool> destroyedWhileInside{false};
        } life;
        struct Guard {
            explicit Guard(CallbackLife* watched) : life(watched) {}
            Guard(const Guard&) = delete;
            Guard& operator=(const Guard&) = delete;
            CallbackLife* life;
            ~Guard() {
                life->destroyedWhileInside = life->inside.load();
                life->destroyed = true;
            }
        };
        auto guard = std::make_shared<Guard>(&life);
        std::unique_ptr<sk::WgcCapture> capture = Ready();
        ASSERT_TRUE(capture->Start([&capture, &life, guard, c](const sk::CapturedFrame& frame) {
            life.inside = true;
            ++life.calls;
            if (c.stopFirst) {
                capture->Stop();
            }
            capture.reset();
            // Still inside the delivery: the frame and this callback are alive.
            EXPECT_NE(frame.texture, nullptr);
            EXPECT_EQ(guard->life, &life);
            life.inside = false;
        }));
        guard.reset();
        ASSERT_TRUE(WaitUntil([&] { return life.destroyed.load() && LiveItems() == 0; }, 5s))
            << "the delivery thread did not release the capture";
        EXPECT_FALSE(life.destroyedWhileInside.load());
        EXPECT_EQ(life.calls.load(), 1);
        EXPECT_EQ(capture, nullptr);
    }
    EXPECT_NE(TakeLog().find("][INFO ] WgcCapture: stopped\n"), std::string::npos);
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

// Rates are checked against the time that really passed on the test's clock: deliveries
// are at least 16 ms apart (1 s apart while nothing changes), so n frames seen within t
// means n <= t / interval + 1 however slow the machine is.
TEST_F(CaptureSourceTest, PaceKeepsTheMinimumIntervalAndOneFramePerSecondWhenStill) {
    using Clock = std::chrono::steady_clock;
    const auto framesAllowed = [](Clock::duration elapsed, Clock::duration interval) {
        return static_cast<size_t>(elapsed / interval) + 1;
    };
    auto capture = Ready();
    std::atomic<size_t> frames{0};
    const auto started = Clock::now();
    ASSERT_TRUE(capture->Start([&](const sk::CapturedFrame&) { ++frames; }));
    // The generator reports a change every 2 ms.
    ASSERT_TRUE(WaitUntil([&] { return Clock::now() - started >= 500ms; }, 5s));
    const size_t busy = frames.load();
    const auto busyElapsed = Clock::now() - started;
    EXPECT_GE(busy, 2u);
    EXPECT_LE(busy, framesAllowed(busyElapsed, std::chrono::microseconds(16'000)))
        << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(busyElapsed).count()
        << " ms";
    {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->changing = false;
    }
    // Unchanging content still gets frames, once a second. The first one after the change
    // may still be paced as a changed picture: count from the frame after it.
    ASSERT_TRUE(WaitUntil([&] { return frames.load() >= busy + 2; }, 5s));
    const size_t idleStart = frames.load();
    const auto idleStarted = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Clock::now() - idleStarted >= 1500ms; }, 5s));
    const size_t idle = frames.load() - idleStart;
    const auto idleElapsed = Clock::now() - idleStarted;
    // One more: a delivery may have been under way when the count was taken.
    EXPECT_LE(idle, framesAllowed(idleElapsed, 1s) + 1)
        << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(idleElapsed).count()
        << " ms";
    capture->Stop();
}

}  // namespace
