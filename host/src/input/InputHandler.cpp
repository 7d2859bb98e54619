/*
 * Turns one raw "input" message into a controller report: the peer's sequence record filters it,
 * then the hub sends it to the seat read at that very moment.
 */
#include "input/InputHandler.h"

#include <string>

#include "input/ViGEmHub.h"
#include "log/Log.h"

namespace sk {

void HandleInputMessage(PeerInput& peer, ViGEmHub& hub, const std::uint8_t* bytes,
                        std::size_t size) {
    const std::optional<InputMessage> message = DecodeInput(peer.sequence, bytes, size);
    if (!message) {
        return;
    }
    const int seat = peer.seat.load();
    // fetch_add returns the count before the increment, so only the very first accepted message
    // sees 0 and logs.
    if (peer.acceptedMessages.fetch_add(1) == 0) {
        Log(LogLevel::Info, "INPUT: primer paquete (Mando " + std::to_string(seat) + ")");
    }
    hub.Update(seat, *message);
}

InputHandler MakeInputHandler(std::weak_ptr<PeerInput> peer, ViGEmHub& hub) {
    return [peer = std::move(peer), &hub](const std::uint8_t* bytes, std::size_t size) {
        const std::shared_ptr<PeerInput> alive = peer.lock();
        if (!alive) {
            return;
        }
        HandleInputMessage(*alive, hub, bytes, size);
    };
}

}  // namespace sk
