#pragma once

// Small signal helpers for the audio tests and benchmarks: tones, levels, dominant frequency.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace sk::test {

inline constexpr double kSignalRate = 48000.0;

// `frames` interleaved stereo frames of a sine at `hz` (same on both channels).
inline std::vector<int16_t> MakeTone(double hz, uint32_t frames, double amplitude = 0.3) {
    std::vector<int16_t> samples(size_t{frames} * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto value = static_cast<int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * i / kSignalRate)));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    return samples;
}

// Amplitude (0..1 of full scale) of the component at `hz` in the left channel (Goertzel).
inline double ToneLevel(const std::vector<int16_t>& interleaved, double hz) {
    const size_t n = interleaved.size() / 2;
    if (n == 0) {
        return 0;
    }
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / kSignalRate);
    double s1 = 0;
    double s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = interleaved[2 * i] / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// The strongest frequency between `low` and `high` Hz: a 5 Hz scan, then 1 Hz around the peak.
inline double DominantFrequency(const std::vector<int16_t>& interleaved, double low = 50,
                                double high = 5000) {
    double best = low;
    double bestLevel = -1;
    for (double hz = low; hz <= high; hz += 5) {
        const double level = ToneLevel(interleaved, hz);
        if (level > bestLevel) {
            bestLevel = level;
            best = hz;
        }
    }
    const double center = best;
    for (double hz = center - 5; hz <= center + 5; hz += 1) {
        const double level = ToneLevel(interleaved, hz);
        if (level > bestLevel) {
            bestLevel = level;
            best = hz;
        }
    }
    return best;
}

// Largest absolute sample value.
inline int Peak(const std::vector<int16_t>& interleaved) {
    int peak = 0;
    for (const int16_t value : interleaved) {
        peak = std::max(peak, std::abs(static_cast<int>(value)));
    }
    return peak;
}

}  // namespace sk::test
