#pragma once

#include <string>

namespace sk {

// One WebSocket as the broker sees it. The transport implements it.
//
// Thread safety: called only from the server's single I/O thread.
class IBrokerLink {
  public:
    virtual ~IBrokerLink() = default;
    // Queues one text frame.
    virtual void Send(std::string text) = 0;
    // Sends what is queued, then closes. The transport later reports OnClosed.
    virtual void Close() = 0;
};

// What the transport learnt about a connection when it was opened.
struct LinkInfo {
    std::string address;  // the client's address as text (a trusted proxy's word for it)
    bool thisPc = false;  // the game PC itself (see AccessPolicy): never because of a header
};

}  // namespace sk
