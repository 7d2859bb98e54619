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

}  // namespace sk
