/*
 * Walks the list from getifaddrs once. It keeps the IPv4 address of each entry whose interface is
 * up and not loopback, formatted as dotted text. When getifaddrs fails, the result is empty.
 */
#include "NetworkAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <memory>

namespace sk {

std::vector<std::string> LocalNetworkAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return addresses;
    }
    // freeifaddrs runs on every return from here on.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address, or with an IPv6 or other family, are skipped.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // When inet_ntop fails, only that entry is dropped.
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    return addresses;
}

}  // namespace sk
