// AudioCapture against a real, private PulseAudio server with tone-playing processes.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioSignal.h"
#include "audio/AudioCapture.h"
#include "audio/OpusAudioEncoder.h"
#include "support/ChildProcess.h"
#include "support/PulseServer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything the capture delivered, with when each packet came.
class PcmRecorder {
  public:
    // One callback invocation: when it arrived, how many stereo frames it carried, and the largest
    // absolute sample across both channels.
    struct Packet {
        Clock::time_point at;
        uint32_t frames;
        int peak;
    };

    // The returned callback captures `this`, so the recorder must outlive any capture started with
    // it; samples are interleaved stereo, hence `frames * 2` values per call.
    sk::PcmCallback callback() {
        return [this](const int16_t* samples, uint32_t frames) {
            // Taken before locking, so waiting on the mutex does not shift the recorded arrival
            // time.
            const Clock::time_point now = Clock::now();
            std::lock_guard lock(mutex_);
            int peak = 0;
            for (uint32_t i = 0; i < frames * 2; ++i) {
                peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
            }
            // Widening `frames` to size_t before doubling keeps the multiplication out of
            // uint32_t.
            pcm_.insert(pcm_.end(), samples, samples + size_t{frames} * 2);
            packets_.push_back({now, frames, peak});
        };
    }
    size_t frames() {
        std::lock_guard lock(mutex_);
        return pcm_.size() / 2;
    }
    // The last `count` frames.
    std::vector<int16_t> Last(size_t count) {
        std::lock_guard lock(mutex_);
        // Clamped to what has been recorded, so early calls return fewer frames; for example,
        // Last(24000) is 48000 samples long only once 24000 frames have arrived.
        count = std::min(count, pcm_.size() / 2);
        return std::vector<int16_t>(pcm_.end() - static_cast<std::ptrdiff_t>(count * 2),
                                    pcm_.end());
    }
    // Returns a copy, so callers can inspect it while the capture keeps appending.
    std::vector<int16_t> All() {
        std::lock_guard lock(mutex_);
        return pcm_;
    }
    std::vector<Packet> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }

  private:
    std::mutex mutex_;  // guards the two below
    std::vector<int16_t> pcm_;
    std::vector<Packet> packets_;
};

// Starts sk-tone with the given arguments, talking to `server`.
sk::test::ChildProcess PlayTone(const sk::test::PulseServer& server,
                                const std::vector<std::string>& arguments) {
    // The built sk-tone program goes first, followed by the caller's arguments (frequency and
    // options).
    std::vector<std::string> argv{sk::test::BuiltProgram("sk-tone")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    sk::test::ChildProcess::Options options;
    // The server's environment makes the player connect to the private server, not to any session
    // server.
    options.environment = server.environment();
    return sk::test::ChildProcess(argv, options);
}

// Latency of the server's sink "out" in microseconds (how far ahead it has rendered).
long SinkLatencyUsec(const sk::test::PulseServer& server) {
    // pactl prints microseconds after "Latency: " (9 characters); stol reads the leading digits.
    // Only the first sink in the listing is read, and -1 means no latency line was found.
    const std::string listing =
        sk::test::RunAndCapture({"pactl", "list", "sinks"}, 5s, server.environment()).output;
    const size_t at = listing.find("Latency: ");
    return at == std::string::npos ? -1 : std::stol(listing.substr(at + 9));
}

// One private server for the whole suite. A null sink left idle renders up to two seconds
// ahead, which would hold back the first sound of every new stream; a silent stream that plays
// all along keeps it rendering in small blocks, as a sound card would.
class AudioPulseCaptureTest : public testing::Test {
  protected:
    // If the server fails to start, the keeper is never created and SetUp fails every test with a
    // message.
    static void SetUpTestSuite() {
        server_ = std::make_unique<sk::test::PulseServer>();
        if (!server_->ok()) {
            return;
        }
        // A 1000 Hz tone at amplitude 0 plays silence for the whole suite.
        keeper_ = std::make_unique<sk::test::ChildProcess>(
            PlayTone(*server_, {"1000", "--amplitude", "0"}));
        // Waits up to 5 s for the sink to render less than 100 ms (100'000 µs) ahead; the result
        // is not checked, and the tests start either way.
        sk::test::WaitUntil(
            [] {
                const long latency = SinkLatencyUsec(*server_);
                return latency >= 0 && latency < 100'000;
            },
            5s);
    }
    // The keeper player is stopped before its server goes away.
    static void TearDownTestSuite() {
        keeper_.reset();
        server_.reset();
    }

    // Each NAME=VALUE entry is split at the first '=' and set in this process, so the in-process
    // AudioCapture reaches the same private server as the players; the entries stay alive in env_
    // as long as the fixture does.
    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << "private PulseAudio server did not start";
        for (const std::string& entry : server_->environment()) {
            const size_t equals = entry.find('=');
            env_.push_back(std::make_unique<sk::test::ScopedEnv>(entry.substr(0, equals),
                                                                 entry.substr(equals + 1)));
        }
    }

    sk::test::ChildProcess Tone(const std::vector<std::string>& arguments) {
        return PlayTone(*server_, arguments);
    }

    // Waits until the server has a sink input played by `pid`.
    bool WaitForSinkInputOf(pid_t pid) {
        // Matched the way pactl prints the property, with the pid quoted.
        const std::string property = "application.process.id = \"" + std::to_string(pid) + "\"";
        return sk::test::WaitUntil(
            [&] {
                // Polls the sink-input listing until the property appears, for at most 10 s.
                return sk::test::RunAndCapture({"pactl", "list", "sink-inputs"}, 5s,
                                               server_->environment())
                           .output.find(property) != std::string::npos;
            },
            10s);
    }

    // Stdout is captured around Start so tests can check the activation message in lastOutput_.
    bool Start(uint32_t pid, PcmRecorder& recorder) {
        testing::internal::CaptureStdout();
        const bool started = capture_.Start(pid, recorder.callback());
        lastOutput_ = testing::internal::GetCapturedStdout();
        return started;
    }

    // Shared by every test in the suite: created once in SetUpTestSuite and dropped in
    // TearDownTestSuite.
    static inline std::unique_ptr<sk::test::PulseServer> server_;
    static inline std::unique_ptr<sk::test::ChildProcess> keeper_;
    std::vector<std::unique_ptr<sk::test::ScopedEnv>> env_;
    sk::AudioCapture capture_;
    std::string lastOutput_;
};

TEST_F(AudioPulseCaptureTest, CapturesTheTargetsToneAndNotTheOthers) {
    sk::test::ChildProcess low = Tone({"440"});
    sk::test::ChildProcess high = Tone({"1000"});
    ASSERT_TRUE(WaitForSinkInputOf(low.pid()));
    ASSERT_TRUE(WaitForSinkInputOf(high.pid()));

    PcmRecorder recorder;
    ASSERT_TRUE(Start(static_cast<uint32_t>(low.pid()), recorder));
    EXPECT_NE(lastOutput_.find("AudioCapture: process loopback activo (PID " +
                               std::to_string(low.pid()) + ", 48kHz/stereo)"),
              std::string::npos)
        << lastOutput_;
    // 48000 * 3 / 2 = 72000 frames, one and a half seconds at 48 kHz, so the last full second is
    // past the start of capture.
    ASSERT_TRUE(sk::test::WaitUntil([&] { return recorder.frames() >= 48000 * 3 / 2; }, 10s));
    capture_.Stop();

    // The last 48000 frames (one second), as 96000 interleaved samples.
    const std::vector<int16_t> second = recorder.Last(48000);
    EXPECT_NEAR(sk::test::DominantFrequency(second), 440, 3);
    // On a loaded machine the player may underrun now and then; its steadiest quarter second
    // shows the level.
    double level440 = 0;
    for (size_t quarter = 0; quarter < 4; ++quarter) {
        // Each quarter is 24000 samples, that is 12000 frames or 0.25 s; the loudest quarter is
        // kept as the level.
        const auto begin = second.begin() + static_cast<std::ptrdiff_t>(quarter * 24000);
        level440 = std::max(level440,
                            sk::test::ToneLevel(std::vector<int16_t>(begin, begin + 24000), 440));
    }
    EXPECT_NEAR(level440, 0.3, 0.05) << "the tone plays at 0.3 of full scale";
    // The other player's 1000 Hz tone must stay below one hundredth of the target's level.
    EXPECT_LT(sk::test::ToneLevel(second, 1000), level440 / 100) << "another process leaked in";
    // Steps by two samples per frame; a mono tone must arrive identical on both channels.
    for (size_t i = 0; i < second.size(); i += 2) {
        ASSERT_EQ(second[i], second[i + 1]) << "left and right differ at frame " << i / 2;
    }

    // The captured sound survives Opus: encode, decode, still 440 Hz.
    sk::OpusAudioEncoder encoder;
    // The encoder's startup output is captured and thrown away.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(encoder.Init(128));
    testing::internal::GetCapturedStdout();
    int error = 0;
    // The decoder is freed by opus_decoder_destroy when the test ends, on success or failure.
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(
        opus_decoder_create(48000, 2, &error), opus_decoder_destroy);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<int16_t> decoded;
    // Each packet decodes to 960 stereo frames, 20 ms at 48 kHz.
    encoder.SetPacketCallback([&](const uint8_t* data, size_t size, uint32_t) {
        std::vector<int16_t> frame(960 * 2);
        const int frames =
            opus_decode(decoder.get(), data, static_cast<opus_int32>(size), frame.data(), 960, 0);
        ASSERT_EQ(frames, 960);
        decoded.insert(decoded.end(), frame.begin(), frame.end());
    });
    encoder.Push(second.data(), static_cast<uint32_t>(second.size() / 2));
    // 48000 frames / 960 = 50 packets, all decoded by the time Push returns.
    ASSERT_EQ(decoded.size(), 50u * 960 * 2);
    // The last 24000 frames, half a second of decoded audio.
    const std::vector<int16_t> tail(decoded.end() - 24000 * 2, decoded.end());
    EXPECT_NEAR(sk::test::DominantFrequency(tail), 440, 3);
}

// The index of the sink input that `pid` plays, or nothing.
std::optional<std::string> SinkInputOf(const sk::test::PulseServer& server, pid_t pid) {
    const std::string listing =
        sk::test::RunAndCapture({"pactl", "list", "sink-inputs"}, 5s, server.environment()).output;
    // When the property is missing, rfind from npos still searches the whole listing, which is why
    // both positions are checked.
    const size_t property =
        listing.find("application.process.id = \"" + std::to_string(pid) + "\"");
    // The nearest "Sink Input #" header before the property is the block that owns it.
    const size_t header = listing.rfind("Sink Input #", property);
    if (property == std::string::npos || header == std::string::npos) {
        return std::nullopt;
    }
    const size_t digits = header + std::string("Sink Input #").size();
    // The index is the text between '#' and the end of that line.
    return listing.substr(digits, listing.find('\n', digits) - digits);
}

// A second output device on the suite's server, removed again with the holder.
class ExtraSink {
  public:
    // load-module prints the new module's index; the first token up to a space or newline is kept,
    // and on failure module_ stays empty, so ok() is false and the destructor unloads nothing.
    ExtraSink(const sk::test::PulseServer& server, std::string name)
        : server_(server), name_(std::move(name)) {
        const auto loaded = sk::test::RunAndCapture(
            {"pactl", "load-module", "module-null-sink", "sink_name=" + name_}, 5s,
            server_.environment());
        if (loaded.exitCode == 0) {
            module_ = loaded.output.substr(0, loaded.output.find_first_of(" \n"));
        }
    }
    ~ExtraSink() {
        if (!module_.empty()) {
            sk::test::RunAndCapture({"pactl", "unload-module", module_}, 5s, server_.environment());
        }
    }
    bool ok() const { return !module_.empty(); }
    const std::string& name() const { return name_; }

  private:
    // A reference: the server must outlive this holder.
    const sk::test::PulseServer& server_;
    std::string name_;
    std::string module_;
};

// The person at the PC sends the game's sound to other speakers while it is being captured:
// the capture follows the stream to its new sink.
TEST_F(AudioPulseCaptureTest, CaptureFollowsTheGameToAnotherOutputDevice) {
    // The pid keeps the sink name distinct from sinks made by other runs on the same server.
    ExtraSink speakers(*server_, "speakers" + std::to_string(getpid()));
    ASSERT_TRUE(speakers.ok());
    // A silent stream keeps the new sink rendering in small blocks, as the suite's keeper does
    // for the first one.
    sk::test::ChildProcess::Options keeperOptions;
    keeperOptions.environment = server_->environment();
    // PULSE_SINK sends this keeper to the new sink instead of the default one.
    keeperOptions.environment.push_back("PULSE_SINK=" + speakers.name());
    sk::test::ChildProcess keeper({sk::test::BuiltProgram("sk-tone"), "1000", "--amplitude", "0"},
                                  keeperOptions);
    sk::test::ChildProcess game = Tone({"440"});
    ASSERT_TRUE(WaitForSinkInputOf(game.pid()));
    // The sink input's index is what move-sink-input expects.
    const std::optional<std::string> sinkInput = SinkInputOf(*server_, game.pid());
    ASSERT_TRUE(sinkInput.has_value());

    PcmRecorder recorder;
    ASSERT_TRUE(Start(static_cast<uint32_t>(game.pid()), recorder));
    // The tone, as heard in the last quarter second of what arrived after `from` frames.
    const auto toneAfter = [&](size_t from) {
        const std::vector<int16_t> all = recorder.All();
        if (all.size() / 2 < from + 12000) {
            return 0.0;
        }
        return sk::test::ToneLevel(std::vector<int16_t>(all.end() - 24000, all.end()), 440);
    };
    // Above 0.2 against a tone at 0.3 of full scale.
    ASSERT_TRUE(sk::test::WaitUntil([&] { return toneAfter(0) > 0.2; }, 10s))
        << "no tone before the move";

    const auto moved = sk::test::RunAndCapture(
        {"pactl", "move-sink-input", *sinkInput, speakers.name()}, 5s, server_->environment());
    ASSERT_EQ(moved.exitCode, 0) << moved.errors;
    // Past what was already on its way from the first sink (a fifth of a second).
    const size_t afterMove = recorder.frames() + 9600;
    EXPECT_TRUE(sk::test::WaitUntil([&] { return toneAfter(afterMove) > 0.2; }, 15s))
        << "the capture lost the game's sound when it moved; level " << toneAfter(afterMove);
    capture_.Stop();
}

TEST_F(AudioPulseCaptureTest, ParentCaptureIncludesItsChildsSound) {
    sk::test::ChildProcess::Options options;
    options.environment = server_->environment();
    // The shell gets sk-tone's path as $0, starts it in the background and waits, so the sound
    // comes from a child of the pid being captured.
    sk::test::ChildProcess parent(
        {"/bin/sh", "-c", "\"$0\" 440 & wait", sk::test::BuiltProgram("sk-tone")}, options);
    PcmRecorder recorder;
    ASSERT_TRUE(Start(static_cast<uint32_t>(parent.pid()), recorder));
    ASSERT_TRUE(sk::test::WaitUntil(
        [&] {
            const std::vector<int16_t> last = recorder.Last(24000);
            // A size of 48000 samples means a full quarter second (24000 frames) has arrived.
            return last.size() == 48000 && sk::test::ToneLevel(last, 440) > 0.2;
        },
        10s))
        << "the child's tone never reached the capture";
    capture_.Stop();
    EXPECT_NEAR(sk::test::DominantFrequency(recorder.Last(24000)), 440, 3);
}

TEST_F(AudioPulseCaptureTest, SilenceAtTheRealTimeRateUntilTheProcessPlays) {
    // The process exists from the start but plays 1 s of sound only after 1 s.
    sk::test::ChildProcess tone = Tone({"440", "--delay-ms", "1000", "--seconds", "1"});
    PcmRecorder recorder;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(Start(static_cast<uint32_t>(tone.pid()), recorder));
    // Sleeps until 3.5 s after start, covering 1 s of silence, 1 s of tone and the silence after
    // it.
    std::this_thread::sleep_until(start + 3500ms);
    const size_t delivered = recorder.frames();
    capture_.Stop();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // An unbroken stream: about one second of samples per second, sound or not.
    EXPECT_NEAR(static_cast<double>(delivered), 3.5 * 48000, 0.15 * 48000)
        << "elapsed " << elapsed << " s";
    const std::vector<PcmRecorder::Packet> packets = recorder.packets();
    size_t framesBeforeSound = 0;
    size_t soundFrames = 0;
    bool soundSeen = false;
    size_t silentFramesAfterSound = 0;
    for (const PcmRecorder::Packet& packet : packets) {
        // A peak above 1000 of 32767 counts as sound; the tone at 0.3 of full scale peaks near
        // 9800.
        if (packet.peak > 1000) {
            soundSeen = true;
            soundFrames += packet.frames;
            // Reset on each loud packet, so only the silence after the last sound is counted.
            silentFramesAfterSound = 0;
        } else if (!soundSeen) {
            framesBeforeSound += packet.frames;
            // Silence arrives steadily, not in one late burst.
            EXPECT_LE(packet.frames, 1920u);
        } else {
            silentFramesAfterSound += packet.frames;
        }
    }
    ASSERT_TRUE(soundSeen) << "the tone never appeared";
    // 0.8 * 48000 = 38400 frames of the first second's silence.
    EXPECT_GT(framesBeforeSound, 0.8 * 48000) << "silence before the tone was not delivered";
    // One second of tone; a player that underruns on a loaded machine stretches it a little.
    EXPECT_GT(soundFrames, 0.9 * 48000);
    EXPECT_LT(soundFrames, 1.5 * 48000);
    EXPECT_GT(silentFramesAfterSound, 0.5 * 48000) << "silence after the tone was not delivered";
    // The packets before the sound came at the real-time rate too.
    const auto firstPacket = packets.front().at;
    // Measured from before Start, so Start's own duration is included in the 200 ms.
    EXPECT_LT(firstPacket - start, 200ms);
}

TEST_F(AudioPulseCaptureTest, SecondStartFollowsTheNewTarget) {
    sk::test::ChildProcess low = Tone({"440"});
    sk::test::ChildProcess high = Tone({"1000"});
    ASSERT_TRUE(WaitForSinkInputOf(low.pid()));
    ASSERT_TRUE(WaitForSinkInputOf(high.pid()));
    PcmRecorder first;
    PcmRecorder second;
    ASSERT_TRUE(Start(static_cast<uint32_t>(low.pid()), first));
    ASSERT_TRUE(sk::test::WaitUntil([&] { return first.frames() >= 9600; }, 10s));
    // A second Start without Stop retargets the capture; from then on only the new callback may
    // receive samples.
    ASSERT_TRUE(Start(static_cast<uint32_t>(high.pid()), second));
    // Taken right after the second Start returns; the first recorder must not grow past this
    // count.
    const size_t firstFrames = first.frames();
    ASSERT_TRUE(sk::test::WaitUntil([&] { return second.frames() >= 48000; }, 10s));
    capture_.Stop();
    EXPECT_EQ(first.frames(), firstFrames) << "the first capture kept delivering";
    const std::vector<int16_t> last = second.Last(24000);
    EXPECT_NEAR(sk::test::DominantFrequency(last), 1000, 3);
    // Below 0.003 of full scale, so no 440 Hz sound from the first target remains.
    EXPECT_LT(sk::test::ToneLevel(last, 440), 0.003);
}

TEST_F(AudioPulseCaptureTest, ProcessThatIsGoneIsRejected) {
    sk::test::ChildProcess gone({"/bin/true"});
    // The process has exited and been waited for before its pid is used.
    ASSERT_TRUE(gone.Wait(5s).has_value());
    PcmRecorder recorder;
    const Clock::time_point start = Clock::now();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(capture_.Start(static_cast<uint32_t>(gone.pid()), recorder.callback()));
    const std::string errors = testing::internal::GetCapturedStderr();
    // Rejection must come in under 3.5 s, not after a long wait for a stream.
    EXPECT_LT(Clock::now() - start, 3500ms);
    EXPECT_NE(errors.find("[ERROR] AudioCapture: process loopback activation rejected (PID " +
                          std::to_string(gone.pid()) + "). ¿La ventana sigue abierta?"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(capture_.capturing());
}

// A socket that accepts connections and never says a word.
class MuteServer {
  public:
    // Binds a UNIX stream socket at `path` and listens with a backlog of 4, but never accepts or
    // writes. The path is cut to fit sun_path with room for the zero left by the zero-initialised
    // address, and ok_ is false if the socket, bind or listen step fails.
    explicit MuteServer(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              listen(fd_, 4) == 0;
    }
    ~MuteServer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

TEST_F(AudioPulseCaptureTest, MissingOrMuteSoundServerIsRejectedWithoutHanging) {
    sk::test::TempDir dir;
    MuteServer mute(dir.path().string() + "/mute");
    ASSERT_TRUE(mute.ok());
    struct Case {
        std::string server;
        std::chrono::milliseconds atMost;
    };
    // A socket path with nothing behind it must fail within 1 s; a server that accepts but never
    // answers may take up to 4 s.
    for (const Case& c : {Case{"unix:" + dir.path().string() + "/missing", 1000ms},
                          Case{"unix:" + dir.path().string() + "/mute", 4000ms}}) {
        // PULSE_SERVER points the capture at this case's address for one loop iteration.
        sk::test::ScopedEnv server("PULSE_SERVER", c.server);
        PcmRecorder recorder;
        const Clock::time_point start = Clock::now();
        testing::internal::CaptureStderr();
        // This process is the target, so the rejection can only come from the sound server, not
        // from a missing pid.
        EXPECT_FALSE(capture_.Start(static_cast<uint32_t>(getpid()), recorder.callback()));
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_LT(Clock::now() - start, c.atMost) << c.server;
        EXPECT_NE(errors.find("[ERROR] AudioCapture: process loopback activation rejected (PID " +
                              std::to_string(getpid()) + ")"),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("[WARN ] AudioCapture: PulseAudio"), std::string::npos) << errors;
    }
}

// Uses its own server rather than the suite's, so it can be destroyed during a capture without
// affecting other tests.
TEST(AudioPulseServerTest, ServerGoingAwayEndsTheCaptureCleanly) {
    auto server = std::make_unique<sk::test::PulseServer>();
    ASSERT_TRUE(server->ok());
    sk::test::ScopedEnv address("PULSE_SERVER", server->serverAddress());
    sk::test::ChildProcess tone = PlayTone(*server, {"440"});
    sk::AudioCapture capture;
    PcmRecorder recorder;
    testing::internal::CaptureStdout();
    const bool started = capture.Start(static_cast<uint32_t>(tone.pid()), recorder.callback());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    // 4800 frames, a tenth of a second, shows the capture is running.
    ASSERT_TRUE(sk::test::WaitUntil([&] { return recorder.frames() >= 4800; }, 10s));
    tone.Stop();
    server.reset();
    // After 300 ms for the loss of the server to take effect, the frame count must not change over
    // the next 200 ms.
    std::this_thread::sleep_for(300ms);
    const size_t frames = recorder.frames();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.frames(), frames) << "samples kept coming from a server that is gone";
    const Clock::time_point start = Clock::now();
    // Stop must return within a second even though the server is already gone.
    capture.Stop();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(capture.capturing());
}

}  // namespace
