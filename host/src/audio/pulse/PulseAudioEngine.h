#pragma once

#include <memory>

#include "audio/IAudioEngine.h"

namespace sk {

// Process capture through PulseAudio (and PipeWire desktops through pipewire-pulse): every
// sink input whose `application.process.id` belongs to the target's process tree is recorded
// through its sink's monitor (a monitor stream of that one input, so other programs on the same
// sink stay out), sink inputs that appear or go away while capturing are followed, and the
// streams are mixed into one. The server is the one libpulse finds by itself (PULSE_SERVER,
// client.conf, the user's session); none is ever spawned.
//
// Thread safety: as IAudioEngine. PulseAudio's callbacks run on the engine's own main-loop
// thread and hand samples over through the mixer.
class PulseAudioEngine final : public IAudioEngine {
  public:
    PulseAudioEngine();
    ~PulseAudioEngine() override;
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    bool Activate(uint32_t pid, std::chrono::milliseconds timeout) override;
    bool Initialize() override;
    bool Start() override;
    void Stop() override;
    void Wait(std::chrono::milliseconds timeout) override;
    std::optional<uint32_t> NextPacketSize() override;
    bool GetBuffer(Packet& packet) override;
    void ReleaseBuffer(uint32_t frames) override;

  private:
    struct Impl;  // keeps PulseAudio's headers out of this one
    std::unique_ptr<Impl> impl_;
};

}  // namespace sk
