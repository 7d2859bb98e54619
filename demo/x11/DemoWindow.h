#pragma once

#include <cstdint>
#include <memory>

#include "demo/DemoOptions.h"
#include "demo/linux/PadWatcher.h"

namespace sk::demo {

// The demo game's window on the X display of DISPLAY: an ordinary top-level window (with
// _NET_WM_PID, so that its process can be found from its title) that shows one frame of the
// picture described in DemoPicture.h per Draw call. Used from one thread.
class DemoWindow {
  public:
    // Null after logging why when the display cannot be opened.
    static std::unique_ptr<DemoWindow> Open(const DemoOptions& options);
    ~DemoWindow();
    DemoWindow(const DemoWindow&) = delete;
    DemoWindow& operator=(const DemoWindow&) = delete;

    // Handles what the display sent (resizes, the close button); false once the window should
    // close (closed by the user, or the display went away).
    bool HandleEvents();
    // Draws frame `counter` and returns once the X server has it on screen.
    void Draw(uint32_t counter, const PadState& pad);

  private:
    struct Impl;
    explicit DemoWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sk::demo
