#include "input/linux/SocketBusDevice.h"

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace sk {

SocketBusDevice::SocketBusDevice(int fd, std::chrono::milliseconds replyTimeout)
    : fd_(fd), replyTimeout_(replyTimeout) {
    // A receive never blocks longer than a reply may take.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(replyTimeout).count();
    const timeval timeout{static_cast<time_t>(micros / 1000000),
                          static_cast<suseconds_t>(micros % 1000000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

SocketBusDevice::~SocketBusDevice() {
    close(fd_);
}

std::uint32_t SocketBusDevice::Request(std::uint32_t code, std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) {
    std::array<std::uint8_t, bus::kMaxRequestPacket> packet{};
    const std::size_t length =
        bus::EncodeRequestPacket(code, input, static_cast<std::uint32_t>(output.size()), packet);
    if (length == 0 || output.size() > bus::kMaxOutputRecord) {
        return bus::kErrorInvalidParameter;
    }
    const Clock::time_point deadline = Clock::now() + replyTimeout_;
    Lock lock(mutex_);
    while (!closed_ && FreeCall() == calls_.size()) {
        if (room_.wait_until(lock, deadline) == std::cv_status::timeout && !closed_ &&
            FreeCall() == calls_.size()) {
            // Nothing in flight was answered for a whole timeout: the bus is hung.
            CloseLocked();
            return bus::kErrorTimeout;
        }
    }
    if (closed_) {
        return bus::kErrorDeviceNotConnected;
    }
    const std::size_t call = FreeCall();
    Call& slot = calls_[call];
    slot.busy = true;
    slot.output = output;
    slot.answered = false;
    slot.error = bus::kErrorSuccess;
    // MSG_DONTWAIT: with at most kMaxRequestsInFlight packets unread there is always room, so
    // a full socket means a bus that stopped reading.
    if (send(fd_, packet.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(length)) {
        CloseLocked();
        Finish(call);
        return bus::kErrorDeviceNotConnected;
    }
    sent_[(sentHead_ + sentCount_) % sent_.size()] = call;
    ++sentCount_;
    return Await(lock, call, deadline);
}

std::size_t SocketBusDevice::FreeCall() const {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        if (!calls_[i].busy) {
            return i;
        }
    }
    return calls_.size();
}

std::uint32_t SocketBusDevice::Await(Lock& lock, std::size_t call, Clock::time_point deadline) {
    for (;;) {
        Call& slot = calls_[call];
        if (slot.answered) {
            const std::uint32_t error = slot.error;
            Finish(call);
            return error;
        }
        if (closed_) {
            Finish(call);
            return bus::kErrorDeviceNotConnected;
        }
        if (!reading_) {
            reading_ = true;
            const bool inTime = ReadReplies(lock, call, deadline);
            reading_ = false;
            // The oldest caller still waiting takes over the reading.
            if (sentCount_ > 0) {
                calls_[sent_[sentHead_]].wake.notify_one();
            }
            if (!inTime) {
                // A late reply would be taken for the next request's: drop the connection.
                CloseLocked();
                Finish(call);
                return bus::kErrorTimeout;
            }
            continue;
        }
        if (slot.wake.wait_until(lock, deadline) == std::cv_status::timeout && !slot.answered &&
            !closed_) {
            CloseLocked();
            Finish(call);
            return bus::kErrorTimeout;
        }
    }
}

bool SocketBusDevice::ReadReplies(Lock& lock, std::size_t call, Clock::time_point deadline) {
    // One byte more than any reply, so that a longer one is seen as such.
    std::array<std::uint8_t, bus::kMaxReplyPacket + 1> reply{};
    while (!calls_[call].answered && !closed_) {
        if (Clock::now() >= deadline) {
            return false;
        }
        lock.unlock();
        ssize_t received = 0;
        do {
            received = recv(fd_, reply.data(), reply.size(), 0);
        } while (received < 0 && errno == EINTR);
        const bool timedOut = received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        lock.lock();
        if (timedOut) {
            return false;
        }
        if (received <= 0) {
            CloseLocked();
            return true;
        }
        Deliver(reply, static_cast<std::size_t>(received));
    }
    return true;
}

void SocketBusDevice::Deliver(std::span<const std::uint8_t> reply, std::size_t length) {
    if (sentCount_ == 0) {
        CloseLocked();  // an answer to nothing asked
        return;
    }
    Call& oldest = calls_[sent_[sentHead_]];
    sentHead_ = (sentHead_ + 1) % sent_.size();
    --sentCount_;
    const std::uint32_t error =
        length >= bus::kReplyHeaderSize ? bus::ReadU32(reply.data()) : bus::kErrorInvalidData;
    const std::size_t expected =
        bus::kReplyHeaderSize + (error == bus::kErrorSuccess ? oldest.output.size() : 0);
    if (length != expected) {
        // Not the answer to the oldest request: the replies can no longer be told apart.
        oldest.error = bus::kErrorInvalidData;
        CloseLocked();
    } else {
        std::copy_n(reply.begin() + bus::kReplyHeaderSize, length - bus::kReplyHeaderSize,
                    oldest.output.begin());
        oldest.error = error;
    }
    oldest.answered = true;
    oldest.wake.notify_one();
}

void SocketBusDevice::Finish(std::size_t call) {
    Call& slot = calls_[call];
    slot.busy = false;
    slot.answered = false;
    slot.output = {};
    room_.notify_one();
}

void SocketBusDevice::CloseLocked() {
    if (!closed_) {
        closed_ = true;
        // Wakes a caller blocked in recv and fails every later send.
        shutdown(fd_, SHUT_RDWR);
    }
    sentCount_ = 0;
    for (Call& call : calls_) {
        call.wake.notify_all();
    }
    room_.notify_all();
}

}  // namespace sk
