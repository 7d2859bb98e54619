#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct OpusEncoder;

namespace sk {

// One Opus packet: its bytes (valid only during the call), its length, and the 48 kHz index of
// its first sample since construction or the last Reset.
using OpusPacketCallback =
    std::function<void(const uint8_t* data, size_t size, uint32_t timestamp)>;

// Turns 48 kHz stereo 16-bit PCM of any packet size into 20 ms Opus packets (960 frames each),
// with libopus in its restricted-low-delay mode for music.
//
// Thread safety: none. Init and Reset belong to the owner while no capture feeds Push; Push
// (and so the packet callback) then runs on the audio capture thread.
class OpusAudioEncoder {
  public:
    static constexpr uint32_t kFrameSize = 960;  // frames per packet: 20 ms at 48 kHz
    static constexpr size_t kMaxPacketBytes = 4000;

    // Encodes one 20 ms block as opus_encode does: bytes written, or a negative libopus error.
    using EncodeFunction = std::function<int32_t(OpusEncoder* encoder, const int16_t* pcm,
                                                 int frames, uint8_t* out, int32_t capacity)>;

    OpusAudioEncoder();
    // Encodes through `encode` instead of opus_encode (tests make single blocks fail with it).
    explicit OpusAudioEncoder(EncodeFunction encode);
    ~OpusAudioEncoder();
    OpusAudioEncoder(const OpusAudioEncoder&) = delete;
    OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

    // Creates the libopus encoder at `kbps` kilobits per second (serve mode uses 128). A second
    // Init replaces the encoder and starts the stream again. False after one ERROR line.
    bool Init(int32_t kbps);
    // Installs the receiver of the packets; until there is one, Push drops what it gets.
    void SetPacketCallback(OpusPacketCallback callback);
    // Appends `frames` interleaved stereo frames and encodes every complete 20 ms block. Before
    // Init or without a callback the samples are dropped, not kept.
    void Push(const int16_t* samples, uint32_t frames);
    // Forgets pending samples, restarts timestamps at 0 and clears the codec's history.
    void Reset();

    // Frames received but not yet encoded (always fewer than kFrameSize after Push).
    uint32_t pendingFrames() const;

  private:
    struct EncoderDeleter {
        void operator()(OpusEncoder* encoder) const;
    };

    EncodeFunction encode_;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
    OpusPacketCallback onPacket_;
    std::vector<int16_t> pending_;  // interleaved samples not yet encoded
    std::vector<uint8_t> output_;   // one packet, reused
    uint32_t timestamp_ = 0;        // 48 kHz frames; wraps at 2^32
};

}  // namespace sk
