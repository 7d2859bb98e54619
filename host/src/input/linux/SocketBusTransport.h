#pragma once

#include <string>

#include "input/BusTransport.h"

namespace sk {

// The bus reached through skylark-bus's Unix socket (SOCK_SEQPACKET, one request per packet).
// The one interface it finds is the socket, when something exists at its path. A device keeps
// one connection (a SocketBusDevice), on which concurrent requests are in flight together, each
// reply matched to its request by tag. A request that fails on the socket itself (or gets no
// answer within two seconds) closes the connection: later requests fail at once with the "not
// connected" error. A socket that another
// local user could have put there (outside a private folder, a link, a socket of another user)
// or that another user serves is refused with an ERROR line and the "access denied" error.
class SocketBusTransport : public IBusTransport {
  public:
    explicit SocketBusTransport(std::string socketPath);

    std::vector<std::string> FindBusInterfaces() override;
    std::unique_ptr<IBusDevice> Open(const std::string& path, std::uint32_t& error) override;

  private:
    std::string socketPath_;
};

}  // namespace sk
