#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "input/InputMessage.h"

namespace sk {

class ViGEmHub;

// What the input handler needs of one player's record. The serve session keeps one inside each
// peer record, created with the peer (not started, no messages).
struct PeerInput {
    // Touched only by this peer's input handler (one message at a time).
    InputSequence sequence;
    // The player's controller seat (1 to 4, 0 while none); changed by the signaling thread, read
    // per message so that a seat change applies to the next message.
    std::atomic<int> seat{0};
    // Accepted messages so far.
    std::atomic<std::uint64_t> acceptedMessages{0};
};

// Handles one binary message of the peer's "input" channel: drops it when malformed or stale,
// logs "INPUT: primer paquete (Mando N)" for the peer's first accepted message, and hands the
// state to the hub for the peer's current seat. Allocates nothing after that first message.
void HandleInputMessage(PeerInput& peer, ViGEmHub& hub, const std::uint8_t* bytes,
                        std::size_t size);

// The handler to install as the peer connection's input callback. It holds the peer weakly
// (messages for a removed player are dropped) and the hub by reference: the hub must outlive
// the peer connection. For a peer record `p` holding a PeerInput `input`, pass
// std::shared_ptr<PeerInput>(p, &p->input) so that the handler watches the whole record.
// Calls for one peer must not overlap (a data channel delivers its messages one at a time).
using InputHandler = std::function<void(const std::uint8_t* bytes, std::size_t size)>;
InputHandler MakeInputHandler(std::weak_ptr<PeerInput> peer, ViGEmHub& hub);

}  // namespace sk
