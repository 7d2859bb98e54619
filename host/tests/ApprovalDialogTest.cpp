// The approval dialog on a private X server, answered with synthetic key presses and clicks.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/ApprovalPrompt.h"
#include "app/x11/X11ApprovalDialog.h"
#include "support/ChildProcess.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

std::vector<long> LongsProperty(Display* d, Window w, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        const long* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + count);
        XFree(data);
    }
    return values;
}

std::string TitleOf(Display* d, Window w) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// Top-level windows titled `title`, bottom to top (XQueryTree's stacking order).
std::vector<Window> WindowsTitled(Display* d, const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> found;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
                TitleOf(d, children[i]) == title) {
                found.push_back(children[i]);
            }
        }
        XFree(children);
    }
    return found;
}

class ApprovalDialogTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        display_.reset(XOpenDisplay(xvfb_.display().c_str()));
        ASSERT_TRUE(display_);
    }
    Display* d() { return display_.get(); }

    std::future<std::optional<bool>> Ask(const std::string& device) {
        return std::async(std::launch::async, [this, device] {
            return sk::X11ApprovalDialog(xvfb_.display())
                .Ask(sk::kApprovalCaption, sk::ApprovalText(device, "10.0.0.7"));
        });
    }

    // Waits until `count` dialogs are up (and have had a moment to take the focus).
    std::vector<Window> WaitForDialogs(size_t count) {
        std::vector<Window> dialogs;
        sk::test::WaitUntil(
            [&] { return (dialogs = WindowsTitled(d(), sk::kApprovalCaption)).size() >= count; },
            5s);
        std::this_thread::sleep_for(150ms);
        return dialogs;
    }

    void PressKey(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d(), sym);
        XTestFakeKeyEvent(d(), code, True, CurrentTime);
        XTestFakeKeyEvent(d(), code, False, CurrentTime);
        XFlush(d());
    }

    void Click(Window w, bool yes) {
        XWindowAttributes a{};
        XGetWindowAttributes(d(), w, &a);
        const auto r = yes ? sk::X11ApprovalDialog::YesButton(a.width, a.height)
                           : sk::X11ApprovalDialog::NoButton(a.width, a.height);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d(), w, DefaultRootWindow(d()), r.x + r.width / 2, r.y + r.height / 2,
                              &x, &y, &child);
        XTestFakeMotionEvent(d(), DefaultScreen(d()), x, y, CurrentTime);
        XTestFakeButtonEvent(d(), 1, True, CurrentTime);
        XTestFakeButtonEvent(d(), 1, False, CurrentTime);
        XFlush(d());
    }

    sk::test::XvfbServer xvfb_;
    std::unique_ptr<Display, DisplayCloser> display_;
};

TEST_F(ApprovalDialogTest, ShowsTheQuestionAsADialogOfThisProcessKeptOnTop) {
    auto answer = Ask("Pixel 7");
    const auto dialogs = WaitForDialogs(1);
    ASSERT_EQ(dialogs.size(), 1u);
    const Window w = dialogs[0];
    EXPECT_EQ(LongsProperty(d(), w, "_NET_WM_PID", XA_CARDINAL), std::vector<long>{getpid()});
    EXPECT_EQ(LongsProperty(d(), w, "_NET_WM_WINDOW_TYPE", XA_ATOM),
              std::vector<long>{long(XInternAtom(d(), "_NET_WM_WINDOW_TYPE_DIALOG", False))});
    EXPECT_EQ(LongsProperty(d(), w, "_NET_WM_STATE", XA_ATOM),
              std::vector<long>{long(XInternAtom(d(), "_NET_WM_STATE_ABOVE", False))});

    // Another window mapped over it: the dialog comes back on top.
    XSetWindowAttributes attributes{};
    const Window cover = XCreateWindow(d(), DefaultRootWindow(d()), 0, 0, 1920, 1080, 0,
                                       CopyFromParent, InputOutput, CopyFromParent, 0, &attributes);
    XMapRaised(d(), cover);
    XFlush(d());
    const bool onTop = sk::test::WaitUntil(
        [&] {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            XQueryTree(d(), DefaultRootWindow(d()), &root, &parent, &children, &count);
            const bool top = count > 0 && children[count - 1] == w;
            XFree(children);
            return top;
        },
        3s);
    EXPECT_TRUE(onTop);
    XDestroyWindow(d(), cover);
    XFlush(d());
    PressKey(XK_n);
    EXPECT_EQ(answer.get(), std::optional<bool>(false));
}

TEST_F(ApprovalDialogTest, AnswersFollowKeysAndButtonsWithNoAsDefault) {
    struct Case {
        const char* what;
        std::function<void(ApprovalDialogTest&, Window)> act;
        bool approved;
    };
    const Case cases[] = {
        {"Return on the default", [](auto& t, Window) { t.PressKey(XK_Return); }, false},
        {"Tab then Return",
         [](auto& t, Window) {
             t.PressKey(XK_Tab);
             t.PressKey(XK_Return);
         },
         true},
        {"S key", [](auto& t, Window) { t.PressKey(XK_s); }, true},
        {"Escape", [](auto& t, Window) { t.PressKey(XK_Escape); }, false},
        {"click Sí", [](auto& t, Window w) { t.Click(w, true); }, true},
        {"click No", [](auto& t, Window w) { t.Click(w, false); }, false},
        {"window closed",
         [](auto& t, Window w) {
             XEvent close{};
             close.xclient.type = ClientMessage;
             close.xclient.window = w;
             close.xclient.message_type = XInternAtom(t.d(), "WM_PROTOCOLS", False);
             close.xclient.format = 32;
             close.xclient.data.l[0] = long(XInternAtom(t.d(), "WM_DELETE_WINDOW", False));
             XSendEvent(t.d(), w, False, NoEventMask, &close);
             XFlush(t.d());
         },
         false},
    };
    for (const Case& c : cases) {
        auto answer = Ask("Player");
        const auto dialogs = WaitForDialogs(1);
        ASSERT_EQ(dialogs.size(), 1u) << c.what;
        c.act(*this, dialogs[0]);
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.what;
        EXPECT_EQ(answer.get(), std::optional<bool>(c.approved)) << c.what;
        sk::test::WaitUntil([&] { return WindowsTitled(d(), sk::kApprovalCaption).empty(); }, 2s);
    }
}

TEST_F(ApprovalDialogTest, TwoPlayersGetTwoDialogsAnsweredIndependently) {
    auto first = Ask("Player One");
    const Window firstWindow = WaitForDialogs(1).at(0);
    auto second = Ask("Player Two");
    const auto both = WaitForDialogs(2);
    ASSERT_EQ(both.size(), 2u);
    const Window secondWindow = both[0] == firstWindow ? both[1] : both[0];

    Click(firstWindow, true);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), std::optional<bool>(true));
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // still asking
    Click(secondWindow, false);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), std::optional<bool>(false));
}

TEST(ApprovalDialogLostDisplayTest, DisplayGoingAwayAnswersNoAndTheProcessLivesOn) {
    auto xvfb = std::make_unique<sk::test::XvfbServer>();
    ASSERT_TRUE(xvfb->ok()) << xvfb->error();
    const std::string name = xvfb->display();
    auto answer = std::async(std::launch::async, [name] {
        return sk::X11ApprovalDialog(name).Ask(sk::kApprovalCaption, "x");
    });
    {
        std::unique_ptr<Display, DisplayCloser> watcher(XOpenDisplay(name.c_str()));
        ASSERT_TRUE(watcher);
        ASSERT_TRUE(sk::test::WaitUntil(
            [&] { return !WindowsTitled(watcher.get(), sk::kApprovalCaption).empty(); }, 5s));
    }  // closed before the server goes: this connection has no exit handler of its own
    xvfb.reset();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::optional<bool>(false));
}

TEST(ApprovalDialogNoDisplayTest, UnreachableDisplayIsReportedNotAnswered) {
    EXPECT_EQ(sk::X11ApprovalDialog(":nonexistent").Ask(sk::kApprovalCaption, "x"), std::nullopt);
}

}  // namespace
