#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "app/FrameMailbox.h"
#include "capture/CapturedFrame.h"

namespace sk {

// The encode half of the video pipeline: its own thread takes the newest scaled frame from a
// one-frame mailbox and hands it to the encoders (one per codec group), so that capture and scaling
// of frame n+1 overlap the encoding of frame n. A frame still waiting when a newer one arrives is
// dropped and counted. The scaled pictures live in a pool of three textures (one being
// encoded, one waiting, one being written), so no frame is copied on its way.
// Thread safety: AcquireTarget and Submit from one producer thread (capture); Drain and Stop
// from any thread while that producer is quiet; dropped/encoded from any thread.
class EncodeStage {
  public:
    struct Ports {
        std::function<bool(const CapturedFrame& frame)> encode;
        std::function<TexturePtr(uint32_t width, uint32_t height)> createTexture;
    };

    explicit EncodeStage(Ports ports);
    ~EncodeStage();
    EncodeStage(const EncodeStage&) = delete;
    EncodeStage& operator=(const EncodeStage&) = delete;

    // A texture of this size that neither the encoder nor the mailbox holds, to scale the next
    // frame into; null when none can be made.
    TexturePtr AcquireTarget(uint32_t width, uint32_t height);
    // Hands a frame to the encode thread; a frame still waiting is dropped in its favour.
    void Submit(CapturedFrame frame);
    // Discards the waiting frame and returns once the encoder is idle (capture switch).
    void Drain();
    // Ends the thread; frames submitted afterwards are dropped. Called by the destructor too.
    void Stop();

    uint64_t dropped() const { return mailbox_.dropped(); }
    uint64_t encoded() const;

  private:
    static constexpr size_t kPoolSize = 3;

    void Run();
    void Release(const Texture* texture);

    Ports ports_;
    FrameMailbox mailbox_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::array<TexturePtr, kPoolSize> pool_;
    std::array<bool, kPoolSize> busy_{};  // in the mailbox or in the encoder
    int inFlight_ = 0;                    // frames submitted and neither encoded nor discarded
    uint64_t encoded_ = 0;
    std::thread thread_;
};

}  // namespace sk
