#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sk {

// A top-level window as the window system names it (an X11 window id on Linux).
using WindowHandle = uint64_t;

// A window's rectangle in desktop coordinates, frame included.
struct WindowRect {
    int64_t left = 0;
    int64_t top = 0;
    int64_t right = 0;
    int64_t bottom = 0;
};

// The desktop's top-level windows and their processes: every window-system question the
// window list, game detection and capture's window lookup ask goes through here. A window
// that has gone gives the neutral answer (false, empty, 0, nothing).
// Thread safety: one instance belongs to one thread at a time.
class WindowSystem {
  public:
    virtual ~WindowSystem() = default;

    // Top-level application windows, front to back.
    virtual std::vector<WindowHandle> TopLevelWindows() = 0;
    // Shown on the desktop (mapped, and its frame too).
    virtual bool IsVisible(WindowHandle window) = 0;
    virtual bool IsMinimized(WindowHandle window) = 0;
    // Panels, menus, tooltips, notifications and other windows that are not an application's
    // main window.
    virtual bool IsToolWindow(WindowHandle window) = 0;
    // UTF-8; empty when untitled.
    virtual std::string Title(WindowHandle window) = 0;
    virtual std::optional<WindowRect> Rect(WindowHandle window) = 0;
    // 0 when the window does not say.
    virtual uint32_t ProcessId(WindowHandle window) = 0;
    // Full path of the process's executable; empty when it cannot be read.
    virtual std::string ProcessImagePath(uint32_t processId) = 0;
};

// The desktop this process shows on ($DISPLAY on Linux); null, without logging, when there is
// none.
std::unique_ptr<WindowSystem> OpenWindowSystem();

}  // namespace sk
