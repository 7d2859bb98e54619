#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace sk {

// The connections open right now, in all and per remote address.
struct ConnectionCounts {
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> perAddress;  // not this PC, not proxies
};

// Counts a connection against the global and per-address limits for as long as it lives; it
// moves with the connection from one session object to the next.
//
// Thread safety: none. Every call comes from the server's single I/O thread.
class ConnectionCounter {
  public:
    // `perAddress`: count it against its address now (false for this PC and for a proxy,
    // whose clients are known only from their requests).
    ConnectionCounter(ConnectionCounts& counts, std::size_t maxPerAddress, std::string address,
                      bool perAddress);
    ~ConnectionCounter();
    ConnectionCounter(ConnectionCounter&& other) noexcept;
    ConnectionCounter& operator=(ConnectionCounter&&) = delete;

    // Counts a proxied connection against the client it turned out to carry; false (and not
    // counted) when that client is at its limit.
    bool AttributeTo(const std::string& address);

  private:
    ConnectionCounts* counts_;  // null once moved from
    std::size_t maxPerAddress_;
    std::string address_;
    bool counted_;
};

}  // namespace sk
