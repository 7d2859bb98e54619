// Capture target selection against a scripted desktop and a fake clock.
#include <gtest/gtest.h>

#include <map>

#include "ServeFakes.h"
#include "app/CaptureTargetSelection.h"
#include "app/ServeLoop.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Counts occurrences of part in text, overlapping ones included, since each search resumes one
// byte past the last match; an empty part counts text.size() + 1.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A desktop of windows (title -> pid), a capture, an audio path and a clock, all recording.
struct FakeDesktop {
    // Each port call is recorded as a short string in call order, so tests compare whole call
    // sequences.
    sk::test::Recorder recorder;
    // A std::map, so titles come out sorted: this fixes the order listWindows reports and which
    // title findProcessId matches first.
    std::map<std::string, uint32_t> windows;
    std::string game;             // what detection finds
    // Left at -1 the window never appears.
    int appearsAfterSleeps = -1;  // the target window shows up after this many sleeps
    // Left at -1 the session never stops.
    int stopAfterSleeps = -1;     // Ctrl+C after this many sleeps
    // The fake clock: each call of the sleep port adds one, standing for 500 ms.
    int sleeps = 0;
    // Copied into the ports when Ports() is called, so it must be set before the selection is
    // built.
    bool audioReady = true;

    // Every lambda captures this, so the desktop must outlive the selection using it, and later
    // edits to windows or game are seen on the next port call.
    sk::CaptureTargetSelection::Ports Ports() {
        sk::CaptureTargetSelection::Ports p;
        p.targetWindowExists = [this] {
            // With appearsAfterSleeps = 4, this is false through the first four checks and true
            // once the fourth sleep has happened.
            return appearsAfterSleeps >= 0 && sleeps >= appearsAfterSleeps;
        };
        p.setTarget = [this](const std::string& t) { recorder.Add("target \"" + t + "\""); };
        p.stopCapture = [this] { recorder.Add("stop-capture"); };
        p.startCapture = [this] {
            recorder.Add("start-capture");
            return true;
        };
        p.resetVideo = [this] { recorder.Add("reset-video"); };
        p.requestKeyframe = [this] { recorder.Add("keyframe"); };
        p.detectGame = [this] { return game; };
        p.findProcessId = [this](const std::string& t) {
            for (const auto& [title, pid] : windows) {
                // Substring match on the sorted titles; an empty request never matches, and 0
                // stands for no process.
                if (!t.empty() && title.find(t) != std::string::npos)
                    return pid;
            }
            return uint32_t{0};
        };
        p.listWindows = [this] {
            std::vector<std::string> titles;
            for (const auto& w : windows)
                titles.push_back(w.first);
            return titles;
        };
        p.stopAudio = [this] { recorder.Add("stop-audio"); };
        p.resetAudioEncoder = [this] { recorder.Add("reset-opus"); };
        p.startAudio = [this](uint32_t pid) {
            recorder.Add("start-audio " + std::to_string(pid));
            return true;
        };
        p.audioReady = audioReady;
        p.sendWindows = [this](const std::vector<std::string>& list, const std::string& current) {
            std::string all;
            for (const auto& t : list)
                all += t + ";";
            // Titles are joined each followed by ';', e.g. "windows Game A; current \"Game A\"".
            recorder.Add("windows " + all + " current \"" + current + "\"");
        };
        p.sleep = [this](std::chrono::milliseconds ms) {
            // Every wait is expected to be exactly 500 ms, which is what turns sleep counts into
            // seconds.
            EXPECT_EQ(ms.count(), 500);
            ++sleeps;
        };
        // With stopAfterSleeps = 3, running turns false right after the third sleep.
        p.running = [this] { return stopAfterSleeps < 0 || sleeps < stopAfterSleeps; };
        return p;
    }
};

// With a title whose window never appears, Settle is expected to sleep 60 times (30 s at 500 ms
// each), log the waiting line once and the reminder six times, warn once on stderr, then turn
// auto-detection on and take the detected game, with only a target change recorded and no capture
// restart.
TEST(CaptureTargetTest, WindowThatNeverAppearsTurnsAutoDetectionOnAfter30Seconds) {
    FakeDesktop desktop;
    desktop.game = "Big Game";
    sk::CaptureTargetSelection target(desktop.Ports(), "Missing", false);
    // Info lines go to stdout and the warning to stderr, so both streams are captured.
    CaptureStdout();
    CaptureStderr();
    EXPECT_TRUE(target.Settle());
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(desktop.sleeps, 60);
    EXPECT_EQ(
        Count(out, "][INFO ] Esperando la ventana que contenga: \"Missing\"  (abre el juego)\n"),
        1u);
    EXPECT_EQ(
        Count(out, "][INFO ] ...sigo esperando \"Missing\" — abre el juego (o cambia en /host)\n"),
        6u);
    EXPECT_EQ(Count(err, "][WARN ] Ventana no encontrada; paso a auto-detección de juego\n"), 1u);
    EXPECT_TRUE(target.autoDetect());
    EXPECT_EQ(target.currentTitle(), "Big Game");
    EXPECT_EQ(desktop.recorder.events(), std::vector<std::string>{"target \"Big Game\""});
}

// The window shows up after 2 s, before the first reminder, so the title stays and auto-detection
// stays off.
TEST(CaptureTargetTest, WindowAppearingWhileWaitingEndsTheWait) {
    FakeDesktop desktop;
    desktop.appearsAfterSleeps = 4;  // 2 s
    sk::CaptureTargetSelection target(desktop.Ports(), "Game", false);
    CaptureStdout();
    EXPECT_TRUE(target.Settle());
    EXPECT_EQ(Count(GetCapturedStdout(), "sigo esperando"), 0u);
    EXPECT_EQ(desktop.sleeps, 4);
    EXPECT_FALSE(target.autoDetect());
    EXPECT_EQ(target.currentTitle(), "Game");
}

// Settle returning false tells the caller the session is over; it must stop after exactly 3
// sleeps.
TEST(CaptureTargetTest, CtrlCWhileWaitingEndsTheSession) {
    FakeDesktop desktop;
    desktop.stopAfterSleeps = 3;
    sk::CaptureTargetSelection target(desktop.Ports(), "Game", false);
    CaptureStdout();
    EXPECT_FALSE(target.Settle());
    // Called only to end the capture; the output is not checked.
    GetCapturedStdout();
    EXPECT_EQ(desktop.sleeps, 3);
}

// Auto-detection with no title picks the game without sleeping; no title and no auto-detection
// means the monitor, with no port calls and no sleeps at all.
TEST(CaptureTargetTest, StartWithAutoDetectionOrTheMonitor) {
    FakeDesktop desktop;
    desktop.game = "Skylark Demo Game";
    sk::CaptureTargetSelection autoTarget(desktop.Ports(), "", true);
    CaptureStdout();
    EXPECT_TRUE(autoTarget.Settle());
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(
        out.find("Auto-detección de juego ACTIVA — abre cualquier juego y se capturará solo "
                 "(mientras tanto, monitor completo).\n") != std::string::npos);
    EXPECT_TRUE(out.find("][INFO ] Juego detectado: \"Skylark Demo Game\"\n") != std::string::npos);
    EXPECT_EQ(autoTarget.currentTitle(), "Skylark Demo Game");

    FakeDesktop monitor;
    sk::CaptureTargetSelection monitorTarget(monitor.Ports(), "", false);
    EXPECT_TRUE(monitorTarget.Settle());
    EXPECT_TRUE(monitor.recorder.events().empty());
    EXPECT_EQ(monitor.sleeps, 0);
}

// A switch stops, retargets, resets video and starts capture, then restarts audio with the pid
// found for the title, then asks for a keyframe; for the monitor ("") audio is only stopped, yet a
// keyframe is still requested.
TEST(CaptureTargetTest, SwitchRestartsCaptureAndAudioInOrder) {
    FakeDesktop desktop;
    desktop.windows = {{"Other Game", 77}};
    sk::CaptureTargetSelection target(desktop.Ports(), "", false);
    CaptureStdout();
    target.SwitchCapture("Other Game");
    target.SwitchCapture("");
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(desktop.recorder.events(),
              (std::vector<std::string>{"stop-capture", "target \"Other Game\"", "reset-video",
                                        "start-capture", "stop-audio", "reset-opus",
                                        "start-audio 77", "keyframe", "stop-capture", "target \"\"",
                                        "reset-video", "start-capture", "stop-audio", "keyframe"}));
    EXPECT_NE(out.find("][INFO ] Cambiando captura a: \"Other Game\"\n"), std::string::npos);
    EXPECT_NE(out.find("][INFO ] Cambiando captura a: monitor completo\n"), std::string::npos);
    EXPECT_NE(out.find("][INFO ] Audio: sin ventana de juego (modo monitor) — sin audio\n"),
              std::string::npos);

    // With audio not ready, RestartAudio is expected to stop audio and do nothing more, even
    // though the window has a pid.
    FakeDesktop silent;
    silent.audioReady = false;  // Opus failed at start: audio never starts
    silent.windows = {{"Other Game", 77}};
    sk::CaptureTargetSelection quiet(silent.Ports(), "", false);
    CaptureStdout();
    quiet.RestartAudio("Other Game");
    GetCapturedStdout();
    EXPECT_EQ(silent.recorder.events(), std::vector<std::string>{"stop-audio"});
}

// Requests from the host page are only queued by OnSetWindow; HandlePendingRequest applies just
// the last one, and a second call finds nothing left.
TEST(CaptureTargetTest, HostPageRequests) {
    struct Case {
        const char* what;
        std::string current;
        bool autoBefore;
        std::vector<std::string> requests;  // the last one counts
        std::string expectedTitle;
        bool expectedAuto;
        // Whether exactly one switch line is expected.
        bool switched;
        // Whether the activation-from-/host line is expected.
        bool logsActivation;
    };
    // E.g. "__AUTO__ switches to the game": current "" with auto off, the request turns auto on,
    // detection gives "Game A", which differs from current, so one switch and one activation line;
    // when current is already "Game A" the same request switches nothing.
    const Case cases[] = {
        {"empty selects the monitor", "Game A", true, {""}, "", false, true, false},
        {"same title only leaves auto", "Game A", true, {"Game A"}, "Game A", false, false, false},
        {"__AUTO__ on the detected game",
         "Game A",
         false,
         {"__AUTO__"},
         "Game A",
         true,
         false,
         true},
        {"__AUTO__ switches to the game", "", false, {"__AUTO__"}, "Game A", true, true, true},
        {"last request wins",
         "",
         false,
         {"Game B", "__AUTO__", "Game B"},
         "Game B",
         false,
         true,
         false},
    };
    for (const Case& c : cases) {
        // A fresh desktop per case keeps recorded events and state from leaking between cases.
        FakeDesktop desktop;
        desktop.game = "Game A";
        desktop.windows = {{"Game A", 1}, {"Game B", 2}};
        sk::CaptureTargetSelection target(desktop.Ports(), c.current, c.autoBefore);
        for (const auto& r : c.requests) {
            target.OnSetWindow(r);
        }
        // Capture starts only after the requests are queued, so only the output of handling them
        // is counted.
        CaptureStdout();
        target.HandlePendingRequest();
        target.HandlePendingRequest();  // nothing pending any more
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(target.currentTitle(), c.expectedTitle) << c.what;
        EXPECT_EQ(target.autoDetect(), c.expectedAuto) << c.what;
        EXPECT_EQ(Count(out, "Cambiando captura a:"), c.switched ? 1u : 0u) << c.what;
        EXPECT_EQ(Count(out, "][INFO ] Auto-detección de juego ACTIVADA desde /host\n"),
                  c.logsActivation ? 1u : 0u)
            << c.what;
    }
}

// One selection checked repeatedly while the desktop changes under it; the ports read the fields
// live.
TEST(CaptureTargetTest, AutoDetectionFollowsTheGame) {
    FakeDesktop desktop;
    sk::CaptureTargetSelection target(desktop.Ports(), "", true);
    CaptureStdout();
    target.AutoDetectCheck();  // no game, monitor already: silence
    EXPECT_EQ(GetCapturedStdout(), "");

    desktop.windows = {{"Game A", 1}};
    desktop.game = "Game A";
    CaptureStdout();
    target.AutoDetectCheck();
    EXPECT_NE(GetCapturedStdout().find("][INFO ] Auto: juego detectado -> \"Game A\"\n"),
              std::string::npos);
    EXPECT_EQ(target.currentTitle(), "Game A");

    // While "Game A" is still open, a different detection result does not replace it.
    desktop.windows["Bigger Game"] = 2;  // a larger candidate does not steal a running game
    desktop.game = "Bigger Game";
    CaptureStdout();
    target.AutoDetectCheck();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(target.currentTitle(), "Game A");

    // With no game and no windows, the check falls back to the monitor, an empty title.
    desktop.windows = {};  // the game closed
    desktop.game = "";
    CaptureStdout();
    target.AutoDetectCheck();
    EXPECT_NE(GetCapturedStdout().find("][INFO ] Auto: sin juego abierto -> monitor\n"),
              std::string::npos);
    EXPECT_EQ(target.currentTitle(), "");
}

TEST(ServeLoopTest, TicksSpreadTheWorkOverTime) {
    FakeDesktop desktop;
    desktop.windows = {{"Game A", 1}};
    desktop.game = "Game A";
    sk::test::FakeSessionWorld world;
    sk::Admission admission(world.Ports(), true, nullptr);
    sk::CaptureTargetSelection target(desktop.Ports(), "Game A", true);
    admission.OnClientAssigned("player", 1);
    // Counts calls of the keyframe callback handed to ServeTick, not the one sent on connect.
    int keyframes = 0;
    CaptureStdout();
    world.Link("player")->events.onStateChange("connected");  // one keyframe at once
    GetCapturedStdout();
    std::vector<uint64_t> keyframeTicks;
    // Ticks 0 to 40 inclusive; the expected keyframe ticks two apart, one every 200 ms, make each
    // tick 100 ms.
    for (uint64_t tick = 0; tick < 41; ++tick) {
        ServeTick(tick, admission, target, [&] {
            ++keyframes;
            keyframeTicks.push_back(tick);
        });
    }
    // Eight more keyframes, one every 200 ms.
    EXPECT_EQ(keyframes, 8);
    EXPECT_EQ(keyframeTicks, (std::vector<uint64_t>{0, 2, 4, 6, 8, 10, 12, 14}));
    size_t lists = 0;
    for (const auto& e : desktop.recorder.events()) {
        // rfind with position 0 is a starts-with test.
        lists += e.rfind("windows ", 0) == 0;
        if (e.rfind("windows ", 0) == 0) {
            EXPECT_EQ(e, "windows Game A; current \"Game A\"");
        }
    }
    // One list every 20 ticks, i.e. every 2 s, counting tick 0.
    EXPECT_EQ(lists, 3u);  // ticks 0, 20 and 40

    // A kicked player must be removed by the very next tick.
    admission.OnKick("player");
    CaptureStdout();
    ServeTick(41, admission, target, [] {});
    GetCapturedStdout();
    EXPECT_EQ(admission.peerCount(), 0);  // gone within one tick
}

// Each title carries control bytes; every log line must show them as '?', while the capture still
// targets the raw title.
TEST(CaptureTargetTest, TitlesFromThePageAndFromOtherWindowsReachTheLogPrintable) {
    // A window title is anybody's to choose, and the host page's request comes over the network.
    struct Case {
        std::string title;
        std::string logged;
    };
    // Each control sequence becomes a single '?', whatever its byte length: the two-byte and
    // three-byte sequences each turn into one '?'.
    const Case cases[] = {
        {"Game\x1b[2J\x1b]0;owned\x07", "Game?[2J?]0;owned?"},
        {"Line\rFake: \"x\"", "Line?Fake: \"x\""},
        {"C1\xc2\x9b"
         "31m",
         "C1?31m"},
        {"Juego\nINFO forged", "Juego?INFO forged"},
        {"Game \xe2\x80\xaegnp.exe", "Game ?gnp.exe"},  // a right-to-left override
    };
    for (const Case& c : cases) {
        FakeDesktop desktop;
        // The window exists under its raw title, with pid 42.
        desktop.windows = {{c.title, 42}};
        sk::CaptureTargetSelection target(desktop.Ports(), "", false);
        CaptureStdout();
        // The page request switches once, SwitchCapture("") goes back to the monitor, and the auto
        // check then finds the game and switches again, giving two switch lines for the title.
        target.OnSetWindow(c.title);  // from the host page
        target.HandlePendingRequest();
        desktop.game = c.title;  // found by detection
        target.SwitchCapture("");
        target.AutoDetectCheck();
        const std::string out = GetCapturedStdout();
        // Once asked for by the page, once found by detection.
        EXPECT_EQ(Count(out, "Cambiando captura a: \"" + c.logged + "\"\n"), 2u) << out;
        EXPECT_EQ(Count(out, "Auto: juego detectado -> \"" + c.logged + "\"\n"), 1u) << out;
        // None of the raw bytes may reach the output anywhere, not just in the checked lines.
        for (const char* raw : {"\x1b", "\r", "\x07", "\xc2\x9b", "\nINFO", "\xe2\x80\xae"}) {
            EXPECT_EQ(out.find(raw), std::string::npos) << out;
        }
        // The window itself is still looked for by its real title.
        EXPECT_EQ(Count(desktop.recorder.events().at(1), c.title), 1u);
    }
}

}  // namespace
