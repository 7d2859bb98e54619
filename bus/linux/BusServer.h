#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bus/BusService.h"

namespace sk::bus {

// skylark-bus's socket: a Unix SOCK_SEQPACKET socket, one request per packet, each answered
// before the next is read, so a client with several requests in flight gets the replies in the
// order of its requests. Several clients may connect, all of this user (a connection from
// another user id is closed at once); a client that disconnects gets its controllers unplugged.
// Everything runs on the thread that calls Run.
class BusServer {
  public:
    // Connections beyond this are closed at once.
    static constexpr std::size_t kMaxClients = 32;

    explicit BusServer(BusService& service);
    ~BusServer();
    BusServer(const BusServer&) = delete;
    BusServer& operator=(const BusServer&) = delete;

    // Creates the socket at `path` (mode 0600) in a private folder (see PrivateSocketPath; a
    // missing last folder is made with mode 0700). A stale socket file left by a bus that died
    // is replaced; a path where another bus answers, or that is not a socket, or a folder that
    // another user could change, is refused. False after an ERROR line.
    bool Listen(const std::string& path);

    // Serves until Stop; then unplugs every controller and removes the socket file.
    void Run();

    // Ends Run. Callable from any thread and from a signal handler.
    void Stop();

  private:
    void Accept();
    // False when the client has gone (or misbehaved) and was dropped.
    bool Serve(int fd, std::uint32_t client);
    void Drop(int fd);

    BusService& service_;
    std::string path_;
    int listenFd_ = -1;
    int stopFd_ = -1;  // an eventfd written by Stop
    std::uint32_t nextClient_ = 1;
    std::map<int, std::uint32_t> clients_;  // socket -> client id; touched only by Run's thread
};

}  // namespace sk::bus
