#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "capture/CapturePlatform.h"
#include "capture/IFrameSource.h"

namespace sk {

// Captures one window (found by a title fragment) or the primary monitor and delivers its
// frames, on a delivery thread of its own, when the picture changes: at most 60 per second
// and at least one per second while there is something to show. A window target that matches
// no window fails Start; only an empty target captures the monitor.
// Thread safety: Initialize, SetTarget, Start, Stop and TargetWindowExists belong to one
// driving thread; IsRunning may be read anywhere. From the frame callback's own thread the
// capture may only be stopped (the thread is then joined at the next Start or at destruction)
// or destroyed (the thread then ends on its own and frees what is left). The device given to
// Initialize must outlive the capture.
class WgcCapture : public IFrameSource {
  public:
    WgcCapture();
    explicit WgcCapture(std::unique_ptr<CapturePlatform> platform);
    ~WgcCapture() override;
    WgcCapture(const WgcCapture&) = delete;
    WgcCapture& operator=(const WgcCapture&) = delete;

    bool Initialize(GpuDevice* device) override;
    bool Start(std::function<void(const CapturedFrame&)> onFrame) override;
    void Stop() override;
    bool IsRunning() const override { return running_.load(); }

    // The title fragment of the window to capture from the next Start on; empty means the
    // primary monitor. A fragment that matches no window when Start runs makes it fail.
    void SetTarget(const std::string& fragment);
    // Whether a window matching the target exists now; false for an empty target.
    bool TargetWindowExists();

  private:
    struct Impl;
    // Shared with the delivery thread, which may outlive a capture destroyed from its own
    // callback.
    std::shared_ptr<Impl> impl_;
    std::atomic<bool> running_{false};
};

}  // namespace sk
