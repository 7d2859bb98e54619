// The capture-to-encode hand-over: newest frame wins, drops are counted, shutdown never hangs,
// the encoder never sees a frame older than the newest one captured before it took it, and
// the scaled-frame pool never hands out a texture the encoder or the mailbox still holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "app/EncodeStage.h"
#include "app/FrameMailbox.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;  // generous: only a hang reaches it

sk::CapturedFrame Frame(int64_t timestamp) {
    return {std::make_shared<sk::Texture>(2, 2), 2, 2, timestamp};
}

TEST(FrameMailboxTest, NewestFrameWinsAndReplacedOnesAreCounted) {
    struct Case {
        std::vector<int64_t> puts;
        int64_t taken;
        uint64_t dropped;
    };
    const Case cases[] = {
        {{1}, 1, 0},
        {{1, 2}, 2, 1},
        {{1, 2, 3, 4, 5}, 5, 4},
    };
    for (const Case& c : cases) {
        sk::FrameMailbox mailbox;
        std::vector<int64_t> replaced;
        for (int64_t ts : c.puts) {
            if (auto old = mailbox.Put(Frame(ts))) {
                replaced.push_back(old->timestamp);
            }
        }
        const auto frame = mailbox.Take();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->timestamp, c.taken);
        EXPECT_EQ(mailbox.dropped(), c.dropped);
        // The replaced frames come back to the producer oldest first, each exactly once.
        std::vector<int64_t> expected(c.puts.begin(), c.puts.end() - 1);
        EXPECT_EQ(replaced, expected);
        EXPECT_FALSE(mailbox.Clear().has_value()) << "a taken frame is gone from the slot";
    }
}

TEST(FrameMailboxTest, ClearIsNotADropAndClosedMailboxRefusesFrames) {
    sk::FrameMailbox mailbox;
    mailbox.Put(Frame(1));
    const auto cleared = mailbox.Clear();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->timestamp, 1);
    EXPECT_EQ(mailbox.dropped(), 0u);

    mailbox.Put(Frame(2));
    mailbox.Close();
    EXPECT_FALSE(mailbox.Take().has_value()) << "a waiting frame is discarded at close";
    const auto refused = mailbox.Put(Frame(3));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->timestamp, 3);
    EXPECT_EQ(mailbox.waitingTexture(), nullptr);
}

TEST(FrameMailboxTest, CloseWakesAWaitingTake) {
    sk::FrameMailbox mailbox;
    auto taker = std::async(std::launch::async, [&] { return mailbox.Take(); });
    mailbox.Close();
    ASSERT_EQ(taker.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(taker.get().has_value());
}

TEST(FrameMailboxTest, ConsumerOnlySeesTheNewestFrameAtEachTake) {
    // A producer much faster than the consumer: every frame taken is the newest one put before
    // the take, timestamps only rise, and taken + dropped + left over accounts for every put.
    sk::FrameMailbox mailbox;
    constexpr int64_t kFrames = 20000;
    std::atomic<int64_t> newestPut{0};
    std::vector<int64_t> taken;
    std::atomic<bool> staleSeen{false};
    auto consumer = std::async(std::launch::async, [&] {
        for (;;) {
            // Every frame put before the take started was replaced or is still waiting, so
            // the frame taken can be no older than the newest of them.
            const int64_t floor = newestPut.load();
            auto frame = mailbox.Take();
            if (!frame) {
                break;
            }
            if (frame->timestamp < floor) {
                staleSeen = true;
            }
            taken.push_back(frame->timestamp);
        }
    });
    for (int64_t ts = 1; ts <= kFrames; ++ts) {
        mailbox.Put(Frame(ts));
        newestPut = ts;
    }
    // Let the consumer take the last one before closing.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (mailbox.waitingTexture() != nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    mailbox.Close();
    ASSERT_EQ(consumer.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(staleSeen);
    ASSERT_FALSE(taken.empty());
    for (size_t i = 1; i < taken.size(); ++i) {
        ASSERT_LT(taken[i - 1], taken[i]);
    }
    EXPECT_EQ(taken.back(), kFrames);
    EXPECT_EQ(static_cast<int64_t>(taken.size() + mailbox.dropped()), kFrames);
}

// An encoder fake that can be held inside Encode, to play a slow encoder deterministically.
class GatedEncoder {
  public:
    bool Encode(const sk::CapturedFrame& frame) {
        std::unique_lock lock(mutex_);
        entered_.push_back(frame.timestamp);
        textures_.push_back(frame.texture.get());
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        ++returned_;
        return true;
    }
    int returned() {
        std::lock_guard lock(mutex_);
        return returned_;
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool WaitForEntries(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return entered_.size() >= count; });
    }
    std::vector<int64_t> entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int64_t> entered_;
    std::vector<const sk::Texture*> textures_;
    bool open_ = false;
    int returned_ = 0;
};

sk::EncodeStage::Ports StagePorts(GatedEncoder& encoder, std::atomic<int>& created) {
    sk::EncodeStage::Ports ports;
    ports.encode = [&encoder](const sk::CapturedFrame& f) { return encoder.Encode(f); };
    ports.createTexture = [&created](uint32_t w, uint32_t h) {
        ++created;
        return std::make_shared<sk::Texture>(w, h);
    };
    return ports;
}

TEST(EncodeStageTest, WhileTheEncoderIsBusyOnlyTheNewestFrameWaitsAndNoTextureIsShared) {
    GatedEncoder encoder;
    std::atomic<int> created{0};
    sk::EncodeStage stage(StagePorts(encoder, created));

    sk::TexturePtr first = stage.AcquireTarget(8, 8);
    ASSERT_NE(first, nullptr);
    stage.Submit({first, 8, 8, 1});
    ASSERT_TRUE(encoder.WaitForEntries(1));  // frame 1 is inside the (held) encoder

    // Frames 2..6 arrive while the encoder is held: each target differs from the texture being
    // encoded and from the one waiting, so scaling never writes into a frame in use.
    for (int64_t ts = 2; ts <= 6; ++ts) {
        sk::TexturePtr target = stage.AcquireTarget(8, 8);
        ASSERT_NE(target, nullptr);
        EXPECT_NE(target.get(), first.get()) << "frame " << ts;
        stage.Submit({target, 8, 8, ts});
    }
    EXPECT_EQ(stage.dropped(), 4u);  // 2..5 replaced by a newer frame
    EXPECT_LE(created.load(), 3) << "the pool holds three textures";

    encoder.Open();
    ASSERT_TRUE(encoder.WaitForEntries(2));
    stage.Drain();
    EXPECT_EQ(encoder.entered(), (std::vector<int64_t>{1, 6}));
    EXPECT_EQ(stage.encoded(), 2u);
}

TEST(EncodeStageTest, DrainWaitsForTheFrameInTheEncoder) {
    GatedEncoder encoder;
    std::atomic<int> created{0};
    sk::EncodeStage stage(StagePorts(encoder, created));
    stage.Submit({stage.AcquireTarget(4, 4), 4, 4, 1});
    ASSERT_TRUE(encoder.WaitForEntries(1));
    stage.Submit({stage.AcquireTarget(4, 4), 4, 4, 2});  // waiting: Drain discards it

    // Drain reports how many encodes had finished when it returned: every frame that entered
    // the encoder (the held one, and the waiting one if Drain came too late to discard it)
    // must have left it, and nothing may enter afterwards.
    auto drained = std::async(std::launch::async, [&] {
        stage.Drain();
        return std::make_pair(encoder.returned(), encoder.entered().size());
    });
    encoder.Open();
    ASSERT_EQ(drained.wait_for(kBound), std::future_status::ready);
    const auto [returned, entered] = drained.get();
    EXPECT_EQ(static_cast<size_t>(returned), entered)
        << "Drain returned while the encoder was still busy";
    EXPECT_EQ(encoder.entered().size(), entered);
}

TEST(EncodeStageTest, StopNeverHangsAndLaterFramesAreRefused) {
    struct Case {
        const char* name;
        bool encoderBusy;
    };
    for (const Case c : {Case{"idle", false}, Case{"busy encoder", true}}) {
        GatedEncoder encoder;
        std::atomic<int> created{0};
        sk::EncodeStage stage(StagePorts(encoder, created));
        if (c.encoderBusy) {
            stage.Submit({stage.AcquireTarget(4, 4), 4, 4, 1});
            ASSERT_TRUE(encoder.WaitForEntries(1)) << c.name;
            stage.Submit({stage.AcquireTarget(4, 4), 4, 4, 2});
        }
        auto stopped = std::async(std::launch::async, [&] { stage.Stop(); });
        encoder.Open();  // a real encoder returns from Encode on its own
        ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready) << c.name;
        stage.Submit({stage.AcquireTarget(4, 4), 4, 4, 9});
        auto drained = std::async(std::launch::async, [&] { stage.Drain(); });
        ASSERT_EQ(drained.wait_for(kBound), std::future_status::ready) << c.name;
        const auto entered = encoder.entered();
        EXPECT_EQ(std::count(entered.begin(), entered.end(), 9), 0)
            << c.name << ": a frame submitted after Stop reached the encoder";
    }
}

TEST(EncodeStageTest, ASizeChangeReplacesOnlyFreeTextures) {
    GatedEncoder encoder;
    std::atomic<int> created{0};
    sk::EncodeStage stage(StagePorts(encoder, created));
    sk::TexturePtr held = stage.AcquireTarget(4, 4);
    stage.Submit({held, 4, 4, 1});
    ASSERT_TRUE(encoder.WaitForEntries(1));

    sk::TexturePtr large = stage.AcquireTarget(16, 8);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->width(), 16u);
    EXPECT_EQ(large->height(), 8u);
    EXPECT_NE(large.get(), held.get());
    EXPECT_EQ(held->width(), 4u) << "the texture being encoded keeps its size";
    const int before = created.load();
    EXPECT_EQ(stage.AcquireTarget(16, 8), large) << "a free texture of the right size is reused";
    EXPECT_EQ(created.load(), before);
    encoder.Open();
    stage.Drain();
}

}  // namespace
