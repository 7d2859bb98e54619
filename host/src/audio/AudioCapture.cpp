/*
 * Drives an IAudioEngine through activation, initialization and start for one process, then runs a
 * capture thread that waits on the engine, drains each ready packet into the callback and releases
 * it. Start always calls Stop first, so the thread is joined before callback_ and pid_ are
 * rewritten.
 */
#include "audio/AudioCapture.h"

#include <string>

#include "log/Log.h"

namespace sk {

AudioCapture::AudioCapture() : AudioCapture(CreatePlatformAudioEngine()) {}

AudioCapture::AudioCapture(std::unique_ptr<IAudioEngine> engine) : engine_(std::move(engine)) {}

AudioCapture::~AudioCapture() {
    Stop();
}

bool AudioCapture::Start(uint32_t pid, PcmCallback callback) {
    Stop();
    if (pid == 0) {
        return false;
    }
    callback_ = std::move(callback);
    pid_ = pid;

    // Rolls back a partial start; no thread exists yet, so clearing the fields here is enough.
    const auto fail = [this] {
        engine_->Stop();
        callback_ = nullptr;
        pid_ = 0;
        return false;
    };
    if (!engine_->Activate(pid, kActivationTimeout)) {
        Log(LogLevel::Error, "AudioCapture: process loopback activation rejected (PID " +
                                 std::to_string(pid) + "). ¿La ventana sigue abierta?");
        return fail();
    }
    if (!engine_->Initialize() || !engine_->Start()) {
        return fail();
    }
    running_ = true;
    thread_ = std::thread([this] { CaptureLoop(); });
    Log(LogLevel::Info,
        "AudioCapture: process loopback activo (PID " + std::to_string(pid) + ", 48kHz/stereo)");
    return true;
}

void AudioCapture::Stop() {
    // Cleared before the join so the loop ends within one Wait of kWaitTimeout.
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
    engine_->Stop();
    callback_ = nullptr;
    pid_ = 0;
}

void AudioCapture::CaptureLoop() {
    while (running_) {
        engine_->Wait(kWaitTimeout);
        std::optional<uint32_t> size = engine_->NextPacketSize();
        if (!size) {
            return;  // the stream is gone; Stop still cleans up
        }
        // Drains every queued packet before waiting again; a size of 0 means none is left.
        while (*size != 0 && running_) {
            IAudioEngine::Packet packet;
            if (!engine_->GetBuffer(packet)) {
                break;
            }
            Deliver(packet);
            engine_->ReleaseBuffer(packet.frames);
            size = engine_->NextPacketSize();
            if (!size) {
                break;
            }
        }
    }
}

void AudioCapture::Deliver(const IAudioEngine::Packet& packet) {
    if (packet.frames == 0 || !callback_) {
        return;
    }
    if (packet.silent || packet.samples == nullptr) {
        const size_t values = size_t{packet.frames} * kAudioChannels;
        // Only grows, so after the largest packet no more allocation happens; e.g. 480 frames need
        // 960 zeros.
        if (zeros_.size() < values) {
            zeros_.assign(values, 0);
        }
        callback_(zeros_.data(), packet.frames);
    } else {
        callback_(packet.samples, packet.frames);
    }
}

}  // namespace sk
