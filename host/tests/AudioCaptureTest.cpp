/*
 * Tests sk::AudioCapture through a scripted IAudioEngine. The fixture moves a ScriptedEngine into
 * the capture, while the test keeps a shared EngineScript to queue packets and read call counters
 * under its mutex. After Start activates, initializes and starts the engine for a PID, the capture
 * keeps waiting on the engine, asking for packet sizes, getting and releasing buffers, and passing
 * interleaved stereo frames to a Collector. Stdout and stderr are captured around Start to check
 * the INFO and ERROR lines. The cases cover PID zero, failed activation and opening, ordered
 * delivery with silence turned into zeros, restart, repeated Stop, unreadable packets and a lost
 * stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioCapture.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

// What the scripted engine does and what it saw; shared with the test because the capture owns
// the engine.
struct EngineScript {
    // One scripted wake-up: its frame count, whether the engine flags it silent, the sample value
    // to fill, and whether GetBuffer fails on it.
    struct ScriptedPacket {
        uint32_t frames = 0;
        bool silent = false;
        int16_t value = 0;
        bool failGet = false;
    };

    std::mutex mutex;  // guards everything below
    bool activateOk = true;
    bool initializeOk = true;
    bool startOk = true;
    // When true, an empty queue reports a lost stream (nullopt) instead of "nothing yet" (0).
    bool loseStreamWhenEmpty = false;
    std::deque<ScriptedPacket> packets;
    // PIDs in the order Activate received them.
    std::vector<uint32_t> activations;
    int initializes = 0;
    int starts = 0;
    int stops = 0;
    int waits = 0;
};

// A PCM generator behind the engine seam: hands out the scripted packets, one per wake-up.
class ScriptedEngine : public sk::IAudioEngine {
  public:
    explicit ScriptedEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}

    // Also checks that the capture asks for a 3000 ms activation timeout.
    bool Activate(uint32_t pid, std::chrono::milliseconds timeout) override {
        EXPECT_EQ(timeout, 3000ms);
        std::lock_guard lock(script_->mutex);
        script_->activations.push_back(pid);
        return script_->activateOk;
    }
    bool Initialize() override {
        std::lock_guard lock(script_->mutex);
        ++script_->initializes;
        return script_->initializeOk;
    }
    bool Start() override {
        std::lock_guard lock(script_->mutex);
        ++script_->starts;
        return script_->startOk;
    }
    void Stop() override {
        std::lock_guard lock(script_->mutex);
        ++script_->stops;
    }
    // Checks for a 200 ms wait and counts the call under the lock. It then sleeps 1 ms outside the
    // lock, so the test can read `waits` meanwhile and an empty queue does not spin the capture
    // loop.
    void Wait(std::chrono::milliseconds timeout) override {
        EXPECT_EQ(timeout, 200ms);
        {
            std::lock_guard lock(script_->mutex);
            ++script_->waits;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Peeks without removing. 0 means nothing is pending yet; nullopt means the stream is lost.
    std::optional<uint32_t> NextPacketSize() override {
        std::lock_guard lock(script_->mutex);
        if (script_->packets.empty()) {
            if (script_->loseStreamWhenEmpty) {
                return std::nullopt;
            }
            return 0;
        }
        return script_->packets.front().frames;
    }
    // Expects a queued packet, as NextPacketSize reported. The packet is popped even when failGet
    // is set, so an unreadable packet is used up and the next wake-up sees the one after it. Fills
    // frames*2 samples; for example, 441 frames give 882 samples.
    bool GetBuffer(Packet& packet) override {
        std::lock_guard lock(script_->mutex);
        const EngineScript::ScriptedPacket scripted = script_->packets.front();
        script_->packets.pop_front();
        if (scripted.failGet) {
            return false;
        }
        // Silent packets carry garbage on purpose: the consumer must get zeros.
        buffer_.assign(size_t{scripted.frames} * 2,
                       scripted.silent ? int16_t{0x5555} : scripted.value);
        packet.samples = buffer_.data();
        packet.frames = scripted.frames;
        packet.silent = scripted.silent;
        return true;
    }
    // Checks that the capture releases exactly the frames it was given: frames*2 must equal the
    // buffer length.
    void ReleaseBuffer(uint32_t frames) override { EXPECT_EQ(frames * 2, buffer_.size()); }

  private:
    std::shared_ptr<EngineScript> script_;
    std::vector<int16_t> buffer_;
};

// One callback's frame count and its frames*2 interleaved samples.
struct Delivery {
    uint32_t frames;
    std::vector<int16_t> samples;
};

// Collects what the capture delivers, from the capture thread.
class Collector {
  public:
    sk::PcmCallback callback() {
        // Copies the samples out during the call, under the lock, because the capture thread
        // appends while the test reads.
        return [this](const int16_t* samples, uint32_t frames) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({frames, std::vector<int16_t>(samples, samples + frames * 2)});
        };
    }
    std::vector<Delivery> deliveries() {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return deliveries_.size();
    }

  private:
    std::mutex mutex_;  // guards deliveries_
    std::vector<Delivery> deliveries_;
};

class AudioCaptureTest : public testing::Test {
  protected:
    // script_ is declared before capture_, so it is built first and can be shared with the engine
    // before the engine is moved into the capture.
    AudioCaptureTest()
        : script_(std::make_shared<EngineScript>()),
          capture_(std::make_unique<ScriptedEngine>(script_)) {}

    // Appends under the lock, so packets can be added while the capture thread runs, as
    // SecondStartReplacesTheFirst does.
    void Script(std::initializer_list<EngineScript::ScriptedPacket> packets) {
        std::lock_guard lock(script_->mutex);
        script_->packets.insert(script_->packets.end(), packets);
    }
    // Captures both streams around Start only, hands them back through the optional pointers, and
    // returns Start's result.
    bool StartCapturing(uint32_t pid, Collector& collector, std::string* out = nullptr,
                        std::string* err = nullptr) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool started = capture_.Start(pid, collector.callback());
        const std::string o = testing::internal::GetCapturedStdout();
        const std::string e = testing::internal::GetCapturedStderr();
        if (out != nullptr) {
            *out = o;
        }
        if (err != nullptr) {
            *err = e;
        }
        return started;
    }

    std::shared_ptr<EngineScript> script_;
    sk::AudioCapture capture_;
};

// PID 0 fails before Activate is ever called and prints nothing.
TEST_F(AudioCaptureTest, PidZeroIsRefusedSilently) {
    Collector collector;
    std::string out;
    std::string err;
    EXPECT_FALSE(StartCapturing(0, collector, &out, &err));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(script_->activations.empty());
    EXPECT_FALSE(capture_.capturing());
}

TEST_F(AudioCaptureTest, RejectedActivationIsReportedWithThePid) {
    script_->activateOk = false;
    Collector collector;
    std::string err;
    EXPECT_FALSE(StartCapturing(4242, collector, nullptr, &err));
    EXPECT_NE(err.find("[ERROR] AudioCapture: process loopback activation rejected (PID 4242). "
                       "¿La ventana sigue abierta?\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(capture_.capturing());
    // A rejected activation leaves targetProcessId at 0.
    EXPECT_EQ(capture_.targetProcessId(), 0u);
}

TEST_F(AudioCaptureTest, FailedOpeningLeavesTheCaptureIdle) {
    // The first pass fails Initialize. The second passes Initialize but fails Start. Neither
    // prints INFO or leaves the capture running.
    for (const bool failInitialize : {true, false}) {
        script_->initializeOk = !failInitialize;
        script_->startOk = failInitialize;
        Collector collector;
        std::string out;
        EXPECT_FALSE(StartCapturing(77, collector, &out));
        EXPECT_EQ(out, "") << "no INFO line for a failed start";
        EXPECT_FALSE(capture_.capturing());
        EXPECT_EQ(capture_.targetProcessId(), 0u);
    }
    // Each failure released what the engine had opened.
    EXPECT_GE(script_->stops, 4);
}

TEST_F(AudioCaptureTest, DeliversPacketsInOrderAndSilenceAsZeros) {
    // 441 frames of 1000, then a silent 480-frame packet whose buffer holds garbage, then 960
    // frames of -7. These should arrive as 882, 960 and 1920 samples.
    Script({{441, false, 1000}, {480, true, 0}, {960, false, -7}});
    Collector collector;
    std::string out;
    ASSERT_TRUE(StartCapturing(77, collector, &out));
    EXPECT_NE(out.find("[INFO ] AudioCapture: process loopback activo (PID 77, 48kHz/stereo)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(capture_.capturing());
    EXPECT_EQ(capture_.targetProcessId(), 77u);
    // Waits for all three deliveries before Stop, which ends the thread.
    ASSERT_TRUE(sk::test::WaitUntil([&] { return collector.count() == 3; }, 5s));
    capture_.Stop();

    const std::vector<Delivery> got = collector.deliveries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].frames, 441u);
    EXPECT_EQ(got[0].samples, std::vector<int16_t>(882, 1000));
    EXPECT_EQ(got[1].frames, 480u);
    // The silent packet arrives as zeros, although the engine buffer held non-zero samples.
    EXPECT_EQ(got[1].samples, std::vector<int16_t>(960, 0));
    EXPECT_EQ(got[2].frames, 960u);
    EXPECT_EQ(got[2].samples, std::vector<int16_t>(1920, -7));
    // Stop resets both capturing() and targetProcessId().
    EXPECT_FALSE(capture_.capturing());
    EXPECT_EQ(capture_.targetProcessId(), 0u);
}

// Starting again while capturing raises the stop count and activates the new PID. The packet
// queued afterwards reaches only the second collector.
TEST_F(AudioCaptureTest, SecondStartReplacesTheFirst) {
    Collector first;
    Collector second;
    std::string out1;
    std::string out2;
    ASSERT_TRUE(StartCapturing(11, first, &out1));
    const int stopsBefore = script_->stops;
    ASSERT_TRUE(StartCapturing(22, second, &out2));
    EXPECT_GT(script_->stops, stopsBefore) << "the first capture was not stopped";
    Script({{480, false, 5}});
    ASSERT_TRUE(sk::test::WaitUntil([&] { return second.count() == 1; }, 5s));
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(capture_.targetProcessId(), 22u);
    EXPECT_NE(out1.find("activo (PID 11, 48kHz/stereo)"), std::string::npos);
    EXPECT_NE(out2.find("activo (PID 22, 48kHz/stereo)"), std::string::npos);
    EXPECT_EQ(script_->activations, (std::vector<uint32_t>{11, 22}));
}

// Stop with nothing running, and a second Stop after a real one, both leave the capture idle.
TEST_F(AudioCaptureTest, StopWhenIdleCanBeRepeated) {
    capture_.Stop();
    capture_.Stop();
    EXPECT_FALSE(capture_.capturing());
    Collector collector;
    ASSERT_TRUE(StartCapturing(5, collector));
    capture_.Stop();
    capture_.Stop();
    EXPECT_FALSE(capture_.capturing());
}

TEST_F(AudioCaptureTest, UnreadablePacketSkipsOnlyThatWakeUp) {
    // The middle packet has failGet set. Its 200 frames are dropped, and the 300-frame packet
    // still follows.
    Script({{100, false, 1}, {200, false, 2, true}, {300, false, 3}});
    Collector collector;
    ASSERT_TRUE(StartCapturing(9, collector));
    ASSERT_TRUE(sk::test::WaitUntil([&] { return collector.count() == 2; }, 5s));
    capture_.Stop();
    const std::vector<Delivery> got = collector.deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frames, 100u);
    EXPECT_EQ(got[1].frames, 300u);
}

// After the one packet the queue is empty and NextPacketSize returns nullopt. The wait counter is
// sampled 50 ms after delivery and again 50 ms later. With a 1 ms sleep per Wait, a loop still
// running would add dozens.
TEST_F(AudioCaptureTest, LostStreamEndsTheThreadQuietly) {
    script_->loseStreamWhenEmpty = true;
    Script({{100, false, 1}});
    Collector collector;
    ASSERT_TRUE(StartCapturing(9, collector));
    ASSERT_TRUE(sk::test::WaitUntil([&] { return collector.count() == 1; }, 5s));
    const int waits = [&] {
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(script_->mutex);
        return script_->waits;
    }();
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(script_->mutex);
        EXPECT_EQ(script_->waits, waits) << "the thread kept polling a lost stream";
    }
    testing::internal::CaptureStderr();
    // Stopping after the thread has already ended on its own writes nothing to stderr.
    capture_.Stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(collector.count(), 1u);
}

}  // namespace
