/*
 * Wraps one libopus encoder. Init creates it with the bitrate, music signal type and VBR set, and
 * sizes the output buffer. Push appends PCM to a pending buffer and cuts it into 1920-value
 * blocks, each encoded through encode_ and passed to the packet callback with a running sample
 * timestamp. Leftover samples wait for the next Push, and Reset clears them and the codec state
 * without recreating the encoder.
 */
#include "audio/OpusAudioEncoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <string>
#include <utility>

#include "audio/AudioFormat.h"
#include "log/Log.h"

namespace sk {
namespace {

constexpr size_t kBlockSamples = OpusAudioEncoder::kFrameSize * kAudioChannels;  // 1920
// Room for 80 ms of pending samples: more than any sound server packet, so Push does not
// allocate on the steady path.
constexpr size_t kPendingReserveSamples = 4 * kBlockSamples;
// libopus accepts at most 512 kbit/s; larger requests are clamped before the multiplication
// can overflow.
constexpr int32_t kMaxKbps = 512;

}  // namespace

void OpusAudioEncoder::EncoderDeleter::operator()(OpusEncoder* encoder) const {
    opus_encoder_destroy(encoder);
}

OpusAudioEncoder::OpusAudioEncoder() : OpusAudioEncoder(&opus_encode) {}

OpusAudioEncoder::OpusAudioEncoder(EncodeFunction encode) : encode_(std::move(encode)) {}
OpusAudioEncoder::~OpusAudioEncoder() = default;

bool OpusAudioEncoder::Init(int32_t kbps) {
    // Everything is cleared first, so a failed Init leaves an object that Push ignores rather than
    // the previous encoder.
    encoder_.reset();
    pending_.clear();
    timestamp_ = 0;
    if (kbps <= 0) {
        Log(LogLevel::Error,
            "OpusAudioEncoder: invalid bitrate: " + std::to_string(kbps) + " kbps");
        return false;
    }
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(opus_encoder_create(
        kAudioSampleRate, kAudioChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
    if (error != OPUS_OK || !encoder) {
        Log(LogLevel::Error,
            std::string("OpusAudioEncoder: create failed: ") + opus_strerror(error));
        return false;
    }
    // E.g. 128 kbps gives 128000 bit/s; any request above 512 becomes 512000.
    const opus_int32 bitsPerSecond = std::min(kbps, kMaxKbps) * 1000;
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitsPerSecond));
    opus_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(encoder.get(), OPUS_SET_VBR(1));

    output_.assign(kMaxPacketBytes, 0);
    pending_.reserve(kPendingReserveSamples);
    encoder_ = std::move(encoder);
    Log(LogLevel::Info, "OpusAudioEncoder: " + std::to_string(kbps) + " kbps, 20 ms frames");
    return true;
}

void OpusAudioEncoder::SetPacketCallback(OpusPacketCallback callback) {
    onPacket_ = std::move(callback);
}

void OpusAudioEncoder::Push(const int16_t* samples, uint32_t frames) {
    if (!encoder_ || !onPacket_ || samples == nullptr || frames == 0) {
        return;
    }
    pending_.insert(pending_.end(), samples, samples + size_t{frames} * kAudioChannels);

    size_t read = 0;
    // Encodes from an advancing read offset and erases the consumed prefix once at the end,
    // instead of shifting per block. E.g. 3000 pending values (1500 frames) give one packet and
    // leave 1080 values.
    while (pending_.size() - read >= kBlockSamples) {
        const opus_int32 size =
            encode_(encoder_.get(), pending_.data() + read, static_cast<int>(kFrameSize),
                    output_.data(), static_cast<opus_int32>(output_.size()));
        // A return of 0 emits and logs nothing but still advances the timestamp below.
        if (size > 0) {
            onPacket_(output_.data(), static_cast<size_t>(size), timestamp_);
        } else if (size < 0) {
            Log(LogLevel::Error,
                std::string("OpusAudioEncoder: encode error: ") + opus_strerror(size));
        }
        // The timestamp counts samples, not packets: a lost frame still takes its 20 ms.
        timestamp_ += kFrameSize;
        read += kBlockSamples;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read));
}

void OpusAudioEncoder::Reset() {
    pending_.clear();
    timestamp_ = 0;
    if (encoder_) {
        // Clears the codec's history so the next packet does not depend on audio from before the
        // Reset.
        opus_encoder_ctl(encoder_.get(), OPUS_RESET_STATE);
    }
}

uint32_t OpusAudioEncoder::pendingFrames() const {
    return static_cast<uint32_t>(pending_.size() / kAudioChannels);
}

}  // namespace sk
