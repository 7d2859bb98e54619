#pragma once

// Xlib plumbing shared by the X11 backend's sources. Include only from x11/*.cpp: Xlib's
// macros (None, Status, Bool) break ordinary headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sk::x11 {

struct DisplayCloser {
    void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
    void operator()(void* data) const;
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// The name $DISPLAY gives, or empty when it is unset.
std::string DisplayName();

// A connection to $DISPLAY on which protocol errors are reported to ErrorTrap instead of
// ending the process, and a lost server makes calls fail instead of calling exit(). Null when
// there is no display. One connection belongs to one thread at a time.
DisplayPtr OpenDisplay();

// Notes the protocol errors of the requests made on this thread while it lives.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    // Waits for the server to answer everything sent so far; true if any request failed.
    bool Failed();

  private:
    Display* display_;
    uint64_t errorsBefore_;
};

// True once the connection to the server has been lost.
bool ConnectionLost(Display* display);

// A window property read whole (up to `maxItems` items); nothing when absent or the window
// has gone.
struct Property {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    XPtr<unsigned char> data;
};
std::optional<Property> ReadProperty(Display* display, Window window, Atom name,
                                     Atom type = AnyPropertyType, long maxItems = 1 << 16);

// A property of 32-bit items (CARDINAL, ATOM, WINDOW) as numbers; empty when absent.
std::vector<unsigned long> ReadLongs(Display* display, Window window, Atom name, Atom type);

}  // namespace sk::x11
