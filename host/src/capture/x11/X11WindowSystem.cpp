// sk::WindowSystem on X11: EWMH properties when a window manager publishes them, the bare
// window tree otherwise; processes through /proc.
#include <X11/Xutil.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <string>

#include "capture/TextEncoding.h"
#include "capture/WindowSystem.h"
#include "capture/x11/X11Connection.h"

namespace sk {
namespace {

using x11::DisplayPtr;

constexpr long kIconicState = 3;  // ICCCM WM_STATE value of a minimised window

// Window types of windows that are not an application's main window.
constexpr std::array kToolWindowTypes = {
    "_NET_WM_WINDOW_TYPE_UTILITY",    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",       "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP",    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",      "_NET_WM_WINDOW_TYPE_DND",
};

// Keeps the one display connection for its whole life and looks up every atom it needs once, in
// the constructor, so each query below is a property read or a tree walk on that connection; as
// with any connection from OpenDisplay, one thread at a time.
class X11WindowSystem final : public WindowSystem {
  public:
    // XInternAtom with False creates an atom that does not exist yet, so every field below holds a
    // usable atom even when no window manager has published the name; reading a property by such
    // an atom just finds nothing.
    explicit X11WindowSystem(DisplayPtr display)
        : display_(std::move(display)), root_(DefaultRootWindow(display_.get())) {
        Display* d = display_.get();
        clientListStacking_ = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
        wmState_ = XInternAtom(d, "WM_STATE", False);
        netWmState_ = XInternAtom(d, "_NET_WM_STATE", False);
        netWmStateHidden_ = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
        netWmWindowType_ = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        netWmName_ = XInternAtom(d, "_NET_WM_NAME", False);
        utf8String_ = XInternAtom(d, "UTF8_STRING", False);
        netWmPid_ = XInternAtom(d, "_NET_WM_PID", False);
        for (const char* type : kToolWindowTypes) {
            toolWindowTypes_.push_back(XInternAtom(d, type, False));
        }
    }

    std::vector<WindowHandle> TopLevelWindows() override {
        Display* d = display_.get();
        std::vector<WindowHandle> windows;
        // The window manager's list holds client windows bottom to top.
        if (auto stacking = x11::ReadProperty(d, root_, clientListStacking_, XA_WINDOW);
            stacking && stacking->format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(stacking->data.get());
            windows.assign(items, items + stacking->count);
        } else {
            // No window manager: the root's children, also bottom to top.
            Window rootReturn = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            // XQueryTree returns zero on failure, and `children` stays null when the root has no
            // children, leaving the list empty.
            if (XQueryTree(d, root_, &rootReturn, &parent, &children, &count) != 0 &&
                children != nullptr) {
                windows.assign(children, children + count);
            }
            // Takes ownership only after the copy so the array is freed with XFree; a null pointer
            // is never passed to the deleter.
            x11::XPtr<Window> release(children);
        }
        // Both sources list bottom to top, so reversing puts the topmost window first: a stacking
        // list [A, B, C] comes back as [C, B, A].
        std::reverse(windows.begin(), windows.end());
        return windows;
    }

    bool IsVisible(WindowHandle window) override {
        XWindowAttributes attributes;
        // IsViewable needs the window and all of its ancestors mapped, so a mapped child of an
        // unmapped window is not visible.
        return Attributes(window, attributes) && attributes.map_state == IsViewable;
    }

    bool IsMinimized(WindowHandle window) override {
        Display* d = display_.get();
        // The ICCCM WM_STATE property has the WM_STATE atom as its type, hence the atom is passed
        // twice; its first item is the state.
        const auto state = x11::ReadLongs(d, window, wmState_, wmState_);
        if (!state.empty() && static_cast<long>(state[0]) == kIconicState) {
            return true;
        }
        const auto netState = x11::ReadLongs(d, window, netWmState_, XA_ATOM);
        return std::find(netState.begin(), netState.end(), netWmStateHidden_) != netState.end();
    }

    bool IsToolWindow(WindowHandle window) override {
        XWindowAttributes attributes;
        // Override-redirect windows bypass the window manager (menus and tooltips placed by the
        // program), so they count as tool windows whatever their type says.
        if (Attributes(window, attributes) && attributes.override_redirect) {
            return true;
        }
        // A window may list several types; any one of them in the tool list is enough.
        for (const unsigned long type :
             x11::ReadLongs(display_.get(), window, netWmWindowType_, XA_ATOM)) {
            if (std::find(toolWindowTypes_.begin(), toolWindowTypes_.end(), type) !=
                toolWindowTypes_.end()) {
                return true;
            }
        }
        return false;
    }

    std::string Title(WindowHandle window) override {
        Display* d = display_.get();
        // Order of preference: _NET_WM_NAME as UTF-8, then WM_NAME decoded by its own type (STRING
        // as Latin-1, UTF8_STRING as is, anything else as compound text); empty when WM_NAME is
        // absent, not 8-bit or has no bytes.
        if (auto name = x11::ReadProperty(d, window, netWmName_, utf8String_);
            name && name->format == 8 && name->count > 0) {
            return ValidUtf8(Bytes(*name));
        }
        auto name = x11::ReadProperty(d, window, XA_WM_NAME);
        if (!name || name->format != 8 || name->count == 0) {
            return {};
        }
        if (name->type == XA_STRING) {
            return Latin1ToUtf8(Bytes(*name));
        }
        if (name->type == utf8String_) {
            return ValidUtf8(Bytes(*name));
        }
        return CompoundTextToUtf8(*name);
    }

    std::optional<WindowRect> Rect(WindowHandle window) override {
        // The frame a window manager wraps around the window is the root's child above it.
        Window frame = window;
        // Climbs while the parent is not the root. With a window manager, client C inside frame F
        // gives parent F, then F gives the root, so F is measured; without one, the first query
        // already gives the root and C itself is measured.
        for (;;) {
            Window rootReturn = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display_.get(), frame, &rootReturn, &parent, &children, &count) == 0) {
                return std::nullopt;
            }
            x11::XPtr<Window> release(children);
            // A parent of 0 means `frame` is the root itself.
            if (parent == root_ || parent == 0) {
                break;
            }
            frame = parent;
        }
        XWindowAttributes attributes;
        if (!Attributes(frame, attributes)) {
            return std::nullopt;
        }
        // The x and y of XWindowAttributes are the outer corner relative to the parent (the root
        // here), while width and height exclude the border, so the far edges add both borders: x
        // 10, width 100, border 2 gives 114.
        const int64_t border = attributes.border_width;
        return WindowRect{attributes.x, attributes.y, attributes.x + attributes.width + 2 * border,
                          attributes.y + attributes.height + 2 * border};
    }

    uint32_t ProcessId(WindowHandle window) override {
        const auto pid = x11::ReadLongs(display_.get(), window, netWmPid_, XA_CARDINAL);
        // 0 when the window has no _NET_WM_PID.
        return pid.empty() ? 0 : static_cast<uint32_t>(pid[0]);
    }

    std::string ProcessImagePath(uint32_t processId) override {
        const std::string link = "/proc/" + std::to_string(processId) + "/exe";
        std::string path(4096, '\0');
        // readlink does not terminate the string; a result that fills the whole buffer may be
        // truncated, so it is refused along with failures such as a gone process or no permission.
        const ssize_t length = readlink(link.c_str(), path.data(), path.size());
        if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
            return {};
        }
        path.resize(static_cast<size_t>(length));
        // A program replaced on disk while running still names its old file.
        constexpr std::string_view kDeleted = " (deleted)";
        // The suffix is stripped only when something would remain before it.
        if (path.size() > kDeleted.size() &&
            path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
            path.resize(path.size() - kDeleted.size());
        }
        return path;
    }

  private:
    bool Attributes(WindowHandle window, XWindowAttributes& attributes) {
        // XGetWindowAttributes returns zero when the request fails, for example on a window that
        // no longer exists.
        return XGetWindowAttributes(display_.get(), window, &attributes) != 0;
    }

    static std::string_view Bytes(const x11::Property& property) {
        // Callers reach this only with 8-bit properties, so `count` is the byte length.
        return {reinterpret_cast<const char*>(property.data.get()), property.count};
    }

    // Old programs name their windows in COMPOUND_TEXT; Xlib converts it.
    std::string CompoundTextToUtf8(const x11::Property& name) {
        // Points at the property's own data without copying, so `name` must outlive the
        // conversion.
        XTextProperty text;
        text.value = name.data.get();
        text.encoding = name.type;
        text.format = name.format;
        text.nitems = name.count;
        char** list = nullptr;
        int count = 0;
        // A negative result is an error, while a positive one counts characters that could not be
        // converted and still yields text; on error the raw bytes are kept, made valid UTF-8.
        if (Xutf8TextPropertyToTextList(display_.get(), &text, &list, &count) < Success ||
            list == nullptr) {
            return ValidUtf8(Bytes(name));
        }
        std::string title;
        // Compound text may hold several strings; they are joined with nothing between them.
        for (int i = 0; i < count; ++i) {
            title += list[i];
        }
        XFreeStringList(list);
        return ValidUtf8(title);
    }

    // Declared before root_ because members are initialised in declaration order and root_'s
    // initialiser reads display_.
    DisplayPtr display_;
    Window root_;
    Atom clientListStacking_;
    Atom wmState_;
    Atom netWmState_;
    Atom netWmStateHidden_;
    Atom netWmWindowType_;
    Atom netWmName_;
    Atom utf8String_;
    Atom netWmPid_;
    std::vector<Atom> toolWindowTypes_;
};

}  // namespace

std::unique_ptr<WindowSystem> OpenWindowSystem() {
    DisplayPtr display = x11::OpenDisplay();
    // No display means no window system at all.
    if (!display) {
        return nullptr;
    }
    return std::make_unique<X11WindowSystem>(std::move(display));
}

}  // namespace sk
