#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Frame.h"
#include "UniqueFd.h"

namespace sk {

// A raw AF_PACKET socket bound to one interface: every frame that arrives there (promiscuous,
// without the frames this socket itself sends), and frames sent out of it unchanged.
// Non-blocking.
//
// Thread safety: none; the emulator's single loop owns it.
class PacketSocket {
  public:
    // Nothing, with `error` naming the step that failed, when the interface cannot be opened.
    static std::optional<PacketSocket> open(const std::string& device, std::string& error);

    int fd() const { return fd_.get(); }

    // The next frame waiting, or nothing when none is (or the one waiting was too large).
    std::optional<Frame> receive();

    // False when the kernel refused the frame (its queue full); the frame is then lost.
    bool send(const Frame& frame);

  private:
    explicit PacketSocket(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

}  // namespace sk
