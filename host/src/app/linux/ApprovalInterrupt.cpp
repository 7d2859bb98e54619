#include "app/ApprovalInterrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace sk {

ApprovalInterrupt::ApprovalInterrupt() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ApprovalInterrupt::~ApprovalInterrupt() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void ApprovalInterrupt::Fire() {
    fired_ = true;
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        // A full counter is readable already, which is all a waiting prompt needs.
        [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof(one));
    }
}

void ApprovalInterrupt::Reset() {
    fired_ = false;
    if (fd_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = read(fd_, &count, sizeof(count));
    }
}

}  // namespace sk
