#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sk {

// Which window the session captures: the wait for the configured window at start, game
// auto-detection, switches asked for by the host page ("host:setWindow"), the audio that
// follows the captured window's process, and the window list sent to the host page. The
// serve session owns one; everything outside goes through Ports.
//
// Threads: OnSetWindow runs on the signaling thread and only stores the request; everything
// else runs on the main thread, which is also the only one that starts and stops capture.
class CaptureTargetSelection {
  public:
    // The word the host page sends to ask for auto-detection.
    static constexpr const char* kAutoRequest = "__AUTO__";

    struct Ports {
        // Capture (sk::WgcCapture).
        std::function<bool()> targetWindowExists;
        std::function<void(const std::string& title)> setTarget;
        std::function<void()> stopCapture;
        std::function<bool()> startCapture;
        // Video state that a new target invalidates: scaler size and encoder session.
        std::function<void()> resetVideo;
        std::function<void()> requestKeyframe;
        // Desktop questions (window enumeration).
        std::function<std::string()> detectGame;
        std::function<uint32_t(const std::string& title)> findProcessId;
        std::function<std::vector<std::string>()> listWindows;
        // Audio: stop, forget buffered samples, start for a process.
        std::function<void()> stopAudio;
        std::function<void()> resetAudioEncoder;
        std::function<bool(uint32_t processId)> startAudio;
        bool audioReady = false;  // false when the Opus encoder could not be set up
        // Signaling: the window list for the host page.
        std::function<void(const std::vector<std::string>& windows, const std::string& current)>
            sendWindows;
        // Time and cancellation (tests pass a fake clock).
        std::function<void(std::chrono::milliseconds)> sleep;
        std::function<bool()> running;
    };

    CaptureTargetSelection(Ports ports, std::string title, bool autoDetect);

    // Before capture starts: detection when auto-detection is on, else the wait (up to 30 s)
    // for the configured window, which then turns auto-detection on. Returns false when
    // Ctrl+C came during the wait.
    bool Settle();

    // Signaling thread: remembers the host page's request (the last one counts).
    void OnSetWindow(const std::string& title);
    // Serve loop: carries out a pending request.
    void HandlePendingRequest();
    // Serve loop, once a second while auto-detection is on.
    void AutoDetectCheck();
    // Serve loop, every 2 s: the window list with the current target.
    void BroadcastWindows();

    // Retargets the running capture and makes the audio follow.
    void SwitchCapture(const std::string& title);
    // Restarts the audio for the process of the window with this title.
    void RestartAudio(const std::string& title);

    const std::string& currentTitle() const { return currentTitle_; }
    bool autoDetect() const { return autoDetect_.load(); }

  private:
    void DetectAtStart();
    bool WaitForWindow();

    Ports ports_;
    std::string currentTitle_;  // main thread only
    std::atomic<bool> autoDetect_;

    std::string requestedTitle_;
    bool requestPending_ = false;
    // Guards requestedTitle_ and requestPending_.
    std::mutex requestMutex_;
};

}  // namespace sk
