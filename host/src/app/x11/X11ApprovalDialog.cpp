#include "app/x11/X11ApprovalDialog.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/ApprovalPrompt.h"
#include "app/Running.h"

namespace sk {
namespace {

constexpr int kMargin = 16;
constexpr int kButtonWidth = 96;
constexpr int kButtonHeight = 30;
constexpr int kMinWidth = 360;
constexpr int kMaxWidth = 900;
// How often the wait looks at g_running.
constexpr int kPollMilliseconds = 200;
// A covered dialog raises itself at most this often: another window that also wants the top
// (a game, a second prompt) must not turn the two into a raise loop that keeps the X server busy.
constexpr auto kMinRaiseInterval = std::chrono::seconds(1);

constexpr unsigned long kBackground = 0xf0f0f0;
constexpr unsigned long kForeground = 0x101010;
constexpr unsigned long kButtonFace = 0xdcdcdc;
constexpr unsigned long kFocusRing = 0x2060d0;
// These are RGB values; on the 24-bit TrueColor visuals of today's X servers they are the
// pixel values too.

// A core font that covers all of Unicode's first plane when the server has one, else the
// server's built-in "fixed" (Latin-1).
constexpr const char* kUnicodeFont = "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1";
constexpr const char* kFallbackFont = "fixed";

// One connection of a dialog, and whether its server has gone away. Xlib must not be called on
// a lost connection again: only its socket is closed.
struct Connection {
    Display* display = nullptr;
    std::atomic<bool> lost{false};

    ~Connection() {
        if (display == nullptr) {
            return;
        }
        if (lost) {
            close(ConnectionNumber(display));
        } else {
            XCloseDisplay(display);
        }
    }
};

// Xlib's own handler for a lost server prints and calls exit(), taking the whole host with it.
// Returning instead lets Xlib go on to the connection's exit handler, which only marks it lost.
int ReturnFromLostServer(Display*) {
    return 0;
}

void MarkConnectionLost(Display*, void* connection) {
    static_cast<Connection*>(connection)->lost = true;
}

// UTF-8 to the two-byte characters of XDrawString16: code points for a Unicode font, else
// Latin-1 with a few look-alikes and '?' for the rest.
std::vector<XChar2b> ToFontText(const std::string& text, bool unicodeFont) {
    std::vector<XChar2b> out;
    for (char32_t c : DecodeUtf8Text(text)) {
        if (!unicodeFont && c > 0xff) {
            c = (c == U'\u2014' || c == U'\u2013') ? U'-' : (c == U'\u2026' ? U'.' : U'?');
        }
        if (c > 0xffff) {
            c = U'?';
        }
        out.push_back(
            XChar2b{static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c & 0xff)});
    }
    return out;
}

std::string ToLatin1(const std::string& text) {
    std::string out;
    for (const XChar2b& c : ToFontText(text, false)) {
        out += static_cast<char>(c.byte2);
    }
    return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

class Dialog {
  public:
    Dialog(Connection& connection, const std::string& caption, const std::string& text)
        : connection_(connection), d_(connection.display), lines_(SplitLines(text)) {
        LoadFont();
        const int screen = DefaultScreen(d_);
        int textWidth = 0;
        for (const std::string& line : lines_) {
            textWidth = std::max(textWidth, TextWidth(line));
        }
        width_ = std::clamp(textWidth + 2 * kMargin, kMinWidth, kMaxWidth);
        height_ = kMargin + static_cast<int>(lines_.size()) * LineHeight() + kMargin +
                  kButtonHeight + kMargin;
        // A little above the middle of the screen.
        const int x = std::max(0, (DisplayWidth(d_, screen) - width_) / 2);
        const int y = std::max(0, DisplayHeight(d_, screen) / 3 - height_ / 2);

        XSetWindowAttributes attributes{};
        attributes.background_pixel = kBackground;
        attributes.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                                StructureNotifyMask | VisibilityChangeMask;
        window_ =
            XCreateWindow(d_, RootWindow(d_, screen), x, y, width_, height_, 1, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        SetProperties(caption, x, y);
        gc_ = XCreateGC(d_, window_, 0, nullptr);
        if (font_ != nullptr) {
            XSetFont(d_, gc_, font_->fid);
        }
        XMapRaised(d_, window_);
        XFlush(d_);
    }

    ~Dialog() {
        if (connection_.lost) {
            return;  // the server took the window with it
        }
        if (font_ != nullptr) {
            XFreeFont(d_, font_);
        }
        XFreeGC(d_, gc_);
        XDestroyWindow(d_, window_);
        XFlush(d_);
    }

    // Runs until answered or interrupted; no when g_running is cleared first.
    ApprovalOutcome Run(const ApprovalInterrupt* interrupt) {
        pollfd watched[2] = {{ConnectionNumber(d_), POLLIN, 0},
                             {interrupt != nullptr ? interrupt->pollDescriptor() : -1, POLLIN, 0}};
        while (g_running.load() && !connection_.lost) {
            if (interrupt != nullptr && interrupt->fired()) {
                return ApprovalOutcome::kInterrupted;
            }
            while (!connection_.lost && XPending(d_) > 0) {
                XEvent event;
                XNextEvent(d_, &event);
                if (connection_.lost) {
                    break;
                }
                if (const auto answer = Handle(event)) {
                    return *answer ? ApprovalOutcome::kYes : ApprovalOutcome::kNo;
                }
            }
            RaiseIfDue();
            if (poll(watched, 2, PollTimeout()) < 0 && errno != EINTR) {
                return ApprovalOutcome::kNo;
            }
            if (watched[0].revents & (POLLHUP | POLLERR)) {
                return ApprovalOutcome::kNo;  // the display went away
            }
        }
        return ApprovalOutcome::kNo;
    }

    int width() const { return width_; }
    int height() const { return height_; }

  private:
    void LoadFont() {
        font_ = XLoadQueryFont(d_, kUnicodeFont);
        unicodeFont_ = font_ != nullptr;
        if (font_ == nullptr) {
            font_ = XLoadQueryFont(d_, kFallbackFont);
        }
    }

    int LineHeight() const { return font_ != nullptr ? font_->ascent + font_->descent + 3 : 16; }

    int TextWidth(const std::string& text) const {
        if (font_ == nullptr) {
            return 0;
        }
        const auto chars = ToFontText(text, unicodeFont_);
        return XTextWidth16(font_, chars.data(), static_cast<int>(chars.size()));
    }

    void SetProperties(const std::string& caption, int x, int y) {
        const std::string legacyCaption = ToLatin1(caption);
        XStoreName(d_, window_, legacyCaption.c_str());
        const auto atom = [&](const char* name) { return XInternAtom(d_, name, False); };
        XChangeProperty(d_, window_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(caption.data()),
                        static_cast<int>(caption.size()));
        // The pid and machine mark the dialog as the host's own window, which game detection
        // never picks.
        const long pid = getpid();
        XChangeProperty(d_, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        char hostname[256] = {};
        gethostname(hostname, sizeof(hostname) - 1);
        XChangeProperty(d_, window_, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(hostname),
                        static_cast<int>(strlen(hostname)));
        const Atom type = atom("_NET_WM_WINDOW_TYPE_DIALOG");
        XChangeProperty(d_, window_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&type), 1);
        // Kept on top: the window manager honours _NET_WM_STATE_ABOVE; without one the dialog
        // raises itself whenever something covers it.
        const Atom above = atom("_NET_WM_STATE_ABOVE");
        XChangeProperty(d_, window_, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&above), 1);
        deleteWindow_ = atom("WM_DELETE_WINDOW");
        XSetWMProtocols(d_, window_, &deleteWindow_, 1);
        XSizeHints size{};
        size.flags = PPosition | PMinSize | PMaxSize;
        size.x = x;
        size.y = y;
        size.min_width = size.max_width = width_;
        size.min_height = size.max_height = height_;
        XSetWMNormalHints(d_, window_, &size);
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(d_, window_, &hints);
        XClassHint classHint{};
        char name[] = "skylark-host";
        char klass[] = "SkylarkApproval";
        classHint.res_name = name;
        classHint.res_class = klass;
        XSetClassHint(d_, window_, &classHint);
    }

    // Brings the dialog to the front and gives it the keyboard (what a user expects of a
    // question that pops up), through the window manager when there is one.
    void TakeFocus() {
        XEvent activate{};
        activate.xclient.type = ClientMessage;
        activate.xclient.window = window_;
        activate.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
        activate.xclient.format = 32;
        activate.xclient.data.l[0] = 1;  // from an application
        XSendEvent(d_, DefaultRootWindow(d_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &activate);
        XSetInputFocus(d_, window_, RevertToPointerRoot, CurrentTime);
    }

    // A covered dialog comes back on top, at once the first time and then at most once per
    // kMinRaiseInterval: covered again sooner, it waits for its turn.
    void RaiseIfDue() {
        if (!raisePending_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (raisedOnce_ && now - lastRaise_ < kMinRaiseInterval) {
            return;
        }
        raisedOnce_ = true;
        lastRaise_ = now;
        raisePending_ = false;
        XRaiseWindow(d_, window_);
        XFlush(d_);
    }

    // How long the wait may sleep: shorter when a raise falls due before the next look at
    // g_running.
    int PollTimeout() const {
        if (!raisePending_) {
            return kPollMilliseconds;
        }
        const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastRaise_ + kMinRaiseInterval - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(due.count() + 1, 0, kPollMilliseconds));
    }

    std::optional<bool> Handle(const XEvent& event) {
        switch (event.type) {
            case Expose:
                if (event.xexpose.count == 0) {
                    Draw();
                }
                break;
            case VisibilityNotify:
                // The first one means the dialog is viewable: only then may it take the focus.
                if (!focused_) {
                    focused_ = true;
                    TakeFocus();
                }
                raisePending_ = event.xvisibility.state != VisibilityUnobscured;
                RaiseIfDue();
                break;
            case KeyPress:
                return HandleKey(const_cast<XKeyEvent*>(&event.xkey));
            case ButtonPress:
                pressed_ = ButtonAt(event.xbutton.x, event.xbutton.y);
                break;
            case ButtonRelease: {
                const int released = ButtonAt(event.xbutton.x, event.xbutton.y);
                if (released != kNone && released == pressed_) {
                    return released == kYes;
                }
                pressed_ = kNone;
                break;
            }
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_) {
                    return false;
                }
                break;
            default:
                break;
        }
        return std::nullopt;
    }

    std::optional<bool> HandleKey(XKeyEvent* key) {
        const KeySym sym = XLookupKeysym(key, 0);
        switch (sym) {
            case XK_Tab:
            case XK_ISO_Left_Tab:
            case XK_Left:
            case XK_Right:
                focus_ = focus_ == kYes ? kNo : kYes;
                Draw();
                return std::nullopt;
            case XK_Return:
            case XK_KP_Enter:
            case XK_space:
                return focus_ == kYes;
            case XK_s:
            case XK_y:
                return true;
            case XK_n:
            case XK_Escape:
                return false;
            default:
                return std::nullopt;
        }
    }

    static constexpr int kNone = 0;
    static constexpr int kYes = 1;
    static constexpr int kNo = 2;

    int ButtonAt(int x, int y) const {
        const auto inside = [&](const X11ApprovalDialog::Rect& r) {
            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
        };
        if (inside(X11ApprovalDialog::YesButton(width_, height_))) {
            return kYes;
        }
        if (inside(X11ApprovalDialog::NoButton(width_, height_))) {
            return kNo;
        }
        return kNone;
    }

    void DrawText(const std::string& text, int x, int baseline) {
        if (font_ == nullptr) {
            return;
        }
        const auto chars = ToFontText(text, unicodeFont_);
        XDrawString16(d_, window_, gc_, x, baseline, chars.data(), static_cast<int>(chars.size()));
    }

    void DrawButton(const X11ApprovalDialog::Rect& r, const std::string& label, bool focused) {
        XSetForeground(d_, gc_, kButtonFace);
        XFillRectangle(d_, window_, gc_, r.x, r.y, r.width, r.height);
        XSetForeground(d_, gc_, focused ? kFocusRing : kForeground);
        XSetLineAttributes(d_, gc_, focused ? 2 : 1, LineSolid, CapButt, JoinMiter);
        XDrawRectangle(d_, window_, gc_, r.x, r.y, r.width - 1, r.height - 1);
        XSetForeground(d_, gc_, kForeground);
        const int ascent = font_ != nullptr ? font_->ascent : 0;
        const int descent = font_ != nullptr ? font_->descent : 0;
        DrawText(label, r.x + (r.width - TextWidth(label)) / 2,
                 r.y + (r.height + ascent - descent) / 2);
    }

    void Draw() {
        XClearWindow(d_, window_);
        XSetForeground(d_, gc_, kForeground);
        const int ascent = font_ != nullptr ? font_->ascent : 0;
        for (size_t i = 0; i < lines_.size(); ++i) {
            DrawText(lines_[i], kMargin, kMargin + ascent + static_cast<int>(i) * LineHeight());
        }
        DrawButton(X11ApprovalDialog::YesButton(width_, height_), "Sí", focus_ == kYes);
        DrawButton(X11ApprovalDialog::NoButton(width_, height_), "No", focus_ == kNo);
        XFlush(d_);
    }

    Connection& connection_;
    Display* d_;
    std::vector<std::string> lines_;
    Window window_ = 0;
    GC gc_ = nullptr;
    XFontStruct* font_ = nullptr;
    bool unicodeFont_ = false;
    Atom deleteWindow_ = 0;
    int width_ = 0;
    int height_ = 0;
    int focus_ = kNo;  // No is the default answer
    int pressed_ = kNone;
    bool focused_ = false;
    bool raisedOnce_ = false;
    bool raisePending_ = false;  // covered, and not raised yet
    std::chrono::steady_clock::time_point lastRaise_;
};

}  // namespace

X11ApprovalDialog::X11ApprovalDialog(std::string displayName)
    : displayName_(std::move(displayName)) {}

X11ApprovalDialog::Rect X11ApprovalDialog::YesButton(int width, int height) {
    return {width - 2 * (kButtonWidth + kMargin), height - kButtonHeight - kMargin, kButtonWidth,
            kButtonHeight};
}

X11ApprovalDialog::Rect X11ApprovalDialog::NoButton(int width, int height) {
    return {width - (kButtonWidth + kMargin), height - kButtonHeight - kMargin, kButtonWidth,
            kButtonHeight};
}

ApprovalOutcome X11ApprovalDialog::Ask(const std::string& caption, const std::string& text,
                                       const ApprovalInterrupt* interrupt) {
    static std::once_flag once;
    std::call_once(once, [] { XSetIOErrorHandler(ReturnFromLostServer); });
    Connection connection;
    connection.display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (connection.display == nullptr) {
        return ApprovalOutcome::kUnavailable;
    }
    XSetIOErrorExitHandler(connection.display, MarkConnectionLost, &connection);
    Dialog dialog(connection, caption, text);
    return dialog.Run(interrupt);  // a display that goes away answers no
}

ApprovalOutcome X11ApprovalDialog::Present(const std::string& device, const std::string& ip,
                                           const ApprovalInterrupt& interrupt) {
    return Ask(kApprovalCaption, ApprovalText(device, ip), &interrupt);
}

}  // namespace sk
