/*
 * Test doubles for the capture seams, all driven by one FrameScript that the test and the
 * capture's delivery thread share under its mutex. FakeCapturePlatform answers from the script,
 * hands out a copy of its desktop, and makes FakeCaptureItems at the script's current size while
 * holding the script's mutex. Each item counts itself in liveItems while it lives. On each grab it
 * copies the script's status, error and size and stamps a counting byte into the texture.
 */
#pragma once

// Test doubles behind the capture seams: a scripted desktop and a frame generator.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/CapturePlatform.h"
#include "capture/WindowSystem.h"

namespace sk::test {

// rectReadable false makes Rect report no rectangle while the other queries still answer.
struct FakeWindow {
    WindowHandle handle = 0;
    std::string title;
    WindowRect rect{0, 0, 800, 600};
    uint32_t processId = 0;
    bool visible = true;
    bool minimized = false;
    bool tool = false;
    bool rectReadable = true;
};

// A desktop whose windows are listed front to back as given.
class ScriptedDesktop : public WindowSystem {
  public:
    std::vector<FakeWindow> windows;
    std::map<uint32_t, std::string> images;  // process id -> executable path
    // Counts TopLevelWindows calls on this object only; a desktop from OpenWindowSystem is a copy
    // with its own count.
    int enumerations = 0;

    std::vector<WindowHandle> TopLevelWindows() override {
        ++enumerations;
        std::vector<WindowHandle> handles;
        for (const FakeWindow& window : windows) {
            handles.push_back(window.handle);
        }
        return handles;
    }
    // A handle not in windows reads as invisible, not minimised and not a tool window, with an
    // empty title and process id 0.
    bool IsVisible(WindowHandle h) override { return Find(h) && Find(h)->visible; }
    bool IsMinimized(WindowHandle h) override { return Find(h) && Find(h)->minimized; }
    bool IsToolWindow(WindowHandle h) override { return Find(h) && Find(h)->tool; }
    std::string Title(WindowHandle h) override { return Find(h) ? Find(h)->title : ""; }
    std::optional<WindowRect> Rect(WindowHandle h) override {
        const FakeWindow* window = Find(h);
        if (window == nullptr || !window->rectReadable) {
            return std::nullopt;
        }
        return window->rect;
    }
    uint32_t ProcessId(WindowHandle h) override { return Find(h) ? Find(h)->processId : 0; }
    std::string ProcessImagePath(uint32_t pid) override {
        const auto it = images.find(pid);
        return it == images.end() ? "" : it->second;
    }

  private:
    // Returns the first window with the handle; the pointer is into windows and goes stale if the
    // vector grows or is cleared.
    const FakeWindow* Find(WindowHandle handle) const {
        for (const FakeWindow& window : windows) {
            if (window.handle == handle) {
                return &window;
            }
        }
        return nullptr;
    }
};

// What the frame generator does, shared between the test and the capture's delivery thread.
struct FrameScript {
    std::mutex mutex;  // guards every field below
    bool supported = true;
    uint32_t width = 640;
    uint32_t height = 480;
    bool changing = true;  // reports a change at every wait
    CaptureItem::GrabStatus status = CaptureItem::GrabStatus::Ok;
    std::string error = "device removed";
    ScriptedDesktop desktop;
    std::string windowItemError;            // when set, items for windows cannot be made
    std::vector<WindowHandle> windowItems;  // windows an item was made for
    int monitorItems = 0;
    int liveItems = 0;  // items made and not yet destroyed
    int grabs = 0;
    uint8_t nextValue = 1;  // first byte of every grabbed picture, counting up
};

// A frame generator: pictures of the scripted size, changing as the script says.
class FakeCaptureItem : public CaptureItem {
  public:
    // Made with the script's mutex held by the caller.
    FakeCaptureItem(std::shared_ptr<FrameScript> script, uint32_t width, uint32_t height)
        : script_(std::move(script)), width_(width), height_(height) {
        // Not locked here because the caller holds the script's mutex, and std::mutex is not
        // recursive.
        ++script_->liveItems;
    }
    // Takes the script's mutex, so an item must not be destroyed by code already holding it.
    ~FakeCaptureItem() override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        --script_->liveItems;
    }

    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }

    // The script lock is released before waiting on wakeMutex_, so Interrupt never waits on it.
    // For a deadline 1 s away, changing content returns true after about 2 ms, still content
    // sleeps the full second and returns false. interrupted_ is never cleared, so after Interrupt
    // every wait returns false at once.
    bool WaitForChange(std::chrono::steady_clock::time_point deadline) override {
        bool changing;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            changing = script_->changing;
        }
        std::unique_lock<std::mutex> lock(wakeMutex_);
        if (changing) {
            deadline =
                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
        }
        wake_.wait_until(lock, deadline, [&] { return interrupted_; });
        return changing && !interrupted_;
    }

    // Size and status come from the script at grab time, not from width_ and height_, so a resize
    // shows in the grab while width() keeps the made size. Only an Ok grab into a non-empty
    // texture writes the byte and advances nextValue.
    Grab GrabInto(Texture& into) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        ++script_->grabs;
        Grab grab;
        grab.status = script_->status;
        grab.error = script_->error;
        grab.width = script_->width;
        grab.height = script_->height;
        if (grab.status == GrabStatus::Ok && into.height() > 0 && into.width() > 0) {
            into.row(0)[0] = script_->nextValue++;
        }
        return grab;
    }

    void Interrupt() override {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        interrupted_ = true;
        wake_.notify_all();
    }

  private:
    std::shared_ptr<FrameScript> script_;
    uint32_t width_;
    uint32_t height_;
    std::mutex wakeMutex_;  // guards interrupted_
    bool interrupted_ = false;
    std::condition_variable wake_;
};

class FakeCapturePlatform : public CapturePlatform {
  public:
    explicit FakeCapturePlatform(std::shared_ptr<FrameScript> script)
        : script_(std::move(script)) {}

    // Fills error every time; only the returned flag says whether it applies.
    bool IsSupported(std::string& error) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        error = "WgcCapture: no X display to capture (DISPLAY is not set)";
        return script_->supported;
    }
    std::unique_ptr<WindowSystem> OpenWindowSystem() override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        // A copy: later edits to script_->desktop are not seen by the returned desktop.
        return std::make_unique<ScriptedDesktop>(script_->desktop);
    }
    // With windowItemError set, no item is made and the window is not recorded.
    std::unique_ptr<CaptureItem> CreateForWindow(WindowHandle window, std::string& error) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        if (!script_->windowItemError.empty()) {
            error = script_->windowItemError;
            return nullptr;
        }
        script_->windowItems.push_back(window);
        return std::make_unique<FakeCaptureItem>(script_, script_->width, script_->height);
    }
    // Never fails and leaves the error untouched.
    std::unique_ptr<CaptureItem> CreateForPrimaryMonitor(std::string&) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        ++script_->monitorItems;
        return std::make_unique<FakeCaptureItem>(script_, script_->width, script_->height);
    }

  private:
    std::shared_ptr<FrameScript> script_;
};

}  // namespace sk::test
