#pragma once

#include <atomic>

namespace sk {

// Tells a prompt on screen to close at once: its question was settled elsewhere, or the
// program is stopping. A waiting prompt watches pollDescriptor(), which turns readable when the
// interrupt fires, beside its own input.
//
// Threads: Fire from any thread; Reset only while no prompt is on screen.
class ApprovalInterrupt {
  public:
    ApprovalInterrupt();
    ~ApprovalInterrupt();
    ApprovalInterrupt(const ApprovalInterrupt&) = delete;
    ApprovalInterrupt& operator=(const ApprovalInterrupt&) = delete;

    void Fire();
    void Reset();
    bool fired() const { return fired_.load(); }
    // A descriptor to poll for reading (-1 when none could be made: then prompts poll fired()).
    int pollDescriptor() const { return fd_; }

  private:
    std::atomic<bool> fired_{false};
    int fd_ = -1;
};

}  // namespace sk
