#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "input/BusProtocol.h"
#include "input/BusTransport.h"

namespace sk {

// One connection to skylark-bus (a connected SOCK_SEQPACKET socket, owned). Requests of several
// threads are in flight at once, like overlapped requests on one handle of the driver. The bus
// answers a connection's requests in order, so the device keeps its calls in the order their
// packets went out, and the waiting caller that happens to read a reply hands it to the oldest
// call (there is no reader thread; a lone caller reads its own reply). At most
// kMaxRequestsInFlight requests are unanswered; more callers wait their turn. A reply that does
// not fit the oldest call's request (or comes when nothing is asked), a failure on the socket
// itself, or a request unanswered within the reply timeout closes the connection: every request
// in flight fails and later ones fail at once with the "not connected" error.
//
// Thread safety: Request may be called from any number of threads at once; the destructor must
// not run while a Request is in progress.
class SocketBusDevice : public IBusDevice {
  public:
    // Long enough for a bus creating a controller on a busy machine; short enough that a hung
    // bus cannot freeze the input path for long.
    static constexpr std::chrono::milliseconds kReplyTimeout{2000};

    // Takes `fd`; `replyTimeout` is shorter in tests.
    explicit SocketBusDevice(int fd, std::chrono::milliseconds replyTimeout = kReplyTimeout);
    ~SocketBusDevice() override;
    SocketBusDevice(const SocketBusDevice&) = delete;
    SocketBusDevice& operator=(const SocketBusDevice&) = delete;

    std::uint32_t Request(std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output) override;

  private:
    // One request in flight: where its answer goes, and the thread waiting for it.
    struct Call {
        bool busy = false;
        std::span<std::uint8_t> output;  // the caller's, who waits until `answered` or closed
        bool answered = false;
        std::uint32_t error = 0;
        std::condition_variable wake;
    };
    using Clock = std::chrono::steady_clock;
    using Lock = std::unique_lock<std::mutex>;

    // A free call slot for a new request, or calls_.size() when all are in flight.
    std::size_t FreeCall() const;
    // Waits for the call's answer, reading replies (for every caller) while nobody else does.
    std::uint32_t Await(Lock& lock, std::size_t call, Clock::time_point deadline);
    // Reads replies until the call is answered or the connection closes; false on a timeout.
    bool ReadReplies(Lock& lock, std::size_t call, Clock::time_point deadline);
    // Hands one received reply to the oldest call; closes the connection when it does not fit.
    void Deliver(std::span<const std::uint8_t> reply, std::size_t length);
    void Finish(std::size_t call);
    // Marks the connection gone and wakes every waiter; the descriptor stays open (shut down)
    // until the destructor, so that no other thread can find its number reused.
    void CloseLocked();

    const int fd_;
    const std::chrono::milliseconds replyTimeout_;

    bool closed_ = false;
    bool reading_ = false;  // a waiting caller is reading replies for everyone
    std::array<Call, bus::kMaxRequestsInFlight> calls_;
    // The busy calls in the order their packets went out: oldest at sent_[sentHead_].
    std::array<std::size_t, bus::kMaxRequestsInFlight> sent_{};
    std::size_t sentHead_ = 0;
    std::size_t sentCount_ = 0;
    // Woken when a call slot frees up.
    std::condition_variable room_;
    // Guards everything above. Held across the send of one packet (which never waits: the
    // socket has room for every request in flight) so that the order on the wire is the order
    // of sent_; never held across a receive.
    std::mutex mutex_;
};

}  // namespace sk
