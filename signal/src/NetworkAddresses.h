#pragma once

#include <string>
#include <vector>

namespace sk {

// The IPv4 addresses of this machine's interfaces that are up, loopback excluded, in the
// kernel's order: where players on the local network can reach us.
std::vector<std::string> LocalNetworkAddresses();

}  // namespace sk
