#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace sk {

// Where skylark-bus listens and the host connects: SK_BUS_SOCKET when set and not empty, else
// "$XDG_RUNTIME_DIR/skylark-bus.sock", else "/tmp/skylark-bus-<uid>/bus.sock".
std::string BusSocketPath();

inline constexpr const char* kBusSocketVariable = "SK_BUS_SOCKET";

// The bus socket must sit in a folder that no other local user can change, or another user
// could put a bus of their own in its place. PrivateSocketPath checks the folder that holds
// `socketPath`: it must belong to this user and be writable by nobody else, and every folder
// above it must belong to this user or to root and be writable by nobody else unless it is
// sticky (like /tmp, where nobody can move another's entries). With `create`, a missing last
// folder is made with mode 0700. Returns the socket path with the folder's links resolved (use
// it from then on: a link swapped later changes nothing), or nothing with the reason in `error`.
std::optional<std::string> PrivateSocketPath(const std::string& socketPath, bool create,
                                             std::string& error);

// The user id of the process at the other end of a connected Unix socket (for a listening
// socket, of the process that called listen), or nothing when the system does not say.
std::optional<uid_t> PeerUserId(int fd);

}  // namespace sk
