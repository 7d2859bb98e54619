/*
 * Serves a BusService over a Unix SOCK_SEQPACKET socket from one thread. Listen checks the path
 * and clears a stale socket left by a dead bus. It binds with no group or other rights. Run then
 * polls the stop eventfd, the listening socket and every client. Each readable client gets one
 * packet through Serve, which hands it to the service and sends back one reply. Drop closes a
 * client and has the service unplug its pads. Stop may be called from another thread or a signal
 * handler. Run then drops all clients, unplugs everything and removes the socket file.
 */
#include "bus/linux/BusServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "input/linux/BusSocketPath.h"
#include "log/Log.h"

namespace sk::bus {
namespace {

std::string ErrnoText() {
    return std::strerror(errno);
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path (108 bytes on Linux), so a path of at
    // most 107 bytes is accepted.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether some process accepts connections on the socket at `path`.
bool SomeoneListens(const sockaddr_un& address) {
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    // connect succeeds only while a process listens; a socket file left by a dead process is
    // refused.
    const bool answered =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    return answered;
}

}  // namespace

BusServer::BusServer(BusService& service) : service_(service) {
    // Failure is not reported here: Listen checks stopFd_ and refuses to start without it.
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BusServer::~BusServer() {
    for (const auto& [fd, client] : clients_) {
        close(fd);
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        // Only a server that listened removes the socket file, so a failed Listen never deletes
        // another bus's socket.
        unlink(path_.c_str());
    }
    if (stopFd_ >= 0) {
        close(stopFd_);
    }
}

bool BusServer::Listen(const std::string& requestedPath) {
    // In a folder that another local user could change, that user could replace the socket
    // with their own and receive the host's controller requests: refuse such a place.
    std::string why;
    const std::optional<std::string> resolved = PrivateSocketPath(requestedPath, true, why);
    if (!resolved) {
        Log(LogLevel::Error, "skylark-bus: refusing to listen on " + requestedPath + ": " + why);
        return false;
    }
    const std::string& path = *resolved;
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        Log(LogLevel::Error, "skylark-bus: socket path too long or empty: " + path);
        return false;
    }
    if (stopFd_ < 0) {
        Log(LogLevel::Error, "skylark-bus: eventfd failed (" + ErrnoText() + ")");
        return false;
    }
    struct stat info {};
    // An existing path is handled by what it is: a non-socket is refused, a live socket is
    // refused, and a dead one is unlinked.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            Log(LogLevel::Error, "skylark-bus: " + path + " exists and is not a socket");
            return false;
        }
        if (SomeoneListens(address)) {
            Log(LogLevel::Error, "skylark-bus: another bus is already listening on " + path);
            return false;
        }
        unlink(path.c_str());  // left behind by a bus that did not stop cleanly
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Log(LogLevel::Error, "skylark-bus: socket failed (" + ErrnoText() + ")");
        return false;
    }
    // Only this user may plug controllers: the socket is created without group or other rights.
    const mode_t previousMask = umask(0077);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    umask(previousMask);
    if (!bound || listen(fd, 16) != 0) {
        Log(LogLevel::Error, "skylark-bus: cannot listen on " + path + " (" + ErrnoText() + ")");
        close(fd);
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    Log(LogLevel::Info, "skylark-bus: listening on " + path);
    return true;
}

void BusServer::Stop() {
    const std::uint64_t one = 1;
    // write() is async-signal-safe; a full counter already means "stop".
    [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof(one));
}

void BusServer::Run() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        // Index 0 is the stop event and 1 the listening socket; clients start at 2. The list is
        // rebuilt each pass because clients come and go.
        fds.push_back({stopFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (const auto& [fd, client] : clients_) {
            fds.push_back({fd, POLLIN, 0});
        }
        // No timeout: the loop wakes only for a stop, a connection or a packet. A signal
        // interrupting the wait is retried.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log(LogLevel::Error, "skylark-bus: poll failed (" + ErrnoText() + ")");
            break;
        }
        // Stop wins over pending packets: any event on the eventfd ends the loop before clients
        // are served.
        if (fds[0].revents != 0) {
            break;
        }
        // A hang-up or error also sets revents; Serve then reads 0 or an error and the client is
        // dropped.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const auto it = clients_.find(fds[i].fd);
            if (it != clients_.end() && !Serve(it->first, it->second)) {
                Drop(fds[i].fd);
            }
        }
        // New connections are accepted after serving, so a new client joins the poll set on the
        // next pass.
        if (fds[1].revents & POLLIN) {
            Accept();
        }
    }
    // Each Drop unplugs that client's pads; UnplugAll then clears any left, before the socket file
    // is removed.
    while (!clients_.empty()) {
        Drop(clients_.begin()->first);
    }
    service_.UnplugAll();
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(path_.c_str());
    }
    Log(LogLevel::Info, "skylark-bus: stopped");
}

void BusServer::Accept() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // Only this user's programs may plug controllers, whatever the socket's permissions say.
    const std::optional<uid_t> peer = PeerUserId(fd);
    // An unknown peer (nullopt) never equals the effective user, so it is refused too.
    if (peer != geteuid()) {
        Log(LogLevel::Warn, "skylark-bus: refused a connection from " +
                                (peer ? "user " + std::to_string(*peer) : "an unknown user") +
                                " (this bus serves user " + std::to_string(geteuid()) + " only)");
        close(fd);
        return;
    }
    if (clients_.size() >= kMaxClients) {
        Log(LogLevel::Warn, "skylark-bus: too many clients; connection refused");
        close(fd);
        return;
    }
    // Client numbers only grow during a run, so a later connection never inherits a dropped
    // client's pads.
    const std::uint32_t client = nextClient_++;
    clients_.emplace(fd, client);
    Log(LogLevel::Info, "skylark-bus: client " + std::to_string(client) + " connected");
}

bool BusServer::Serve(int fd, std::uint32_t client) {
    // Larger than any request, so that an oversized packet is seen whole and refused.
    std::array<std::uint8_t, 256> packet{};
    // For a sequenced-packet socket, MSG_TRUNC makes recv return the packet's full length even
    // when it exceeded the buffer.
    const ssize_t received = recv(fd, packet.data(), packet.size(), MSG_TRUNC);
    if (received < 0) {
        // Nothing to read yet keeps the client; any other error drops it.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    // Zero means the peer closed the connection.
    if (received == 0) {
        return false;
    }
    const std::size_t length = std::min(static_cast<std::size_t>(received), packet.size());
    std::array<std::uint8_t, kMaxReplyPacket> reply{};
    std::size_t replyLength = 0;
    // An oversized packet gets an invalid-parameter reply with no output, and the client stays
    // connected.
    if (static_cast<std::size_t>(received) > packet.size()) {
        WriteU32(reply.data(), kErrorInvalidParameter);
        replyLength = kReplyHeaderSize;
    } else {
        replyLength = service_.Handle(client, std::span(packet.data(), length), reply);
    }
    // A client keeps at most kMaxRequestsInFlight requests unanswered, so the socket has room
    // for this reply; one that lets the replies pile up unread is dropped.
    return send(fd, reply.data(), replyLength, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(replyLength);
}

void BusServer::Drop(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) {
        return;
    }
    const std::uint32_t client = it->second;
    clients_.erase(it);
    close(fd);
    // The client leaves clients_ first; the service then unplugs its pads with clientGone set.
    service_.Disconnect(client);
    Log(LogLevel::Info, "skylark-bus: client " + std::to_string(client) + " disconnected");
}

}  // namespace sk::bus
