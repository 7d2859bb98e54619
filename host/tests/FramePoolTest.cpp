// The pool capture writes frames into: a leased texture is never handed out again while held,
// the pool never grows past its capacity, and a lease may outlive the pool.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capture/FramePool.h"

namespace {

// Counts the textures it makes and those still alive.
struct CountingFactory {
    std::shared_ptr<int> made = std::make_shared<int>(0);
    std::shared_ptr<int> live = std::make_shared<int>(0);

    sk::FramePool::Factory Make() {
        return [made = made, live = live](uint32_t width, uint32_t height) {
            ++*made;
            ++*live;
            // A texture whose end is counted, as a shared-memory segment's would be.
            auto counter = std::shared_ptr<void>(nullptr, [live](void*) { --*live; });
            auto storage = std::make_shared<std::vector<uint8_t>>(size_t{width} * height * 4);
            auto owner = std::make_shared<std::pair<std::shared_ptr<void>, decltype(storage)>>(
                counter, storage);
            return std::make_shared<sk::Texture>(width, height, size_t{width} * 4, storage->data(),
                                                 owner, sk::TextureFormat::B8G8R8X8);
        };
    }
};

TEST(FramePoolTest, HeldFrameIsNeverHandedOutAgainAndThePoolIsBounded) {
    CountingFactory factory;
    sk::FramePool pool(3, factory.Make());
    std::vector<sk::TexturePtr> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(pool.Acquire(64, 32));
        ASSERT_NE(held.back(), nullptr);
        held.back()->row(0)[0] = static_cast<uint8_t>(10 + i);
    }
    EXPECT_NE(held[0].get(), held[1].get());
    EXPECT_NE(held[1].get(), held[2].get());
    EXPECT_NE(held[0].get(), held[2].get());
    // Every texture held: nothing more, and nothing made beyond the capacity.
    EXPECT_EQ(pool.Acquire(64, 32), nullptr);
    EXPECT_TRUE(pool.AllLeased());
    EXPECT_EQ(*factory.made, 3);
    EXPECT_EQ(pool.size(), 3u);

    // A copy of a lease holds the texture as well: letting go of the first copy frees nothing.
    sk::TexturePtr copy = held[1];
    held[1].reset();
    EXPECT_EQ(pool.Acquire(64, 32), nullptr);
    // Once the last copy is gone, that very texture comes back, with what the holder left.
    const sk::Texture* released = copy.get();
    copy.reset();
    sk::TexturePtr again = pool.Acquire(64, 32);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(pool.AllLeased());
    EXPECT_EQ(again.get(), released);
    EXPECT_EQ(again->row(0)[0], 11);
    EXPECT_EQ(held[0]->row(0)[0], 10);  // the others were not touched
    EXPECT_EQ(held[2]->row(0)[0], 12);
    EXPECT_EQ(*factory.made, 3);
}

TEST(FramePoolTest, NewSizeReplacesOnlyFreeTexturesAndStaysWithinCapacity) {
    CountingFactory factory;
    sk::FramePool pool(2, factory.Make());
    sk::TexturePtr held = pool.Acquire(64, 32);
    pool.Acquire(64, 32).reset();  // made, then free
    ASSERT_EQ(pool.size(), 2u);

    sk::TexturePtr large = pool.Acquire(128, 64);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->width(), 128u);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(*factory.live, 2);  // the free small one was dropped before the new one was made
    EXPECT_EQ(held->width(), 64u);
    // The held small texture is still out: no room for a second large one.
    EXPECT_EQ(pool.Acquire(128, 64), nullptr);
    EXPECT_TRUE(pool.AllLeased());
    held.reset();
    sk::TexturePtr second = pool.Acquire(128, 64);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->width(), 128u);
    EXPECT_EQ(*factory.live, 2);
}

TEST(FramePoolTest, FailedFactoryIsNotTakenForAFullPool) {
    sk::FramePool pool(2, [](uint32_t, uint32_t) { return sk::TexturePtr(); });
    EXPECT_EQ(pool.Acquire(64, 32), nullptr);
    EXPECT_FALSE(pool.AllLeased());
    EXPECT_EQ(pool.size(), 0u);
}

TEST(FramePoolTest, LeaseOutlivesThePoolAndEndsOnAnotherThread) {
    CountingFactory factory;
    sk::TexturePtr lease;
    {
        sk::FramePool pool(2, factory.Make());
        lease = pool.Acquire(64, 32);
        pool.Acquire(64, 32).reset();
        ASSERT_NE(lease, nullptr);
        pool.Clear();
        EXPECT_EQ(*factory.live, 1);  // the free one went with Clear, the leased one stays
    }
    // The pool is gone; the texture and its memory are still there to read (ASan would
    // report a use after free), and the lease ends on a thread of its own.
    lease->row(31)[64 * 4 - 1] = 7;
    std::thread consumer([lease = std::move(lease)]() mutable {
        EXPECT_EQ(lease->row(31)[64 * 4 - 1], 7);
        lease.reset();
    });
    consumer.join();
    EXPECT_EQ(*factory.live, 0);
}

}  // namespace
