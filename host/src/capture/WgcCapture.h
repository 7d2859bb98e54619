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
// and at least one per second while there is something to show.
// Thread safety: Initialize, SetTarget, Start, Stop and TargetWindowExists belong to one
// driving thread; IsRunning may be read anywhere. Stop must not be called from the frame
// callback's own thread other than to end capture (it then finishes at the next Start or at
// destruction). The device given to Initialize must outlive the capture.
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
    // primary monitor.
    void SetTarget(const std::string& fragment);
    // Whether a window matching the target exists now; false for an empty target.
    bool TargetWindowExists();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> running_{false};
};

}  // namespace sk
