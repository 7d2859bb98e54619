#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio/AudioFormat.h"
#include "audio/IAudioEngine.h"

namespace sk {

// Records the sound that one process and its child processes play, and nothing else, as
// 48 kHz stereo 16-bit PCM delivered to a callback on its own capture thread. While the process
// plays nothing the callback still receives zeros at the real-time rate, so that the stream of
// samples stays continuous. One object serves one target at a time; Start again to follow
// another process.
//
// Thread safety: Start, Stop and the destructor belong to one owner thread. The PcmCallback
// runs on the capture thread, once per packet of whatever size the sound system delivers.
class AudioCapture {
  public:
    // How long activation may take before the target is given up.
    static constexpr std::chrono::milliseconds kActivationTimeout{3000};
    // Longest wait of the capture thread: bounds how long Stop waits for it.
    static constexpr std::chrono::milliseconds kWaitTimeout{200};

    AudioCapture();  // the platform's sound system
    explicit AudioCapture(std::unique_ptr<IAudioEngine> engine);
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Stops any running capture, then captures process `pid` and its descendants. Pid 0 is
    // refused without a message; every other failure logs one ERROR line. True when capturing.
    bool Start(uint32_t pid, PcmCallback callback);
    // Ends the capture; returns once the capture thread has ended. Safe when idle.
    void Stop();

    // True from a successful Start until Stop, also when the sound server has gone away
    // meanwhile (the capture thread then ends quietly and nothing more is delivered).
    bool capturing() const { return running_.load(); }
    // The captured process, 0 when idle.
    uint32_t targetProcessId() const { return pid_; }

  private:
    void CaptureLoop();
    void Deliver(const IAudioEngine::Packet& packet);

    std::unique_ptr<IAudioEngine> engine_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    // Written only while no capture thread runs; read by the capture thread.
    PcmCallback callback_;
    uint32_t pid_ = 0;
    // Zeros handed out for silent packets; used only by the capture thread.
    std::vector<int16_t> zeros_;
};

}  // namespace sk
