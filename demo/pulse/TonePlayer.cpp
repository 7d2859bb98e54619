/*
 * Plays the tone on a background thread. Run repeatedly calls PlayOnce, which opens a PulseAudio
 * playback stream and writes 10 ms chunks of a stereo sine until the stream fails or stopping_ is
 * set. Run waits 2 s between attempts. The sine phase lives in Run and is passed by reference, so
 * a reconnected stream continues the waveform where the last one ended. The destructor sets
 * stopping_ and joins the thread.
 */
#include "demo/pulse/TonePlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

#include "log/Log.h"

namespace sk::demo {
namespace {

constexpr uint32_t kSampleRate = 48000;
constexpr uint8_t kChannels = 2;
constexpr size_t kChunkFrames = kSampleRate / 100;  // 10 ms per write
// About 40 ms queued in the server: short enough that the tone starts at once, long enough
// that a busy machine does not underrun.
constexpr uint32_t kTargetBufferBytes = kSampleRate / 25 * kChannels * sizeof(int16_t);
// About 9830, which is 30 % of full scale.
constexpr double kAmplitude = 0.3 * 32767;
constexpr auto kRetryPause = std::chrono::seconds(2);
constexpr auto kRetrySlice = std::chrono::milliseconds(50);

struct SimpleDeleter {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleDeleter>;

}  // namespace

TonePlayer::TonePlayer(int frequencyHz, std::string applicationName)
    : frequencyHz_(frequencyHz), applicationName_(std::move(applicationName)) {
    if (frequencyHz_ > 0) {
        // A zero or negative frequency starts no thread, so the player stays silent.
        thread_ = std::thread([this] { Run(); });
    }
}

TonePlayer::~TonePlayer() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TonePlayer::Run() {
    double phase = 0;
    bool warned = false;
    while (!stopping_) {
        if (PlayOnce(phase)) {
            warned = false;
        } else if (!warned) {
            Log(LogLevel::Warn, "Demo: no sound server yet; trying again every 2 s");
            warned = true;
        }
        // Sleep in slices so that destruction does not wait for a whole retry pause.
        for (auto waited = std::chrono::milliseconds(0); waited < kRetryPause && !stopping_;
             waited += kRetrySlice) {
            std::this_thread::sleep_for(kRetrySlice);
        }
    }
}

bool TonePlayer::PlayOnce(double& phase) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, kChannels};
    pa_buffer_attr attr{};
    // (uint32_t)-1 asks the server for its default. Only tlength, the target fill level, is set
    // explicitly.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = kTargetBufferBytes;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    SimplePtr stream(pa_simple_new(nullptr, applicationName_.c_str(), PA_STREAM_PLAYBACK, nullptr,
                                   "tone", &spec, nullptr, &attr, &error));
    if (!stream) {
        return false;
    }
    Log(LogLevel::Info, "Demo: playing a " + std::to_string(frequencyHz_) + " Hz tone");
    // Radians per frame: 440 Hz gives 2π·440/48000, about 0.0576.
    const double step = 2 * std::numbers::pi * frequencyHz_ / kSampleRate;
    std::array<int16_t, kChunkFrames * kChannels> chunk{};
    while (!stopping_) {
        for (size_t i = 0; i < kChunkFrames; ++i) {
            const auto sample = static_cast<int16_t>(std::lround(kAmplitude * std::sin(phase)));
            // The same sample goes to both channels of each interleaved frame.
            chunk[2 * i] = sample;
            chunk[2 * i + 1] = sample;
            // Wrapping the phase into one period keeps the argument to sin small however long the
            // tone plays.
            phase = std::fmod(phase + step, 2 * std::numbers::pi);
        }
        // Blocks until the server has room: the server's clock paces the tone.
        if (pa_simple_write(stream.get(), chunk.data(), sizeof(chunk), &error) < 0) {
            Log(LogLevel::Warn, std::string("Demo: sound stream lost: ") + pa_strerror(error));
            // Returns true because the server was reached, so Run waits 2 s and connects again
            // without a new warning.
            return true;
        }
    }
    return true;
}

}  // namespace sk::demo
