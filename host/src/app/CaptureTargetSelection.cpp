/*
 * Carries out the choices of what to capture. Settle runs once before capture, to detect a game or
 * wait for the configured window. After that the serve loop calls HandlePendingRequest,
 * AutoDetectCheck and BroadcastWindows. Host-page requests cross from the signaling thread only
 * through requestedTitle_ and requestPending_, under requestMutex_. Switches made from the serve
 * loop all go through SwitchCapture, which restarts the capture, then the audio, and then asks for
 * a keyframe.
 */
#include "app/CaptureTargetSelection.h"

#include "log/Log.h"
#include "log/PrintableText.h"

namespace sk {
namespace {

// The wait polls at this step, so the counts below mean 10 × 500 ms = 5 s between reminders and 60
// × 500 ms = 30 s before the fallback.
constexpr auto kWaitStep = std::chrono::milliseconds(500);
constexpr int kAttemptsPerReminder = 10;  // every 5 s
constexpr int kAttemptsBeforeAuto = 60;   // 30 s

// Titles come from other programs' windows and from the host page: made printable first.
std::string Quoted(const std::string& text) {
    return "\"" + PrintableText(text) + "\"";
}

}  // namespace

CaptureTargetSelection::CaptureTargetSelection(Ports ports, std::string title, bool autoDetect)
    : ports_(std::move(ports)), currentTitle_(std::move(title)), autoDetect_(autoDetect) {}

// There are three cases. With auto-detection, detect once and report whether the program still
// runs. With an empty title and no detection, the monitor is the target and there is nothing to
// wait for. Otherwise, wait for the titled window.
bool CaptureTargetSelection::Settle() {
    if (autoDetect_) {
        DetectAtStart();
        return ports_.running();
    }
    if (currentTitle_.empty()) {
        return ports_.running();  // the monitor, as asked
    }
    return WaitForWindow();
}

void CaptureTargetSelection::DetectAtStart() {
    Log(LogLevel::Info,
        "Auto-detección de juego ACTIVA — abre cualquier juego y se capturará solo (mientras "
        "tanto, monitor completo).");
    const std::string game = ports_.detectGame();
    if (!game.empty()) {
        Log(LogLevel::Info, "Juego detectado: " + Quoted(game));
    }
    // The target is set even when nothing was detected; the empty title is what SwitchCapture logs
    // as the full monitor.
    ports_.setTarget(game);
    currentTitle_ = game;
}

bool CaptureTargetSelection::WaitForWindow() {
    Log(LogLevel::Info,
        "Esperando la ventana que contenga: " + Quoted(currentTitle_) + "  (abre el juego)");
    int attempts = 0;
    while (ports_.running()) {
        if (ports_.targetWindowExists()) {
            return true;
        }
        ports_.sleep(kWaitStep);
        // The counter counts sleeps. The window is checked before each one, so a window that
        // appears at any time is caught on the next check.
        ++attempts;
        if (attempts % kAttemptsPerReminder == 0) {
            Log(LogLevel::Info, "...sigo esperando " + Quoted(currentTitle_) +
                                    " — abre el juego (o cambia en /host)");
        }
        // At the 60th sleep (30 s) the title is given up. Auto-detection is turned on, and
        // whatever it finds becomes the target, an empty result meaning the monitor. The wait then
        // ends with whether the program still runs.
        if (attempts == kAttemptsBeforeAuto) {
            Log(LogLevel::Warn, "Ventana no encontrada; paso a auto-detección de juego");
            autoDetect_ = true;
            const std::string game = ports_.detectGame();
            ports_.setTarget(game);
            currentTitle_ = game;
            return ports_.running();
        }
    }
    // This is reached only when running() turned false during the wait, such as on Ctrl+C.
    return false;
}

// This only stores the request. An earlier request not yet handled is overwritten, so only the
// last one is carried out.
void CaptureTargetSelection::OnSetWindow(const std::string& title) {
    std::lock_guard<std::mutex> lock(requestMutex_);
    requestedTitle_ = title;
    requestPending_ = true;
}

void CaptureTargetSelection::HandlePendingRequest() {
    std::string title;
    {
        // The title is moved out under the lock and the switch happens after the lock is released,
        // so OnSetWindow never waits on a capture restart.
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (!requestPending_) {
            return;
        }
        requestPending_ = false;
        title = std::move(requestedTitle_);
    }
    // The auto word turns detection on and switches only if the detected game differs. Any other
    // title, empty included, turns detection off and switches when it differs from the current
    // one.
    if (title == kAutoRequest) {
        autoDetect_ = true;
        Log(LogLevel::Info, "Auto-detección de juego ACTIVADA desde /host");
        const std::string game = ports_.detectGame();
        if (game != currentTitle_) {
            SwitchCapture(game);
        }
        return;
    }
    autoDetect_ = false;
    if (title != currentTitle_) {
        SwitchCapture(title);
    }
}

void CaptureTargetSelection::AutoDetectCheck() {
    // A detected game is kept while its window exists, even when a larger one appears.
    if (!currentTitle_.empty() && ports_.findProcessId(currentTitle_) != 0) {
        return;
    }
    const std::string game = ports_.detectGame();
    // When nothing changed, for example still no game while on the monitor, nothing is restarted.
    if (game == currentTitle_) {
        return;
    }
    Log(LogLevel::Info, game.empty() ? std::string("Auto: sin juego abierto -> monitor")
                                     : "Auto: juego detectado -> " + Quoted(game));
    SwitchCapture(game);
}

void CaptureTargetSelection::BroadcastWindows() {
    ports_.sendWindows(ports_.listWindows(), currentTitle_);
}

// Capture is stopped before the target changes, and the video state is reset before capture starts
// again. The audio then follows the new title, and a keyframe is requested for the new stream.
void CaptureTargetSelection::SwitchCapture(const std::string& title) {
    Log(LogLevel::Info, title.empty() ? std::string("Cambiando captura a: monitor completo")
                                      : "Cambiando captura a: " + Quoted(title));
    ports_.stopCapture();
    ports_.setTarget(title);
    ports_.resetVideo();
    currentTitle_ = title;
    ports_.startCapture();  // a failed restart leaves capture stopped until the next switch
    RestartAudio(title);
    ports_.requestKeyframe();
}

void CaptureTargetSelection::RestartAudio(const std::string& title) {
    // Audio is stopped first in every case, so it stays off when the encoder is not ready or no
    // process is found.
    ports_.stopAudio();
    if (!ports_.audioReady) {
        return;
    }
    const uint32_t processId = ports_.findProcessId(title);
    if (processId == 0) {
        Log(LogLevel::Info, "Audio: sin ventana de juego (modo monitor) — sin audio");
        return;
    }
    // Samples buffered from the previous process are dropped before audio starts for the new one.
    ports_.resetAudioEncoder();
    ports_.startAudio(processId);
}

}  // namespace sk
