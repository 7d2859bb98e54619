#pragma once

namespace sk {

// How a sk::PeerConnection reaches its player, chosen by the caller (serve mode reads it once at
// start from its configuration).
struct PeerSettings {
    // ICE on loopback only: gather just a 127.0.0.1 candidate and contact no STUN or relay
    // server (a browser on the same machine, tests).
    bool loopbackOnly = false;
    // Video leaves through a pacer at the rate given to SetPacingRate; false: unpaced, as it
    // comes.
    bool paced = true;
};

}  // namespace sk
