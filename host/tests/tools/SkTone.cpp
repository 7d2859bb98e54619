// sk-tone: plays a sine tone through PulseAudio (the server of PULSE_SERVER) for the audio
// tests and benchmarks.
//
//   sk-tone FREQUENCY_HZ [--seconds S] [--delay-ms MS] [--amplitude A]
//
// --seconds 0 (the default) plays until the process is killed; --delay-ms waits before the
// sound server is even contacted, so that the process exists for a while without any stream.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// The tone's length is rounded up to whole chunks, so --seconds 0.015 (720 frames) plays 960
// frames.
constexpr int kChunkFrames = 480;  // 10 ms per write
// With 4-byte stereo S16 frames, 40 ms at 48000 Hz is a target buffer of 7680 bytes.
constexpr pa_usec_t kTargetLatencyUsec = 40'000;

struct SimpleDeleter {
    void operator()(pa_simple* simple) const { pa_simple_free(simple); }
};

int Usage() {
    std::fprintf(stderr,
                 "usage: sk-tone FREQUENCY_HZ [--seconds S] [--delay-ms MS] [--amplitude A]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const double frequency = std::atof(argv[1]);
    double seconds = 0;
    int delayMs = 0;
    double amplitude = 0.3;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (option == "--delay-ms") {
            delayMs = std::atoi(argv[i + 1]);
        } else if (option == "--amplitude") {
            amplitude = std::atof(argv[i + 1]);
        } else {
            return Usage();
        }
    }
    // Frequencies must stay below the 24000 Hz Nyquist limit; options come in pairs after the
    // frequency, so a valid command line has an even argc, and a trailing option without a value
    // is refused.
    if (frequency <= 0 || frequency >= kRate / 2.0 || seconds < 0 || delayMs < 0 || amplitude < 0 ||
        amplitude > 1 || (argc % 2) != 0) {
        return Usage();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
    pa_buffer_attr attributes;
    // -1 leaves every field but tlength, which sets the latency, to the server's default.
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUsec, &spec));
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    std::unique_ptr<pa_simple, SimpleDeleter> stream(
        pa_simple_new(nullptr, "sk-tone", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                      &attributes, &error));
    if (!stream) {
        std::fprintf(stderr, "sk-tone: %s\n", pa_strerror(error));
        return 1;
    }

    // -1 marks an endless tone; --seconds 1.5 gives 72000 frames.
    const long long totalFrames = seconds > 0 ? std::llround(seconds * kRate) : -1;
    std::vector<int16_t> chunk(kChunkFrames * kChannels);
    // Phase advance per frame: 440 Hz gives about 0.0576 radians.
    const double step = 2 * std::numbers::pi * frequency / kRate;
    double phase = 0;
    long long frame = 0;
    while (totalFrames < 0 || frame < totalFrames) {
        for (int i = 0; i < kChunkFrames; ++i, ++frame) {
            // The default amplitude of 0.3 gives peaks of about 9830.
            const auto value =
                static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(phase)));
            // Wrapping the phase keeps sin's argument small, so long runs keep their precision.
            phase = std::fmod(phase + step, 2 * std::numbers::pi);
            chunk[i * kChannels] = value;
            chunk[i * kChannels + 1] = value;
        }
        if (pa_simple_write(stream.get(), chunk.data(), chunk.size() * sizeof(int16_t), &error) <
            0) {
            std::fprintf(stderr, "sk-tone: %s\n", pa_strerror(error));
            return 1;
        }
    }
    // Draining waits until the server has played everything written before the process exits.
    pa_simple_drain(stream.get(), &error);
    return 0;
}
