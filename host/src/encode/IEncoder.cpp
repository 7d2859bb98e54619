/*
 * Base-class plumbing: requests made from other threads are stored in atomics for the encoder to
 * take during Encode, and EmitPacket forwards packets only when a callback is set.
 */
#include "encode/IEncoder.h"

#include <utility>

namespace sk {

void IEncoder::RequestKeyframe() {
    forceKeyframe_.store(true);
}

void IEncoder::SetBitrate(int32_t kbps) {
    pendingBitrateKbps_.store(kbps);
}

void IEncoder::SetPacketCallback(PacketCallback callback) {
    onPacket_ = std::move(callback);
}

void IEncoder::EmitPacket(const uint8_t* data, uint64_t size, int64_t timestamp, bool keyframe) {
    if (onPacket_) {
        onPacket_(EncodedPacket{data, size, timestamp, keyframe});
    }
}

}  // namespace sk
