#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace sk::demo {

// Plays a steady sine tone through PulseAudio (the server of PULSE_SERVER, else the default
// one) on a thread of its own until destroyed. When the server cannot be reached it tries again
// every 2 s, so the game may start before the sound server. Used from one thread.
class TonePlayer {
  public:
    TonePlayer(int frequencyHz, std::string applicationName);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

  private:
    void Run();
    // Plays until the stream fails or the player stops; false when the server was not reached.
    bool PlayOnce(double& phase);

    const int frequencyHz_;
    const std::string applicationName_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace sk::demo
