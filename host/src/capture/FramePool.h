#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/Texture.h"

namespace sk {

// The bounded set of textures capture writes pictures into. Each texture goes out on a lease
// (a TexturePtr whose last copy hands the texture back instead of freeing it), so a frame that
// a consumer still reads is never written again, however long it is held. Leases may outlive
// the pool: the texture, and whatever memory backs it, lives until the last lease ends.
// Thread safety: Acquire, Clear and the counts belong to one thread (the capture's delivery
// thread); leases may be copied and released on any thread.
class FramePool {
  public:
    using Factory = std::function<TexturePtr(uint32_t width, uint32_t height)>;

    FramePool(size_t capacity, Factory factory);
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A lease on a texture of this size that nobody holds: a free one of that size, else one
    // made in place of a free one of another size or in a free place. Null when every texture
    // is leased (see AllLeased) or the factory fails.
    TexturePtr Acquire(uint32_t width, uint32_t height);
    // Whether the last Acquire failed because every place held a leased texture.
    bool AllLeased() const { return allLeased_; }
    // Drops every texture; leased ones live on until their leases end.
    void Clear();

    size_t capacity() const { return capacity_; }
    // Textures the pool holds now (leased or not).
    size_t size() const { return slots_.size(); }

  private:
    struct Slot {
        TexturePtr texture;
        std::atomic<bool> leased{false};
    };
    static TexturePtr Lease(const std::shared_ptr<Slot>& slot);

    size_t capacity_;
    Factory factory_;
    std::vector<std::shared_ptr<Slot>> slots_;
    bool allLeased_ = false;
};

}  // namespace sk
