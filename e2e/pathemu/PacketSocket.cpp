#include "PacketSocket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace sk {

namespace {

// Larger than any frame with offloads off (the lab turns them off); a larger one is dropped.
constexpr std::size_t kMaxFrameBytes = 16384;
constexpr int kSocketBufferBytes = 4 << 20;

std::string failed(const std::string& step, const std::string& device) {
    return step + " on " + device + ": " + std::strerror(errno);
}

}  // namespace

std::optional<PacketSocket> PacketSocket::open(const std::string& device, std::string& error) {
    const unsigned index = ::if_nametoindex(device.c_str());
    if (index == 0) {
        error = "no interface " + device;
        return std::nullopt;
    }
    UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (!fd.valid()) {
        error = failed("socket(AF_PACKET)", device);
        return std::nullopt;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = failed("bind", device);
        return std::nullopt;
    }
    packet_mreq membership{};
    membership.mr_ifindex = static_cast<int>(index);
    membership.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(fd.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0) {
        error = failed("promiscuous mode", device);
        return std::nullopt;
    }
    // Without this the socket would read back every frame it forwards out of this interface.
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) {
        error = failed("PACKET_IGNORE_OUTGOING", device);
        return std::nullopt;
    }
    // Bursts at high rates outrun the default buffers; a failure here only costs headroom.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    return PacketSocket(std::move(fd));
}

std::optional<Frame> PacketSocket::receive() {
    Frame frame(kMaxFrameBytes);
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), frame.data(), frame.size(), MSG_TRUNC);
        if (n < 0) {
            return std::nullopt;  // EAGAIN: nothing waiting (other errors: try again later)
        }
        if (static_cast<std::size_t>(n) <= frame.size()) {
            frame.resize(static_cast<std::size_t>(n));
            return frame;
        }
        // Truncated (offloads left on): skip it and look at the next one.
    }
}

bool PacketSocket::send(const Frame& frame) {
    return ::send(fd_.get(), frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

}  // namespace sk
