#include "capture/FramePool.h"

#include <utility>

namespace sk {

FramePool::FramePool(size_t capacity, Factory factory)
    : capacity_(capacity), factory_(std::move(factory)) {}

TexturePtr FramePool::Lease(const std::shared_ptr<Slot>& slot) {
    slot->leased.store(true, std::memory_order_relaxed);
    // The lease shares the slot, not the texture's own count: its end marks the slot free
    // (release: the holder's reads happen before the next write into the texture), and the
    // slot keeps the texture alive for a lease that outlives the pool.
    return TexturePtr(slot->texture.get(),
                      [slot](Texture*) { slot->leased.store(false, std::memory_order_release); });
}

TexturePtr FramePool::Acquire(uint32_t width, uint32_t height) {
    allLeased_ = false;
    std::shared_ptr<Slot>* freeOfOtherSize = nullptr;
    for (std::shared_ptr<Slot>& slot : slots_) {
        if (slot->leased.load(std::memory_order_acquire)) {
            continue;
        }
        if (slot->texture->width() == width && slot->texture->height() == height) {
            return Lease(slot);
        }
        freeOfOtherSize = &slot;
    }
    if (freeOfOtherSize == nullptr && slots_.size() >= capacity_) {
        allLeased_ = true;
        return nullptr;
    }
    if (freeOfOtherSize != nullptr) {
        // Nobody holds it: dropped before its replacement is made, so the pool never holds
        // more than its capacity.
        slots_.erase(slots_.begin() + (freeOfOtherSize - slots_.data()));
    }
    TexturePtr texture = factory_(width, height);
    if (!texture) {
        return nullptr;
    }
    auto slot = std::make_shared<Slot>();
    slot->texture = std::move(texture);
    slots_.push_back(slot);
    return Lease(slot);
}

void FramePool::Clear() {
    slots_.clear();
}

}  // namespace sk
