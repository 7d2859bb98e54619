#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/Texture.h"
#include "capture/WindowSystem.h"

namespace sk {

// The window system's capture service under WgcCapture: a captured thing (a window or the
// primary monitor) whose picture can be copied out and whose changes can be waited for.
// Everything but Interrupt is called from one thread at a time (Start's thread, then the
// delivery thread, then Stop's thread); Interrupt may be called from any thread.
class CaptureItem {
  public:
    enum class GrabStatus {
        Ok,           // `into` holds the picture
        Unavailable,  // nothing to show now (window closed, hidden or minimised): no frame
        Failed,       // an error, described in `error`
    };
    struct Grab {
        GrabStatus status = GrabStatus::Failed;
        uint32_t width = 0;  // size of the content now
        uint32_t height = 0;
        std::string error;
    };

    virtual ~CaptureItem() = default;

    // Size of the content when the item was made.
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    // Blocks until the content may have changed (true), the deadline passes or Interrupt is
    // called (false unless a change was also seen).
    virtual bool WaitForChange(std::chrono::steady_clock::time_point deadline) = 0;
    // A texture of this size that GrabInto fills without a copy of its own (memory the window
    // system writes the picture straight into), or null when the item has none to offer: the
    // capture then grabs into textures of the device. Such a texture stays valid after the
    // item is gone.
    virtual TexturePtr CreateTarget(uint32_t /*width*/, uint32_t /*height*/) { return nullptr; }
    // Copies the current content into `into` from the top-left corner, as much as fits; the
    // result reports the content's real size, which may differ from the texture's.
    virtual Grab GrabInto(Texture& into) = 0;
    // Makes a WaitForChange in progress (or the next one) return at once.
    virtual void Interrupt() = 0;
};

// Access to the capture service and the desktop it captures.
class CapturePlatform {
  public:
    virtual ~CapturePlatform() = default;
    // Whether capture can work here; false with the reason (a full log line) in `error`.
    virtual bool IsSupported(std::string& error) = 0;
    // The desktop to find target windows on; null when there is none.
    virtual std::unique_ptr<WindowSystem> OpenWindowSystem() = 0;
    // Null with the reason in `error`.
    virtual std::unique_ptr<CaptureItem> CreateForWindow(WindowHandle window,
                                                         std::string& error) = 0;
    virtual std::unique_ptr<CaptureItem> CreateForPrimaryMonitor(std::string& error) = 0;
};

// The capture service of this build (X11 on Linux).
std::unique_ptr<CapturePlatform> CreateNativeCapturePlatform();

}  // namespace sk
