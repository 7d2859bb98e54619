/*
 * Runs the encode thread behind a one-frame mailbox and tracks which of three pooled textures are
 * still held. The producer scales into a texture from AcquireTarget and passes it to Submit, which
 * marks it busy and counts it in flight. Release clears both when the encoder finishes the frame
 * or the mailbox drops it. One mutex guards the pool, busy flags and counters, and Drain waits on
 * idle_ until the in-flight count reaches zero.
 */
#include "app/EncodeStage.h"

#include <utility>

namespace sk {

EncodeStage::EncodeStage(Ports ports) : ports_(std::move(ports)) {
    thread_ = std::thread([this] { Run(); });
}

EncodeStage::~EncodeStage() {
    Stop();
}

TexturePtr EncodeStage::AcquireTarget(uint32_t width, uint32_t height) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < kPoolSize; ++i) {
        if (busy_[i]) {
            continue;
        }
        TexturePtr& texture = pool_[i];
        // A free slot that is empty or holds another size gets a new texture; a texture of the
        // requested size is handed out again.
        if (!texture || texture->width() != width || texture->height() != height) {
            texture = ports_.createTexture(width, height);
        }
        return texture;
    }
    return nullptr;  // cannot happen with one producer: at most two are busy
}

void EncodeStage::Submit(CapturedFrame frame) {
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < kPoolSize; ++i) {
            if (pool_[i] && pool_[i] == frame.texture) {
                busy_[i] = true;
            }
        }
        ++inFlight_;
    }
    // A frame pushed out by this one was never encoded, so its texture is freed here; the encode
    // thread never sees it.
    if (std::optional<CapturedFrame> replaced = mailbox_.Put(std::move(frame))) {
        Release(replaced->texture.get());
    }
}

void EncodeStage::Drain() {
    if (std::optional<CapturedFrame> waiting = mailbox_.Clear()) {
        Release(waiting->texture.get());
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
}

void EncodeStage::Stop() {
    mailbox_.Close();
    if (thread_.joinable()) {
        thread_.join();
    }
}

uint64_t EncodeStage::encoded() const {
    std::lock_guard lock(mutex_);
    return encoded_;
}

void EncodeStage::Run() {
    while (std::optional<CapturedFrame> frame = mailbox_.Take()) {
        const bool ok = ports_.encode(*frame);
        const Texture* texture = frame->texture.get();
        // Only the raw pointer is kept past this point, and it is used just to find the pool slot
        // to free.
        frame.reset();
        {
            std::lock_guard lock(mutex_);
            encoded_ += ok ? 1 : 0;
        }
        Release(texture);
    }
    // Closed: whatever the mailbox still held is gone; nobody waits for it any more.
    std::lock_guard lock(mutex_);
    // Frames discarded by Close never reach Release, so the count is zeroed here to let a waiting
    // Drain return.
    inFlight_ = 0;
    idle_.notify_all();
}

void EncodeStage::Release(const Texture* texture) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < kPoolSize; ++i) {
        if (pool_[i].get() == texture) {
            busy_[i] = false;
        }
    }
    // The check keeps the count from going below zero after Run has zeroed it.
    if (inFlight_ > 0 && --inFlight_ == 0) {
        idle_.notify_all();
    }
}

}  // namespace sk
