#include "input/linux/SocketBusTransport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "input/BusProtocol.h"
#include "input/linux/BusSocketPath.h"
#include "input/linux/SocketBusDevice.h"
#include "log/Log.h"

namespace sk {

SocketBusTransport::SocketBusTransport(std::string socketPath)
    : socketPath_(std::move(socketPath)) {}

std::vector<std::string> SocketBusTransport::FindBusInterfaces() {
    struct stat info {};
    // A link is listed too, so that Open can say why it is refused.
    if (lstat(socketPath_.c_str(), &info) != 0 ||
        !(S_ISSOCK(info.st_mode) || S_ISLNK(info.st_mode))) {
        return {};
    }
    return {socketPath_};
}

std::unique_ptr<IBusDevice> SocketBusTransport::Open(const std::string& path,
                                                     std::uint32_t& error) {
    const auto refuse = [&](const std::string& reason) -> std::unique_ptr<IBusDevice> {
        Log(LogLevel::Error, "Bus: refusing the controller bus at " + path + ": " + reason);
        error = bus::kErrorAccessDenied;
        return nullptr;
    };
    // Another local user must not be able to stand in for the bus: the socket must sit in a
    // private folder, belong to this user, and be served by a process of this user.
    std::string why;
    const std::optional<std::string> resolved = PrivateSocketPath(path, false, why);
    if (!resolved) {
        return refuse(why);
    }
    const uid_t me = geteuid();
    struct stat info {};
    if (lstat(resolved->c_str(), &info) != 0) {
        error = bus::kErrorDeviceNotConnected;
        return nullptr;
    }
    if (!S_ISSOCK(info.st_mode)) {
        return refuse(S_ISLNK(info.st_mode) ? "it is a symbolic link" : "it is not a socket");
    }
    if (info.st_uid != me) {
        return refuse("the socket belongs to user " + std::to_string(info.st_uid) +
                      ", not to this user (" + std::to_string(me) + ")");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (resolved->size() >= sizeof(address.sun_path)) {
        error = bus::kErrorInvalidParameter;
        return nullptr;
    }
    std::memcpy(address.sun_path, resolved->c_str(), resolved->size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = bus::kErrorNoResources;
        return nullptr;
    }
    // A bus too busy to accept must not hold the caller for longer than a reply may take.
    const timeval timeout{
        std::chrono::duration_cast<std::chrono::seconds>(SocketBusDevice::kReplyTimeout).count(),
        0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = errno == EACCES ? bus::kErrorAccessDenied : bus::kErrorDeviceNotConnected;
        close(fd);
        return nullptr;
    }
    const std::optional<uid_t> server = PeerUserId(fd);
    if (server != me) {
        close(fd);
        return refuse(server ? "it is served by user " + std::to_string(*server) +
                                   ", not by this user (" + std::to_string(me) + ")"
                             : "the user serving it cannot be told");
    }
    error = bus::kErrorSuccess;
    return std::make_unique<SocketBusDevice>(fd);
}

std::shared_ptr<IBusTransport> MakePlatformBusTransport() {
    return std::make_shared<SocketBusTransport>(BusSocketPath());
}

}  // namespace sk
