#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace sk {

// The platform's sound system as AudioCapture sees it: activation for one process tree, a
// stream in the fixed PCM format (see AudioFormat.h), and packets pulled by the capture thread.
// The capture logic above it is the same on every platform.
//
// Thread safety: Activate, Initialize, Start and Stop are called by the owner's thread while no
// capture thread runs, or (Stop) after it has been joined. Wait, NextPacketSize, GetBuffer and
// ReleaseBuffer are called only by the capture thread.
class IAudioEngine {
  public:
    struct Packet {
        const int16_t* samples = nullptr;  // interleaved stereo, valid until ReleaseBuffer
        uint32_t frames = 0;
        bool silent = false;  // the samples are to be read as zeros
        // When the oldest sample of the packet reached this process (for latency figures).
        std::chrono::steady_clock::time_point received;
    };

    virtual ~IAudioEngine() = default;

    // Prepares to record what process `pid` and its descendants play. Waits at most `timeout`.
    // False when the process or the sound system cannot be reached; the caller logs the
    // rejection (the engine may log a WARN with the reason first).
    virtual bool Activate(uint32_t pid, std::chrono::milliseconds timeout) = 0;
    // Opens the capture in the fixed PCM format. False after one ERROR line of its own.
    virtual bool Initialize() = 0;
    // Starts delivering packets. False after one ERROR line of its own.
    virtual bool Start() = 0;
    // Stops and releases everything Activate, Initialize and Start made; the engine can then be
    // activated again. Safe to call at any time, repeatedly.
    virtual void Stop() = 0;

    // Blocks until a packet may be ready or `timeout` passes.
    virtual void Wait(std::chrono::milliseconds timeout) = 0;
    // Frames in the next packet (0: none yet). Nothing when the stream is lost for good.
    virtual std::optional<uint32_t> NextPacketSize() = 0;
    // The next packet; false when it cannot be read now.
    virtual bool GetBuffer(Packet& packet) = 0;
    virtual void ReleaseBuffer(uint32_t frames) = 0;
};

// The engine of this platform (PulseAudio on Linux).
std::unique_ptr<IAudioEngine> CreatePlatformAudioEngine();

}  // namespace sk
