#pragma once

#include <functional>

#include "capture/CapturedFrame.h"
#include "capture/GpuDevice.h"

namespace sk {

// A source of captured frames on the shared device. The frame callback runs on the source's
// own delivery thread; the frame's texture stays unchanged as long as a copy of its pointer is
// held (see CapturedFrame).
class IFrameSource {
  public:
    virtual ~IFrameSource() = default;
    // Binds the source to the device every frame texture is made on.
    virtual bool Initialize(GpuDevice* device) = 0;
    // Starts delivering frames to `onFrame`.
    virtual bool Start(std::function<void(const CapturedFrame&)> onFrame) = 0;
    // Ends delivery; once it returns no callback runs any more.
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
};

}  // namespace sk
