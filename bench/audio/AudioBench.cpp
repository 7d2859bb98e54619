// Audio benchmarks: the Opus encoder's cost per 20 ms frame, and the latency the capture path
// adds between the sound server's delivery and the PCM callback.
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioCapture.h"
#include "audio/IAudioEngine.h"
#include "audio/OpusAudioEncoder.h"
#include "support/ChildProcess.h"
#include "support/PulseServer.h"
#include "support/ScopedEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Frames per channel in one Opus frame at 48 kHz: 960 / 48000 = 20 ms.
constexpr uint32_t kFrame = 960;  // 20 ms
constexpr double kFrameMicros = 20'000;

struct Figures {
    double median = 0;
    double p99 = 0;
};

// Taken by value because it sorts its own copy. Quantile q picks index q·n, clamped to the last:
// with 500 values the median is element 250 and p99 element 495. With one value both figures are
// that value, and with none both are zero.
Figures Summarise(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    return {at(0.5), at(0.99)};
}

// Ten seconds of something music-like: a chord, a slow sweep and some noise.
std::vector<int16_t> MusicLikeSignal(uint32_t frames) {
    // Interleaved stereo: two samples per frame, left then right.
    std::vector<int16_t> samples(size_t{frames} * 2);
    // A fixed seed, so every run encodes the same signal and runs can be compared.
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 0.02);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = i / 48000.0;
        // The peak amplitude is about 0.45 plus noise of deviation 0.02, so 32767 times the sum
        // stays well inside int16.
        const double chord = 0.15 * std::sin(2 * std::numbers::pi * 220 * t) +
                             0.1 * std::sin(2 * std::numbers::pi * 277.2 * t) +
                             0.1 * std::sin(2 * std::numbers::pi * 329.6 * t);
        // The phase term (300 + 200t)·t makes the pitch rise over the ten seconds.
        const double sweep = 0.1 * std::sin(2 * std::numbers::pi * (300 + 200 * t) * t);
        // The sweep is added on the left and subtracted on the right, so the two channels differ.
        samples[2 * i] = static_cast<int16_t>(32767 * (chord + sweep + noise(random)));
        samples[2 * i + 1] = static_cast<int16_t>(32767 * (chord - sweep + noise(random)));
    }
    return samples;
}

void BenchOpus() {
    // 480000 frames, which is 500 Opus frames of 960.
    const uint32_t frames = 48000 * 10;
    const std::vector<int16_t> signal = MusicLikeSignal(frames);

    // Reference: libopus alone with the same settings, one call per 20 ms.
    int error = 0;
    std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> raw(
        opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error),
        opus_encoder_destroy);
    // The same bitrate, signal type and VBR setting that the printout labels 128 kbit/s for both
    // encoders.
    opus_encoder_ctl(raw.get(), OPUS_SET_BITRATE(128000));
    opus_encoder_ctl(raw.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(raw.get(), OPUS_SET_VBR(1));
    std::vector<uint8_t> packet(4000);
    std::vector<double> rawMicros;
    size_t rawBytes = 0;
    for (uint32_t at = 0; at + kFrame <= frames; at += kFrame) {
        const auto start = Clock::now();
        const int size =
            opus_encode(raw.get(), signal.data() + size_t{at} * 2, kFrame, packet.data(), 4000);
        // A negative return is an error code and adds no bytes.
        rawBytes += static_cast<size_t>(std::max(size, 0));
        rawMicros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    // Ours, fed 10 ms packets as a sound server delivers them: one packet out of every second
    // push, and its cost is that push's.
    sk::OpusAudioEncoder encoder;
    // The printout labels this 128 kbit/s, like the reference.
    encoder.Init(128);
    size_t bytes = 0;
    encoder.SetPacketCallback([&](const uint8_t*, size_t size, uint32_t) { bytes += size; });
    std::vector<double> ourMicros;
    // 1000 pushes of 480 frames (10 ms each). Only odd pushes (index 1, 3, …, 999) are timed,
    // since each completes a 20 ms frame: 500 samples, like the reference.
    for (uint32_t at = 0; at + kFrame / 2 <= frames; at += kFrame / 2) {
        const auto start = Clock::now();
        encoder.Push(signal.data() + size_t{at} * 2, kFrame / 2);
        const double micros =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if ((at / (kFrame / 2)) % 2 == 1) {
            ourMicros.push_back(micros);
        }
    }

    const Figures reference = Summarise(rawMicros);
    const Figures ours = Summarise(ourMicros);
    std::printf("Opus encoder, 128 kbit/s, per 20 ms frame (%zu frames):\n", ourMicros.size());
    std::printf("  libopus alone     median %7.1f us  p99 %7.1f us  = %6.0fx real time\n",
                reference.median, reference.p99, kFrameMicros / reference.median);
    std::printf(
        "  OpusAudioEncoder  median %7.1f us  p99 %7.1f us  = %6.0fx real time"
        "  (%.2fx the reference)\n",
        ours.median, ours.p99, kFrameMicros / ours.median, ours.median / reference.median);
    // Bytes times 8 over the 10 seconds of signal, in kbit/s.
    std::printf("  output %.1f kbit/s (reference %.1f kbit/s)\n", bytes * 8.0 / 10 / 1000,
                rawBytes * 8.0 / 10 / 1000);
}

// Passes everything through to the real engine and notes, for the packet being delivered, when
// its oldest sample reached this process.
class TimingEngine : public sk::IAudioEngine {
  public:
    explicit TimingEngine(std::unique_ptr<sk::IAudioEngine> inner) : inner_(std::move(inner)) {}
    bool Activate(uint32_t pid, std::chrono::milliseconds timeout) override {
        return inner_->Activate(pid, timeout);
    }
    bool Initialize() override { return inner_->Initialize(); }
    bool Start() override { return inner_->Start(); }
    void Stop() override { inner_->Stop(); }
    void Wait(std::chrono::milliseconds timeout) override { inner_->Wait(timeout); }
    std::optional<uint32_t> NextPacketSize() override { return inner_->NextPacketSize(); }
    bool GetBuffer(Packet& packet) override {
        const bool ok = inner_->GetBuffer(packet);
        // Copied even when the inner call fails, so current_ is always the last packet asked for.
        current_ = packet;
        return ok;
    }
    void ReleaseBuffer(uint32_t frames) override { inner_->ReleaseBuffer(frames); }

    // The packet being delivered; read from the PCM callback, on the capture thread.
    const Packet& current() const { return current_; }

  private:
    std::unique_ptr<sk::IAudioEngine> inner_;
    Packet current_;
};

void BenchCaptureLatency() {
    // A private server, so the benchmark neither disturbs nor hears the user's own sound.
    sk::test::PulseServer server;
    if (!server.ok()) {
        std::printf("Capture latency: no private PulseAudio server, skipped\n");
        return;
    }
    // Points this process's sound client at the private server while `address` lives.
    sk::test::ScopedEnv address("PULSE_SERVER", server.serverAddress());
    sk::test::ChildProcess::Options options;
    options.environment = server.environment();
    const std::string tone = sk::test::BuiltProgram("sk-tone");
    // A silent stream first: an idle null sink renders far ahead and would delay the tone.
    sk::test::ChildProcess keeper({tone, "1000", "--amplitude", "0"}, options);
    // Gives the silent stream time to settle the sink before the tone starts.
    std::this_thread::sleep_for(2500ms);
    sk::test::ChildProcess player({tone, "440"}, options);
    // Lets the tone's stream appear before capture attaches to its process.
    std::this_thread::sleep_for(500ms);

    auto engine = std::make_unique<TimingEngine>(sk::CreatePlatformAudioEngine());
    // Kept after the move: `capture` owns the engine until the end of this function, so the
    // pointer stays valid for the callback.
    TimingEngine* timing = engine.get();
    sk::AudioCapture capture(std::move(engine));
    // The callback runs on the capture thread while this thread reads the figures after Stop.
    std::mutex mutex;  // guards the figures below
    std::vector<double> latencyMs;
    uint64_t frames = 0;
    const bool started =
        capture.Start(static_cast<uint32_t>(player.pid()), [&](const int16_t*, uint32_t count) {
            const auto now = Clock::now();
            const sk::IAudioEngine::Packet& packet = timing->current();
            std::lock_guard lock(mutex);
            frames += count;
            // Silent packets count toward the delivered total but give no latency sample.
            if (!packet.silent) {
                latencyMs.push_back(
                    std::chrono::duration<double, std::milli>(now - packet.received).count());
            }
        });
    if (!started) {
        std::printf("Capture latency: capture did not start, skipped\n");
        return;
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(4s);
    // Stops the capture before the figures are read below.
    capture.Stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::lock_guard lock(mutex);
    const Figures figures = Summarise(latencyMs);
    std::printf("Capture path, sound server delivery to PCM callback (%zu packets):\n",
                latencyMs.size());
    std::printf("  median %.3f ms  p99 %.3f ms  = %.3f and %.3f of a 20 ms Opus frame\n",
                figures.median, figures.p99, figures.median / 20, figures.p99 / 20);
    // Samples delivered compared with wall time: close to 4 s means capture kept up.
    std::printf("  delivered %.3f s of samples in %.3f s\n", frames / 48000.0, seconds);
}

}  // namespace

int main() {
    // The Opus benchmark needs no sound server, so it runs even when the capture benchmark is
    // skipped.
    BenchOpus();
    BenchCaptureLatency();
    return 0;
}
