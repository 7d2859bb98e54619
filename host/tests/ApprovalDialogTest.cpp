// The approval dialog on a private X server, answered with synthetic key presses and clicks, and
// the approval queue showing it: one dialog at a time, taken away when its player leaves.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/ApprovalPrompt.h"
#include "app/x11/X11ApprovalDialog.h"
#include "support/ChildProcess.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using sk::ApprovalOutcome;

// Deleter that lets unique_ptr close an X connection.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Reads up to 64 items of a format-32 property. Xlib hands back format-32 data as an array of long
// even where long is 64 bits, which is why the data is read as long. The result is empty when the
// request fails or returns no data.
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

// Reads _NET_WM_NAME as UTF8_STRING, asking for at most 256 32-bit units. For 8-bit data count is
// a number of bytes, so the title is built from exactly those bytes.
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
    // XQueryTree returns 0 on failure, and the children array it allocates must be freed with
    // XFree. Only viewable windows are counted, so unmapped or withdrawn leftovers do not count as
    // dialogs.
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

// Every top-level window, viewable or not.
size_t TopLevelWindows(Display* d) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A failed query counts as zero windows. The ids themselves are not needed, only how many
    // there are.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) {
        return 0;
    }
    XFree(children);
    return count;
}

// Counts the entries of a directory. Under /proc/self, each task or descriptor is one entry.
size_t EntriesIn(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

size_t ThreadCount() {
    return EntriesIn("/proc/self/task");
}

size_t OpenDescriptors() {
    return EntriesIn("/proc/self/fd");
}

// User plus system CPU time that a process has used, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start after its closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // The stream starts at field 3, the state, because the pid and the command name have already
    // been skipped. Fields 14 and 15 are user and system time in clock ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            user = std::stoull(field);
        } else if (i == 15) {
            system = std::stoull(field);
        }
    }
    // Ticks are converted to seconds. For example, 150 ticks at 100 ticks per second gives 1.5 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Answers that reached the prompt's callbacks.
class Answers {
  public:
    // Returns a callback that stores the answer under id. The prompt may call it from its own
    // thread, hence the mutex. The callback captures this, so each test creates its Answers before
    // the prompt, and the prompt is destroyed first.
    sk::ApprovalPrompt::AnswerCallback For(const std::string& id) {
        return [this, id](bool approved) {
            std::lock_guard<std::mutex> lock(mutex_);
            answers_[id] = approved;
        };
    }
    std::optional<bool> Get(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = answers_.find(id);
        return it == answers_.end() ? std::nullopt : std::optional<bool>(it->second);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_.size();
    }

  private:
    std::map<std::string, bool> answers_;
    std::mutex mutex_;
};

// Windows come and go while the test looks at them: a window gone between listing it and asking
// about it is not an error of the test.
int IgnoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

class ApprovalDialogTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The handler is set before the display is opened so that errors on every connection of
        // the test are covered.
        XSetErrorHandler(IgnoreXErrors);
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        display_.reset(XOpenDisplay(xvfb_.display().c_str()));
        ASSERT_TRUE(display_);
    }
    Display* d() { return display_.get(); }

    // X11ApprovalDialog::Ask blocks until it has an answer, so it runs on its own thread with a
    // fresh dialog, and the future yields the outcome.
    std::future<ApprovalOutcome> Ask(const std::string& device) {
        return std::async(std::launch::async, [this, device] {
            return sk::X11ApprovalDialog(xvfb_.display())
                .Ask(sk::kApprovalCaption, sk::ApprovalText(device, "10.0.0.7"));
        });
    }

    // The queue owns a single dialog and shows one question at a time.
    std::unique_ptr<sk::ApprovalPrompt> MakePrompt() {
        return std::make_unique<sk::ApprovalPrompt>(
            std::make_unique<sk::X11ApprovalDialog>(xvfb_.display()));
    }

    std::vector<Window> Dialogs() { return WindowsTitled(d(), sk::kApprovalCaption); }

    // Waits until exactly one dialog is up and has the keyboard focus; 0 when that does not
    // happen in time.
    Window WaitForFocusedDialog() {
        Window found = 0;
        sk::test::WaitUntil(
            [&] {
                const auto dialogs = Dialogs();
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(d(), &focus, &revert);
                // Two dialogs at once, or focus held by another window, keep the wait going; when
                // time runs out the result is 0.
                found = dialogs.size() == 1 && focus == dialogs[0] ? dialogs[0] : 0;
                return found != 0;
            },
            5s);
        return found;
    }

    // Asks to be told when `w` is destroyed (X may give its id to the next dialog, so looking
    // for the id is not enough); call before the action that should destroy it.
    void WatchForDestruction(Window w) {
        // XSync makes sure the server has the event selection before the destroying action
        // happens. Otherwise the DestroyNotify could be sent before anyone is listening for it.
        XSelectInput(d(), w, StructureNotifyMask);
        XSync(d(), False);
    }
    bool WaitForDestruction(Window w) {
        bool destroyed = false;
        sk::test::WaitUntil(
            [&] {
                // Drains every pending event. Events other than this window's DestroyNotify are
                // dropped.
                while (!destroyed && XPending(d()) > 0) {
                    XEvent event;
                    XNextEvent(d(), &event);
                    destroyed = event.type == DestroyNotify && event.xdestroywindow.window == w;
                }
                return destroyed;
            },
            5s);
        return destroyed;
    }

    void PressKey(KeySym sym) {
        // Sends a press followed by a release, so the key does not stay held down for later cases.
        const KeyCode code = XKeysymToKeycode(d(), sym);
        XTestFakeKeyEvent(d(), code, True, CurrentTime);
        XTestFakeKeyEvent(d(), code, False, CurrentTime);
        XFlush(d());
    }

    // Clicks the middle of the Yes or No rectangle that the dialog itself reports for its current
    // size. XTest motion is given in screen coordinates, so the point is first translated to the
    // root window.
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
    const Window w = WaitForFocusedDialog();
    ASSERT_NE(w, 0u);
    EXPECT_EQ(LongsProperty(d(), w, "_NET_WM_PID", XA_CARDINAL), std::vector<long>{getpid()});
    EXPECT_EQ(LongsProperty(d(), w, "_NET_WM_WINDOW_TYPE", XA_ATOM),
              std::vector<long>{long(XInternAtom(d(), "_NET_WM_WINDOW_TYPE_DIALOG", False))});
    EXPECT_EQ(LongsProperty(d(), w, "_NET_WM_STATE", XA_ATOM),
              std::vector<long>{long(XInternAtom(d(), "_NET_WM_STATE_ABOVE", False))});

    // Another window mapped over it: the dialog comes back on top.
    XSetWindowAttributes attributes{};
    // A 1920x1080 window mapped raised covers the dialog.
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
            // XQueryTree lists children from bottom to top, so the last child is the topmost
            // window.
            const bool top = count > 0 && children[count - 1] == w;
            XFree(children);
            return top;
        },
        3s);
    EXPECT_TRUE(onTop);
    XDestroyWindow(d(), cover);
    XFlush(d());
    // Answering n closes the dialog so that Ask returns and the future can be read.
    PressKey(XK_n);
    EXPECT_EQ(answer.get(), ApprovalOutcome::kNo);
}

// Each case opens a fresh dialog and waits until it has focus. After the answer it waits for the
// dialog to disappear, so the next case again finds exactly one dialog.
TEST_F(ApprovalDialogTest, AnswersFollowKeysAndButtonsWithNoAsDefault) {
    struct Case {
        const char* what;
        std::function<void(ApprovalDialogTest&, Window)> act;
        ApprovalOutcome outcome;
    };
    const Case cases[] = {
        {"Return on the default", [](auto& t, Window) { t.PressKey(XK_Return); },
         ApprovalOutcome::kNo},
        {"Tab then Return",
         [](auto& t, Window) {
             t.PressKey(XK_Tab);
             t.PressKey(XK_Return);
         },
         ApprovalOutcome::kYes},
        {"S key", [](auto& t, Window) { t.PressKey(XK_s); }, ApprovalOutcome::kYes},
        {"Escape", [](auto& t, Window) { t.PressKey(XK_Escape); }, ApprovalOutcome::kNo},
        {"click Sí", [](auto& t, Window w) { t.Click(w, true); }, ApprovalOutcome::kYes},
        {"click No", [](auto& t, Window w) { t.Click(w, false); }, ApprovalOutcome::kNo},
        {"window closed",
         [](auto& t, Window w) {
             // Sends the WM_PROTOCOLS message with WM_DELETE_WINDOW, as a window manager does when
             // the close button is pressed. The dialog must treat it as No.
             XEvent close{};
             close.xclient.type = ClientMessage;
             close.xclient.window = w;
             close.xclient.message_type = XInternAtom(t.d(), "WM_PROTOCOLS", False);
             close.xclient.format = 32;
             close.xclient.data.l[0] = long(XInternAtom(t.d(), "WM_DELETE_WINDOW", False));
             XSendEvent(t.d(), w, False, NoEventMask, &close);
             XFlush(t.d());
         },
         ApprovalOutcome::kNo},
    };
    for (const Case& c : cases) {
        auto answer = Ask("Player");
        const Window w = WaitForFocusedDialog();
        ASSERT_NE(w, 0u) << c.what;
        c.act(*this, w);
        // The bounded wait turns a dialog that never answers into a failed case rather than a
        // get() that blocks forever.
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.what;
        EXPECT_EQ(answer.get(), c.outcome) << c.what;
        ASSERT_TRUE(sk::test::WaitUntil([&] { return Dialogs().empty(); }, 5s)) << c.what;
    }
}

TEST_F(ApprovalDialogTest, WaitingPlayersSeeOneDialogAtATimeAndAnswersFromElsewhereCloseIt) {
    Answers answers;
    auto prompt = MakePrompt();
    // Three players are queued before any dialog has appeared, yet only one dialog may be shown.
    ASSERT_TRUE(prompt->Ask("one", "Player One", "10.0.0.1", answers.For("one")));
    ASSERT_TRUE(prompt->Ask("two", "Player Two", "10.0.0.2", answers.For("two")));
    ASSERT_TRUE(prompt->Ask("three", "Player Three", "10.0.0.3", answers.For("three")));
    const Window first = WaitForFocusedDialog();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(Dialogs().size(), 1u);

    // Answered on another prompt (the host page, say): the dialog goes at once, the next comes.
    WatchForDestruction(first);
    // Answer returns true for a pending id. The callback has already run when Answer returns,
    // because the answer is read right away without waiting.
    EXPECT_TRUE(prompt->Answer("one", true));
    EXPECT_EQ(answers.Get("one"), std::optional<bool>(true));
    ASSERT_TRUE(WaitForDestruction(first));
    const Window second = WaitForFocusedDialog();
    ASSERT_NE(second, 0u);
    WatchForDestruction(second);
    PressKey(XK_n);
    ASSERT_TRUE(sk::test::WaitUntil([&] { return answers.Get("two").has_value(); }, 5s));
    EXPECT_EQ(answers.Get("two"), std::optional<bool>(false));
    ASSERT_TRUE(WaitForDestruction(second));

    const Window third = WaitForFocusedDialog();
    ASSERT_NE(third, 0u);
    // Withdraw closes the shown dialog without running that player's callback.
    EXPECT_TRUE(prompt->Withdraw("three"));  // that player left
    ASSERT_TRUE(sk::test::WaitUntil([&] { return Dialogs().empty(); }, 5s));
    EXPECT_EQ(answers.Get("three"), std::nullopt);
    // Answering an id that has already been answered returns false and leaves the stored answer
    // unchanged.
    EXPECT_FALSE(prompt->Answer("one", false));  // the first answer stands
    EXPECT_EQ(answers.Get("one"), std::optional<bool>(true));
}

TEST_F(ApprovalDialogTest, PlayersWhoJoinAndLeaveLeaveNoThreadsWindowsOrConnectionsBehind) {
    Answers answers;
    auto prompt = MakePrompt();
    // The baselines are taken after MakePrompt, so the prompt's own worker and connection are part
    // of them.
    const size_t threads = ThreadCount();
    const size_t descriptors = OpenDescriptors();
    const size_t windows = TopLevelWindows(d());
    size_t mostThreads = threads;
    constexpr int kPlayers = 150;
    for (int i = 0; i < kPlayers; ++i) {
        const std::string id = "player-" + std::to_string(i);
        ASSERT_TRUE(prompt->Ask(id, "Player " + std::to_string(i), "10.0.0.7", answers.For(id)));
        if (i % 2 == 0) {  // half of them leave once their dialog is up, the others before
            ASSERT_TRUE(sk::test::WaitUntil([&] { return !Dialogs().empty(); }, 5s)) << i;
        }
        ASSERT_TRUE(prompt->Withdraw(id)) << i;
        // Thread count is sampled after every withdrawal. A thread started per player would raise
        // the maximum even if it ended later.
        mostThreads = std::max(mostThreads, ThreadCount());
    }
    EXPECT_EQ(mostThreads, threads);  // the prompt's one worker, whatever the number of players
    // Windows and descriptors are waited for rather than checked at once, because the worker may
    // still be closing them.
    EXPECT_TRUE(sk::test::WaitUntil([&] { return TopLevelWindows(d()) == windows; }, 5s))
        << TopLevelWindows(d()) << " top-level windows, " << windows << " before";
    EXPECT_TRUE(sk::test::WaitUntil([&] { return OpenDescriptors() == descriptors; }, 5s))
        << OpenDescriptors() << " descriptors open, " << descriptors << " before";
    // Withdrawn players never receive an answer, and no request is left open.
    EXPECT_EQ(answers.count(), 0u);
    EXPECT_EQ(prompt->open(), 0u);
}

TEST_F(ApprovalDialogTest, FourWaitingPlayersDoNotKeepTheXServerBusy) {
    Answers answers;
    auto prompt = MakePrompt();
    for (const char* id : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(prompt->Ask(id, id, "10.0.0.1", answers.For(id)));
    }
    const Window dialog = WaitForFocusedDialog();
    ASSERT_NE(dialog, 0u);

    // A window of another program that also insists on the top: it raises itself whenever it is
    // covered. A dialog that did the same without restraint would turn the two into a loop.
    std::unique_ptr<Display, DisplayCloser> other(XOpenDisplay(xvfb_.display().c_str()));
    ASSERT_TRUE(other);
    XSetWindowAttributes attributes{};
    // VisibilityChangeMask tells the fighter each time it becomes obscured.
    attributes.event_mask = VisibilityChangeMask;
    const Window fighter =
        XCreateWindow(other.get(), DefaultRootWindow(other.get()), 0, 0, 1920, 1080, 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attributes);
    XMapRaised(other.get(), fighter);
    XFlush(other.get());

    // Measured over a few seconds while the fighter answers every cover-up at once.
    constexpr auto kMeasured = 3s;
    // CPU time is measured on the Xvfb process, since a raise loop would load the server.
    const double before = CpuSeconds(xvfb_.pid());
    int fighterRaises = 0;
    const auto end = std::chrono::steady_clock::now() + kMeasured;
    while (std::chrono::steady_clock::now() < end) {
        while (XPending(other.get()) > 0) {
            XEvent event;
            XNextEvent(other.get(), &event);
            // Any state other than unobscured, partly or fully covered, makes the fighter raise
            // itself at once.
            if (event.type == VisibilityNotify && event.xvisibility.state != VisibilityUnobscured) {
                XRaiseWindow(other.get(), fighter);
                XFlush(other.get());
                ++fighterRaises;
            }
        }
        // Sleeps up to 50 ms until the connection has something to read. This keeps the test from
        // spinning itself, while the deadline is still checked regularly.
        pollfd connection{ConnectionNumber(other.get()), POLLIN, 0};
        poll(&connection, 1, 50);
    }
    const double used = CpuSeconds(xvfb_.pid()) - before;
    std::cout << "X server CPU over 3 s with four players waiting and a window fighting for the "
                 "top: "
              << used << " s; the fighter raised itself " << fighterRaises << " times\n";
    // Idle, the server uses next to nothing; a raise loop kept it busy for most of the time.
    EXPECT_LT(used, 0.3) << "X server CPU over 3 s: " << used << " s; fighter raised "
                         << fighterRaises << " times";
    // Fewer than 20 raises in 3 s means the dialog does not take the top back each time it is
    // covered.
    EXPECT_LT(fighterRaises, 20);
    EXPECT_EQ(Dialogs().size(), 1u);  // one dialog for the four of them
    XDestroyWindow(other.get(), fighter);
    XFlush(other.get());

    // The queue still works: each answer brings up the next player.
    Window shown = dialog;
    for (const char* id : {"a", "b", "c", "d"}) {
        if (shown == 0) {
            shown = WaitForFocusedDialog();
        }
        ASSERT_NE(shown, 0u) << id;
        WatchForDestruction(shown);
        // s answers yes, which must bring up the next player.
        PressKey(XK_s);
        ASSERT_TRUE(sk::test::WaitUntil([&] { return answers.Get(id).has_value(); }, 5s)) << id;
        EXPECT_EQ(answers.Get(id), std::optional<bool>(true)) << id;
        ASSERT_TRUE(WaitForDestruction(shown)) << id;
        shown = 0;
    }
}

TEST(ApprovalDialogLostDisplayTest, DisplayGoingAwayAnswersNoAndTheProcessLivesOn) {
    auto xvfb = std::make_unique<sk::test::XvfbServer>();
    ASSERT_TRUE(xvfb->ok()) << xvfb->error();
    const std::string name = xvfb->display();
    // The display name is copied into the lambda, because xvfb is destroyed while the dialog is
    // still waiting.
    auto answer = std::async(std::launch::async, [name] {
        return sk::X11ApprovalDialog(name).Ask(sk::kApprovalCaption, "x");
    });
    {
        std::unique_ptr<Display, DisplayCloser> watcher(XOpenDisplay(name.c_str()));
        ASSERT_TRUE(watcher);
        ASSERT_TRUE(sk::test::WaitUntil(
            [&] { return !WindowsTitled(watcher.get(), sk::kApprovalCaption).empty(); }, 5s));
    }  // closed before the server goes: this connection has no exit handler of its own
    // The server goes away while the dialog is on screen. Ask must then return No, and the test
    // process must keep running rather than be ended by Xlib's I/O error handling.
    xvfb.reset();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), ApprovalOutcome::kNo);
}

// Called directly, a dialog that cannot open its display reports kUnavailable.
TEST(ApprovalDialogNoDisplayTest, UnreachableDisplayIsReportedAndThePlayerRefused) {
    EXPECT_EQ(sk::X11ApprovalDialog(":nonexistent").Ask(sk::kApprovalCaption, "x"),
              ApprovalOutcome::kUnavailable);
    // Through the queue: nobody can be asked, so the answer is no.
    std::promise<bool> answer;
    sk::ApprovalPrompt prompt(std::make_unique<sk::X11ApprovalDialog>(":nonexistent"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(prompt.Ask("p", "Phone", "10.0.0.1", [&](bool a) { answer.set_value(a); }));
    auto delivered = answer.get_future();
    ASSERT_EQ(delivered.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(delivered.get());
    // The refusal is written to stderr with the device name in it.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("acceso denegado a Phone"),
              std::string::npos);
}

}  // namespace
