#include "capture/WgcCapture.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "capture/FramePool.h"
#include "capture/PerformanceCounter.h"
#include "capture/WindowEnumeration.h"
#include "log/Log.h"
#include "log/PrintableText.h"

namespace sk {
namespace {

using Clock = std::chrono::steady_clock;

// Delivery pace: a frame as soon as the picture changes, and one a second when it does not, so
// that consumers (encoders, viewers) never starve. Changes closer together than 16 ms wait (at
// most 62.5 frames a second). Not 1/60 s: with a game drawing 60 times a second (or a little
// more), an interval of exactly one frame keeps each capture a fixed phase behind the drawing,
// half a frame on average and up to a whole one. With the interval 0.67 ms shorter than the
// game's, the capture gains that much on every frame until it takes each picture as soon as it
// is drawn (in at most 25 frames); a game drawing faster costs 4 % more frames than 60.
constexpr auto kMinFrameInterval = std::chrono::microseconds(16'000);
constexpr auto kMaxFrameInterval = std::chrono::seconds(1);
// Frame textures: one being encoded, one waiting for the encoder, one being filled. A consumer
// that holds all of them makes capture skip frames until it lets one go.
constexpr size_t kPoolBuffers = 3;
// A per-frame error that repeats is logged again only after this long.
constexpr auto kRepeatQuietTime = std::chrono::seconds(10);

// A title for the log: window titles are anyone's to choose, and the target may come from the
// host page.
std::string Quoted(const std::string& title) {
    return "\"" + PrintableText(title) + "\"";
}

std::string SizeText(uint32_t width, uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Keeps a per-frame error from flooding the log: a new text is logged at once, the same text
// again only after a quiet time. Used by the delivery thread only.
class RepeatedErrorLog {
  public:
    void Error(const std::string& message) {
        const auto now = Clock::now();
        if (message == last_ && now - lastTime_ < kRepeatQuietTime) {
            return;
        }
        last_ = message;
        lastTime_ = now;
        Log(LogLevel::Error, message);
    }

  private:
    std::string last_;
    Clock::time_point lastTime_{};
};

}  // namespace

struct WgcCapture::Impl {
    std::unique_ptr<CapturePlatform> platform;
    GpuDevice* device = nullptr;  // bound by Initialize
    std::string target;           // title fragment; empty: primary monitor

    // Everything below belongs to the delivery thread while it runs, and to the driving
    // thread before Start and after the thread has been joined.
    std::unique_ptr<CaptureItem> item;
    GpuDevice* captureDevice = nullptr;
    std::function<void(const CapturedFrame&)> onFrame;
    // Textures the item writes pictures into, made by the item where it can (no copy), else
    // by the device.
    FramePool pool{kPoolBuffers, [this](uint32_t width, uint32_t height) {
                       TexturePtr target = item->CreateTarget(width, height);
                       return target ? target : captureDevice->CreateTexture(width, height);
                   }};
    uint32_t poolWidth = 0;
    uint32_t poolHeight = 0;
    int32_t lastWidth = 0;  // last content size
    int32_t lastHeight = 0;
    RepeatedErrorLog frameErrors;

    std::thread worker;
    // The delivery thread's id, set by the thread itself, so that a call from the frame
    // callback can be told apart without touching the std::thread object.
    std::atomic<std::thread::id> workerId{};
    std::atomic<bool> stopRequested{false};
    // Set by Start once it no longer touches the capture: only then may the first frame go
    // out, since its callback may stop or even destroy the capture.
    std::atomic<bool> started{false};

    bool OnWorkerThread() const { return workerId.load() == std::this_thread::get_id(); }

    // Makes the first texture, so that a capture that cannot have one fails at once.
    bool FillPool() { return pool.Acquire(poolWidth, poolHeight) != nullptr; }

    // Joins a delivery thread that has ended (or been told to) and drops the capture.
    void Finish() {
        if (worker.joinable()) {
            worker.join();
        }
        workerId.store(std::thread::id{});
        pool.Clear();  // textures still leased by consumers live on without the item
        item.reset();
        onFrame = nullptr;
    }

    void Run() {
        workerId.store(std::this_thread::get_id());
        started.wait(false);
        auto lastDelivery = Clock::now() - kMaxFrameInterval;  // the first frame goes at once
        bool changed = true;
        while (!stopRequested.load()) {
            const auto now = Clock::now();
            const auto due =
                lastDelivery +
                (changed ? std::chrono::duration_cast<Clock::duration>(kMinFrameInterval)
                         : std::chrono::duration_cast<Clock::duration>(kMaxFrameInterval));
            if (now < due) {
                changed = item->WaitForChange(due) || changed;
                continue;
            }
            changed = false;
            lastDelivery = now;
            DeliverOne();
        }
    }

    void DeliverOne() {
        // Ours until the frame's last holder lets it go: never written while someone reads it.
        TexturePtr buffer = pool.Acquire(poolWidth, poolHeight);
        if (!buffer) {
            if (!pool.AllLeased()) {
                frameErrors.Error("WgcCapture: FrameArrived error out of memory for a " +
                                  SizeText(poolWidth, poolHeight) + " frame");
            }
            return;  // every texture is still held: this frame is skipped
        }
        const CaptureItem::Grab grab = item->GrabInto(*buffer);
        if (grab.status == CaptureItem::GrabStatus::Unavailable) {
            return;  // a closed or hidden window simply shows nothing
        }
        if (grab.status == CaptureItem::GrabStatus::Failed) {
            frameErrors.Error("WgcCapture: FrameArrived error " + grab.error);
            return;
        }
        if (onFrame) {
            const CapturedFrame frame{buffer, grab.width, grab.height, PerformanceCounter()};
            try {
                onFrame(frame);
            } catch (const std::exception& error) {
                frameErrors.Error(std::string("WgcCapture: FrameArrived error ") + error.what());
            } catch (...) {
                frameErrors.Error("WgcCapture: FrameArrived error unknown exception");
            }
        }
        // The frame that showed the new size went out in the old buffer; later ones get
        // buffers of the new size.
        if (static_cast<int32_t>(grab.width) != lastWidth ||
            static_cast<int32_t>(grab.height) != lastHeight) {
            lastWidth = static_cast<int32_t>(grab.width);
            lastHeight = static_cast<int32_t>(grab.height);
            poolWidth = grab.width;
            poolHeight = grab.height;
        }
    }
};

WgcCapture::WgcCapture() : WgcCapture(CreateNativeCapturePlatform()) {}

WgcCapture::WgcCapture(std::unique_ptr<CapturePlatform> platform)
    : impl_(std::make_shared<Impl>()) {
    impl_->platform = std::move(platform);
}

WgcCapture::~WgcCapture() {
    Stop();
    if (impl_->worker.joinable() && impl_->OnWorkerThread()) {
        // Destroyed from its own callback: the thread cannot join itself, and the delivery
        // still has to return through Impl. The thread holds its own reference and drops
        // the last one when it ends.
        impl_->worker.detach();
        return;
    }
    impl_->Finish();
}

bool WgcCapture::Initialize(GpuDevice* device) {
    if (device == nullptr) {
        Log(LogLevel::Error, "WgcCapture: null D3D11 device");
        return false;
    }
    std::string error;
    if (!impl_->platform->IsSupported(error)) {
        Log(LogLevel::Error, error);
        return false;
    }
    impl_->device = device;
    Log(LogLevel::Info, "WgcCapture: initialized with shared D3D11 device");
    return true;
}

bool WgcCapture::Start(std::function<void(const CapturedFrame&)> onFrame) {
    if (running_.load()) {
        return true;
    }
    if (impl_->device == nullptr) {
        Log(LogLevel::Error, "WgcCapture: Start before Initialize");
        return false;
    }
    if (impl_->OnWorkerThread()) {
        Log(LogLevel::Error, "WgcCapture: Start failed when called from the frame callback");
        return false;
    }
    impl_->Finish();  // a capture that was stopped from its own callback

    std::unique_ptr<CaptureItem> item;
    std::string description;
    std::string error;
    if (impl_->target.empty()) {
        description = "primary monitor";
        item = impl_->platform->CreateForPrimaryMonitor(error);
    } else {
        // A window that is not there is not replaced by the monitor: the players would see
        // the whole desktop of someone who asked to share one window.
        const auto windows = impl_->platform->OpenWindowSystem();
        const auto found = windows ? FindWindowByTitle(*windows, impl_->target) : std::nullopt;
        if (found) {
            description = "window " + Quoted(found->title);
            item = impl_->platform->CreateForWindow(found->handle, error);
        } else {
            error = "no window matching " + Quoted(impl_->target);
        }
    }
    if (!item) {
        Log(LogLevel::Error, "WgcCapture: Start failed " + error);
        return false;
    }

    impl_->captureDevice = impl_->device;
    impl_->lastWidth = static_cast<int32_t>(item->width());
    impl_->lastHeight = static_cast<int32_t>(item->height());
    impl_->poolWidth = item->width();
    impl_->poolHeight = item->height();
    impl_->item = std::move(item);
    if (!impl_->FillPool()) {
        Log(LogLevel::Error, "WgcCapture: Start failed out of memory for " +
                                 SizeText(impl_->poolWidth, impl_->poolHeight) + " frames");
        impl_->Finish();
        return false;
    }
    impl_->onFrame = std::move(onFrame);
    impl_->stopRequested.store(false);
    impl_->started.store(false);
    // Running before the first frame can reach the callback, so that a Stop from that
    // callback is not taken for a Stop while idle.
    running_.store(true);
    try {
        // The thread's own reference keeps Impl alive until it ends, even when the capture
        // is destroyed from the frame callback (see the destructor).
        impl_->worker = std::thread([impl = impl_] { impl->Run(); });
    } catch (const std::system_error& failure) {
        running_.store(false);
        Log(LogLevel::Error, std::string("WgcCapture: Start failed ") + failure.what());
        impl_->Finish();
        return false;
    }
    Log(LogLevel::Info, "WgcCapture: capturing " + description + " (" +
                            SizeText(impl_->poolWidth, impl_->poolHeight) + ")");
    // From the store on, a callback may stop or destroy the capture: `this` is not touched
    // again, and Impl is held here until the notification is sent.
    const std::shared_ptr<Impl> impl = impl_;
    impl->started.store(true);
    impl->started.notify_one();
    return true;
}

void WgcCapture::Stop() {
    if (!running_.exchange(false)) {
        return;
    }
    impl_->stopRequested.store(true);
    impl_->item->Interrupt();
    // Joining waits for a delivery in progress, so the callback is cleared only once no frame
    // can reach it any more. From the callback itself the join waits for the next Start.
    if (!impl_->OnWorkerThread()) {
        impl_->Finish();
    }
    Log(LogLevel::Info, "WgcCapture: stopped");
}

void WgcCapture::SetTarget(const std::string& fragment) {
    impl_->target = fragment;
}

bool WgcCapture::TargetWindowExists() {
    if (impl_->target.empty()) {
        return false;
    }
    const auto windows = impl_->platform->OpenWindowSystem();
    return windows && FindWindowByTitle(*windows, impl_->target).has_value();
}

}  // namespace sk
