#pragma once

#include <chrono>
#include <cstdint>

namespace sk {

// Flood control for one connection: a token bucket of messages, refilled at the configured
// rate and holding a few seconds' worth, so that the bursts a browser sends while it gathers
// candidates pass and a steady flood does not. A connection that keeps flooding is to be
// closed.
//
// Thread safety: none. Every call comes from the server's single I/O thread.
class FloodControl {
  public:
    enum class Verdict {
        Pass,  // the message may be handled
        Drop,  // over the rate: ignore it
        Close  // over the rate for too long: ignore it and close the connection
    };

    explicit FloodControl(double messagesPerSecond);

    // Takes the token of one message that has just arrived.
    Verdict Take();
    // A host's budget, from now on.
    void RaiseForHost();

  private:
    using Clock = std::chrono::steady_clock;

    double messagesPerSecond_;
    double rateFactor_ = 1;
    double allowance_;  // messages that may pass now
    Clock::time_point lastRefill_;
    std::uint64_t drops_ = 0;  // consecutive messages dropped for the rate
};

}  // namespace sk
