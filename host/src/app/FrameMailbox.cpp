/*
 * Keeps at most one frame under one mutex: a writer overwrites it and counts the loss, a reader
 * blocks on ready_ until it is filled or the box is closed, and after closing writes are refused.
 */
#include "app/FrameMailbox.h"

#include <utility>

namespace sk {

std::optional<CapturedFrame> FrameMailbox::Put(CapturedFrame frame) {
    std::optional<CapturedFrame> replaced;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            // The refused frame goes back to the caller, which still owns it and can release its
            // texture.
            return frame;
        }
        if (slot_) {
            replaced = std::move(slot_);
            ++dropped_;
        }
        slot_ = std::move(frame);
    }
    ready_.notify_one();
    return replaced;
}

std::optional<CapturedFrame> FrameMailbox::Take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || slot_.has_value(); });
    // Closing wins even over a waiting frame, so Take returns nothing once Close has run.
    if (closed_) {
        return std::nullopt;
    }
    std::optional<CapturedFrame> frame = std::move(slot_);
    slot_.reset();
    return frame;
}

std::optional<CapturedFrame> FrameMailbox::Clear() {
    std::lock_guard lock(mutex_);
    std::optional<CapturedFrame> frame = std::move(slot_);
    slot_.reset();
    return frame;
}

void FrameMailbox::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        slot_.reset();
    }
    ready_.notify_all();
}

uint64_t FrameMailbox::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

const Texture* FrameMailbox::waitingTexture() const {
    std::lock_guard lock(mutex_);
    return slot_ ? slot_->texture.get() : nullptr;
}

}  // namespace sk
