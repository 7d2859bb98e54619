#pragma once

#include <string>

namespace sk {

// Where skylark-bus listens and the host connects: SK_BUS_SOCKET when set and not empty, else
// "$XDG_RUNTIME_DIR/skylark-bus.sock", else "/tmp/skylark-bus-<uid>.sock".
std::string BusSocketPath();

inline constexpr const char* kBusSocketVariable = "SK_BUS_SOCKET";

}  // namespace sk
