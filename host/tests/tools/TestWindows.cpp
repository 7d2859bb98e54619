// sk-test-windows: opens X11 windows for the capture and window tests, each described by one
// --window argument, paints each in a solid colour, then follows commands.
//
//   sk-test-windows --status FILE [--commands FIFO] --window SPEC [--window SPEC ...]
//
// SPEC is a list of key=value or flag items separated by ';':
//   title=TEXT  size=WxH  pos=X,Y  color=RRGGBB  type=utility|dock|menu|...  pid=N  nopid
//   minimised  override  unmapped  latin1 (title only in WM_NAME as STRING)  animate
// Once every window is shown (and, under a window manager, managed) the program appends
// "ready" to the status file. Each command line read from the FIFO is answered with "ok N"
// (N counting from 1) or "error N":
//   resize I W H | move I X Y | raise I | close I | unmap I | map I | color I RRGGBB
//   minimise I (asks the window manager to iconify it; map I brings it back)
// Windows are numbered from 0 in argument order.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Parsed form of one --window argument; absent items keep these defaults.
struct WindowSpec {
    std::string title = "Test window";
    int x = 0;
    int y = 0;
    unsigned width = 400;
    unsigned height = 300;
    unsigned long color = 0x808080;
    std::string type = "normal";
    long pid = -1;  // -1: our own
    // False after nopid: then no _NET_WM_PID is written at all.
    bool setPid = true;
    bool minimised = false;
    bool overrideRedirect = false;
    bool unmapped = false;
    bool latin1 = false;
    bool animate = false;
};

// A window's spec, its X handles and whether a close command destroyed it, after which Paint skips
// it.
struct TestWindow {
    WindowSpec spec;
    Window window = 0;
    GC gc = nullptr;
    bool closed = false;
};

// Exit status 2 marks every argument, display, start-up or FIFO failure.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "sk-test-windows: %s\n", message.c_str());
    std::exit(2);
}

// Items are split at ';' and then at the first '=', so "title=a=b" gives the title "a=b"; an item
// without '=' is a flag with an empty value, and empty items, such as after a trailing ';', are
// skipped.
WindowSpec ParseSpec(const std::string& text) {
    WindowSpec spec;
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, ';');) {
        const size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (key == "title") {
            spec.title = value;
        } else if (key == "size") {
            if (std::sscanf(value.c_str(), "%ux%u", &spec.width, &spec.height) != 2) {
                Fail("bad size " + value);
            }
        } else if (key == "pos") {
            if (std::sscanf(value.c_str(), "%d,%d", &spec.x, &spec.y) != 2) {
                Fail("bad pos " + value);
            }
        } else if (key == "color") {
            // The colour is read as hexadecimal, so "ff0000" gives 0xFF0000.
            spec.color = std::stoul(value, nullptr, 16);
        } else if (key == "type") {
            spec.type = value;
        } else if (key == "pid") {
            spec.pid = std::stol(value);
        } else if (key == "nopid") {
            spec.setPid = false;
        } else if (key == "minimised") {
            spec.minimised = true;
        } else if (key == "override") {
            spec.overrideRedirect = true;
        } else if (key == "unmapped") {
            spec.unmapped = true;
        } else if (key == "latin1") {
            spec.latin1 = true;
        } else if (key == "animate") {
            spec.animate = true;
        } else if (!key.empty()) {
            // Unknown keys end the program instead of being ignored.
            Fail("unknown item " + key);
        }
    }
    return spec;
}

class Desktop {
  public:
    explicit Desktop(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

    // With only_if_exists False the atom is created when the server does not know it yet.
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // A window manager counts as present when the root window names exactly one check window in
    // _NET_SUPPORTING_WM_CHECK.
    bool HasWindowManager() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, root_, atom("_NET_SUPPORTING_WM_CHECK"), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data);
        const bool present = data != nullptr && count == 1;
        if (data != nullptr) {
            XFree(data);
        }
        return present;
    }

    void Create(TestWindow& w) {
        const WindowSpec& s = w.spec;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = s.overrideRedirect ? True : False;
        // The background pixel lets the server fill exposed areas with the colour even before
        // Paint runs.
        attributes.background_pixel = s.color;
        // Expose events from this mask drive the repaints in the main loop.
        attributes.event_mask = ExposureMask | StructureNotifyMask | PropertyChangeMask;
        w.window = XCreateWindow(display_, root_, s.x, s.y, s.width, s.height, 0, CopyFromParent,
                                 InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        // A GC with default values; Paint sets its foreground before each fill.
        w.gc = XCreateGC(display_, w.window, 0, nullptr);
        SetTitle(w);
        XSizeHints hints{};
        // User-specified position and size ask a window manager to keep pos and size instead of
        // placing the window itself.
        hints.flags = USPosition | USSize | PPosition | PSize;
        hints.x = s.x;
        hints.y = s.y;
        hints.width = static_cast<int>(s.width);
        hints.height = static_cast<int>(s.height);
        XSetWMNormalHints(display_, w.window, &hints);
        if (s.setPid) {
            // pid=N writes N in place of the program's own process id.
            const long pid = s.pid >= 0 ? s.pid : static_cast<long>(getpid());
            // Xlib takes format-32 property data as an array of long, hence the long holding the
            // pid.
            XChangeProperty(display_, w.window, atom("_NET_WM_PID"), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        std::string typeName = s.type;
        // Upper-casing forms the atom name: "utility" becomes _NET_WM_WINDOW_TYPE_UTILITY.
        for (char& c : typeName) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const Atom type = atom(("_NET_WM_WINDOW_TYPE_" + typeName).c_str());
        XChangeProperty(display_, w.window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
        if (s.minimised) {
            XWMHints wmHints{};
            // The iconic initial state asks a window manager to map the window minimised.
            wmHints.flags = StateHint;
            wmHints.initial_state = IconicState;
            XSetWMHints(display_, w.window, &wmHints);
        }
    }

    void SetTitle(TestWindow& w) {
        const std::string& title = w.spec.title;
        const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
        const int length = static_cast<int>(title.size());
        // WM_NAME is always written as STRING; with latin1 the title exists only there, with no
        // _NET_WM_NAME.
        XChangeProperty(display_, w.window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, bytes,
                        length);
        if (!w.spec.latin1) {
            XChangeProperty(display_, w.window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            PropModeReplace, bytes, length);
        }
    }

    // Without a window manager nobody else marks a minimised window: the program does what
    // a manager would write, and the window stays mapped.
    void MarkMinimisedWithoutManager(TestWindow& w) {
        // The second WM_STATE element is the icon window, 0 for none.
        const long state[2] = {IconicState, 0};
        const Atom wmState = atom("WM_STATE");
        XChangeProperty(display_, w.window, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(state), 2);
        const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
        XChangeProperty(display_, w.window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&hidden), 1);
    }

    void Paint(TestWindow& w, unsigned long color) {
        if (w.closed) {
            return;
        }
        XSetForeground(display_, w.gc, color);
        // Drawing is clipped to the window, so this fills it completely for any size up to 16384
        // pixels on each side.
        XFillRectangle(display_, w.window, w.gc, 0, 0, 16384, 16384);
    }

    bool Shown(Window window) {
        XWindowAttributes attributes;
        // IsViewable needs the window and all its ancestors mapped; a failed XGetWindowAttributes
        // counts as not shown.
        return XGetWindowAttributes(display_, window, &attributes) != 0 &&
               attributes.map_state == IsViewable;
    }

    bool IsIconic(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const Atom wmState = atom("WM_STATE");
        // Reads the first element of WM_STATE, as written by a window manager or by
        // MarkMinimisedWithoutManager.
        XGetWindowProperty(display_, window, wmState, 0, 2, False, wmState, &type, &format, &count,
                           &after, &data);
        const bool iconic =
            data != nullptr && count >= 1 && reinterpret_cast<long*>(data)[0] == IconicState;
        if (data != nullptr) {
            XFree(data);
        }
        return iconic;
    }

    bool IsManaged(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Up to 4096 entries of the manager's stacking list are read; Xlib returns format-32 data
        // as an array of unsigned long.
        XGetWindowProperty(display_, root_, atom("_NET_CLIENT_LIST_STACKING"), 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &after, &data);
        bool found = false;
        for (unsigned long i = 0; data != nullptr && i < count; ++i) {
            found = found || reinterpret_cast<unsigned long*>(data)[i] == window;
        }
        if (data != nullptr) {
            XFree(data);
        }
        return found;
    }

  private:
    Display* display_;
    Window root_;
};

void AppendStatus(const std::string& path, const std::string& line) {
    // Opening and closing the file for each line writes the line out before the function returns,
    // so a test polling the file sees it at once.
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    std::string statusPath;
    std::string commandsPath;
    std::vector<TestWindow> windows;
    // Options come in name and value pairs.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--status") {
            statusPath = argv[i + 1];
        } else if (option == "--commands") {
            commandsPath = argv[i + 1];
        } else if (option == "--window") {
            // Windows keep argument order, which gives the indices that commands use.
            windows.push_back(TestWindow{ParseSpec(argv[i + 1])});
        } else {
            Fail("unknown option " + option);
        }
    }
    if (statusPath.empty()) {
        Fail("--status is required");
    }
    // A null name makes Xlib use the DISPLAY environment variable.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        Fail("cannot open display");
    }
    Desktop desktop(display);
    // Decided once at start; creation, the ready checks and re-mapping all follow this answer.
    const bool managed = desktop.HasWindowManager();
    for (TestWindow& w : windows) {
        desktop.Create(w);
        // Only without a manager; with one, marking is left to the manager, asked through the
        // iconic hint set in Create.
        if (w.spec.minimised && !managed) {
            desktop.MarkMinimisedWithoutManager(w);
        }
        if (!w.spec.unmapped) {
            XMapWindow(display, w.window);
        }
    }
    // XSync sends the creation and map requests and waits until the server has handled them.
    XSync(display, False);

    // Ready once every window is where it should be: shown (and managed), or minimised.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    // One 25-second deadline covers all windows, which are checked one after another.
    for (TestWindow& w : windows) {
        auto lastMap = std::chrono::steady_clock::now();
        for (;;) {
            bool done = true;
            // Unmapped windows are ready as created.
            if (w.spec.unmapped) {
                done = true;
            } else if (w.spec.minimised && managed) {
                // A minimised window under a manager is ready when WM_STATE says iconic and it
                // appears in the stacking list.
                done = desktop.IsIconic(w.window) && desktop.IsManaged(w.window);
            } else {
                // Override-redirect windows bypass the manager and never enter its list; without a
                // manager a minimised window was kept mapped, so it is judged like the rest.
                done = desktop.Shown(w.window) &&
                       (!managed || w.spec.overrideRedirect || desktop.IsManaged(w.window));
            }
            if (done) {
                break;
            }
            // The failure message reports each check as 0 or 1, showing which one held the window
            // back.
            if (std::chrono::steady_clock::now() > deadline) {
                Fail("window \"" + w.spec.title + "\" did not appear (viewable " +
                     std::to_string(desktop.Shown(w.window)) + ", iconic " +
                     std::to_string(desktop.IsIconic(w.window)) + ", managed " +
                     std::to_string(desktop.IsManaged(w.window)) + ")");
            }
            // A window manager that is still starting up can drop a map request: ask again.
            if (managed && !w.spec.unmapped && !desktop.IsManaged(w.window) &&
                std::chrono::steady_clock::now() - lastMap > std::chrono::seconds(1)) {
                // Re-mapping happens at most once a second, counted from the first map or the last
                // retry.
                XMapWindow(display, w.window);
                XSync(display, False);
                lastMap = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Painting waits until the window is ready, so the first fill lands on a viewable window.
        desktop.Paint(w, w.spec.color);
    }
    XSync(display, False);
    AppendStatus(statusPath, "ready");

    int commands = -1;
    // O_NONBLOCK lets read return at once on an empty FIFO, so the paint loop never stalls.
    if (!commandsPath.empty()) {
        // Read and write: the FIFO never reports end-of-file between two writers.
        commands = open(commandsPath.c_str(), O_RDWR | O_NONBLOCK);
        if (commands < 0) {
            Fail("cannot open " + commandsPath);
        }
    }
    std::string pending;
    int answered = 0;
    // Counts loop passes, about one per 8 ms poll, and drives the animated colour.
    unsigned frame = 0;
    for (;;) {
        // Expose events repaint the window they name; all other events are consumed and dropped.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            for (TestWindow& w : windows) {
                if (event.type == Expose && event.xexpose.window == w.window) {
                    desktop.Paint(w, w.spec.color);
                }
            }
        }
        for (TestWindow& w : windows) {
            if (w.spec.animate) {
                // Animated windows raise all three channels by one per frame: 0x808080 becomes
                // 0x828282 on frame 2, masked to 24 bits.
                desktop.Paint(w, (w.spec.color + frame * 0x010101u) & 0xFFFFFF);
            }
        }
        ++frame;
        XFlush(display);
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {commands, POLLIN, 0}};
        // Waits up to 8 ms for X events or command bytes, which paces the animation; poll ignores
        // a negative descriptor, so without a FIFO it only waits.
        poll(fds, 2, 8);
        if (commands < 0 || (fds[1].revents & POLLIN) == 0) {
            continue;
        }
        char buffer[512];
        // Bytes gather in pending until a newline completes a command, so a line split over two
        // reads still works.
        const ssize_t got = read(commands, buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, static_cast<size_t>(got));
        }
        // Every complete line gets one answer, numbered in arrival order, so the Nth line written
        // is answered "ok N" or "error N".
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::istringstream line(pending.substr(0, end));
            pending.erase(0, end + 1);
            std::string verb;
            size_t index = 0;
            line >> verb >> index;
            // An index at or beyond the window count answers error without touching any window.
            bool ok = index < windows.size();
            if (ok) {
                TestWindow& w = windows[index];
                if (verb == "resize") {
                    // New values are stored in the spec, so the repaint and later commands use
                    // them.
                    line >> w.spec.width >> w.spec.height;
                    XResizeWindow(display, w.window, w.spec.width, w.spec.height);
                } else if (verb == "move") {
                    line >> w.spec.x >> w.spec.y;
                    XMoveWindow(display, w.window, w.spec.x, w.spec.y);
                } else if (verb == "raise") {
                    XRaiseWindow(display, w.window);
                } else if (verb == "close") {
                    XDestroyWindow(display, w.window);
                    w.closed = true;
                } else if (verb == "unmap") {
                    XUnmapWindow(display, w.window);
                } else if (verb == "map") {
                    XMapWindow(display, w.window);
                } else if (verb == "minimise") {
                    // XIconifyWindow only sends the request to the window manager; ok reflects
                    // whether the request was sent, not whether the window was iconified.
                    ok = XIconifyWindow(display, w.window, DefaultScreen(display)) != 0;
                } else if (verb == "color") {
                    std::string color;
                    line >> color;
                    // The new colour takes effect through the Paint below.
                    w.spec.color = std::stoul(color, nullptr, 16);
                } else {
                    ok = false;
                }
                // The first XSync lets the server apply the change before painting, so a resized
                // window is filled at its new size; the second makes the paint reach the server
                // before the answer is written.
                XSync(display, False);
                desktop.Paint(w, w.spec.color);
                XSync(display, False);
            }
            ++answered;
            // The answer is appended only after both syncs, so a test reading it knows the server
            // has handled the request.
            AppendStatus(statusPath, (ok ? "ok " : "error ") + std::to_string(answered));
        }
    }
}
