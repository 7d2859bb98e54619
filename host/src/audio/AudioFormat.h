#pragma once

#include <cstdint>
#include <functional>

namespace sk {

// The one PCM format of the audio path: 48 kHz, stereo, signed 16-bit little-endian,
// interleaved (left, right). Requested from the sound server as is: nothing is converted here.
inline constexpr uint32_t kAudioSampleRate = 48000;  // frames per second
inline constexpr uint32_t kAudioChannels = 2;
inline constexpr uint32_t kAudioBytesPerFrame = kAudioChannels * sizeof(int16_t);

// Interleaved stereo samples and the number of frames (samples per channel): the buffer holds
// twice that many values. Valid only during the call.
using PcmCallback = std::function<void(const int16_t* samples, uint32_t frames)>;

}  // namespace sk
