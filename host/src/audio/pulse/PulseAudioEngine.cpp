/*
 * Records every PulseAudio sink input that belongs to a target process tree and mixes them into
 * packets for the capture loop. Activate connects a context driven by a threaded main loop and
 * waits on the progress fields that the context callbacks set. Initialize subscribes to sink-input
 * events and then lists the existing inputs; each sighting goes through Consider, which opens a
 * monitor record stream whose read callback writes chunks into the shared PcmMixer. Removal,
 * failure or a move closes that recording, but frames already written are still mixed. On the
 * owner's thread, Wait blocks on the mixer, NextPacketSize mixes one block, GetBuffer exposes it
 * and ReleaseBuffer forgets it, while Stop tears everything down and resets the state so Activate
 * can run again.
 */
#include "audio/pulse/PulseAudioEngine.h"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "audio/AudioFormat.h"
#include "audio/PcmMixer.h"
#include "audio/linux/ProcessTree.h"
#include "log/Log.h"

namespace sk {
namespace {

using Clock = std::chrono::steady_clock;

// Fragment size asked of the server: its default buffering is seconds long, which would delay
// the first samples; 20 ms matches the Opus frame.
constexpr pa_usec_t kFragmentUsec = 20'000;
// The capture thread wakes at least this often to pace silence.
constexpr std::chrono::milliseconds kPacingPeriod{10};
// How long the first listing of the server's sink inputs may take.
constexpr std::chrono::milliseconds kListingTimeout{3000};
constexpr const char* kApplicationName = "skylark-host";
constexpr const char* kStreamName = "Skylark game audio";

// Context, stream and operation are reference-counted, so their deleters drop this handle's
// reference; the main loop is freed outright.
struct MainloopDeleter {
    void operator()(pa_threaded_mainloop* mainloop) const { pa_threaded_mainloop_free(mainloop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const { pa_context_unref(context); }
};
struct StreamDeleter {
    void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};
struct OperationDeleter {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using OperationHolder = std::unique_ptr<pa_operation, OperationDeleter>;

// The format asked of each record stream; the server converts the sink's samples to it, which is
// why OnStreamRead can count frames as bytes / kAudioBytesPerFrame.
const pa_sample_spec kSampleSpec{PA_SAMPLE_S16LE, kAudioSampleRate, kAudioChannels};

// Rejects a missing property, text with trailing characters (for "123abc" from_chars stops at 'a',
// so last != end), values beyond uint32 (result_out_of_range) and 0, which IsInProcessTree treats
// as no process.
std::optional<uint32_t> ProcessIdOf(const pa_proplist* properties) {
    const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (text == nullptr) {
        return std::nullopt;
    }
    uint32_t pid = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, pid);
    if (error != std::errc() || last != end || pid == 0) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

// State shared by the owner's thread and the main-loop thread; the threading note on each field
// says who may touch it.
struct PulseAudioEngine::Impl {
    // One recorded sink input. Touched only on the main-loop thread or under its lock.
    struct Recording {
        // Stream callbacks receive only the Recording as userdata; this pointer is how they reach
        // the mixer and Close.
        Impl* owner = nullptr;
        uint32_t sinkInput = PA_INVALID_INDEX;
        PcmMixer::SourceId source = 0;
        std::unique_ptr<pa_stream, StreamDeleter> stream;
    };

    PcmMixer mixer;
    uint32_t pid = 0;  // written by the owner's thread while the main loop is stopped
    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop;
    std::unique_ptr<pa_context, ContextDeleter> context;
    // The recordings by sink input index; main-loop thread or under the main-loop lock.
    std::map<uint32_t, std::unique_ptr<Recording>> recordings;

    // The callbacks write these fields on the main-loop thread, and the owner's thread waits on
    // them in WaitForProgress.
    std::mutex progressMutex;  // guards the four fields below
    pa_context_state_t contextState = PA_CONTEXT_UNCONNECTED;
    bool subscribed = false;
    bool subscribeFailed = false;
    bool listed = false;
    std::condition_variable progress;  // signalled when one of them changes

    // Atomic because it is set on the main-loop thread and read without a lock by NextPacketSize
    // on the capture thread.
    std::atomic<bool> serverLost{false};
    PcmMixer::Block block;  // the packet handed out; capture thread only

    // --- main-loop thread ---

    static void OnContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        // FAILED and TERMINATED are final states; once serverLost is set, NextPacketSize returns
        // nothing and capture ends.
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            self->serverLost = true;
        }
        {
            std::lock_guard lock(self->progressMutex);
            self->contextState = state;
        }
        self->progress.notify_all();
    }

    static void OnSubscribed(pa_context*, int success, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        {
            std::lock_guard lock(self->progressMutex);
            self->subscribed = success != 0;
            self->subscribeFailed = success == 0;
        }
        self->progress.notify_all();
    }

    static void OnListedSinkInput(pa_context*, const pa_sink_input_info* info, int eol,
                                  void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // Called once per sink input and then once more with eol nonzero (negative on error); that
        // last call marks the listing done either way, so Initialize stops waiting.
        if (eol == 0 && info != nullptr) {
            self->Consider(*info);
            return;
        }
        {
            std::lock_guard lock(self->progressMutex);
            self->listed = true;
        }
        self->progress.notify_all();
    }

    // Single queries from subscription events; nothing waits on them, so no progress flag is set.
    static void OnQueriedSinkInput(pa_context*, const pa_sink_input_info* info, int eol,
                                   void* userdata) {
        if (eol == 0 && info != nullptr) {
            static_cast<Impl*>(userdata)->Consider(*info);
        }
    }

    static void OnSinkInputEvent(pa_context* context, pa_subscription_event_type_t event,
                                 uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            return;
        }
        switch (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
            case PA_SUBSCRIPTION_EVENT_REMOVE:
                self->Close(index);
                break;
            case PA_SUBSCRIPTION_EVENT_NEW:
            case PA_SUBSCRIPTION_EVENT_CHANGE:
                // A change may be a move to another sink, which ends our recording of it:
                // looking again re-opens it there.
                if (self->recordings.count(index) == 0) {
                    // The holder drops this reference at once; the query keeps running and still
                    // calls OnQueriedSinkInput.
                    OperationHolder(
                        pa_context_get_sink_input_info(context, index, OnQueriedSinkInput, self));
                }
                break;
            default:
                break;
        }
    }

    static void OnStreamState(pa_stream* stream, void* userdata) {
        auto* recording = static_cast<Recording*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // Close unhooks the callbacks and frees the Recording, so `recording` must not be used
        // after that call.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // The server ends a monitor stream when its sink input goes away or moves.
            recording->owner->Close(recording->sinkInput);
        }
    }

    static void OnStreamRead(pa_stream* stream, size_t, void* userdata) {
        auto* recording = static_cast<Recording*>(userdata);
        // One timestamp for every fragment drained in this call, so the mixer sees them as a
        // single arrival.
        const Clock::time_point now = Clock::now();
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            // A zero size means nothing to read, so there is nothing to drop; a negative result
            // ends the drain.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                return;
            }
            // A null pointer with a size is a hole in the stream: it counts as silence.
            recording->owner->mixer.Write(recording->source, static_cast<const int16_t*>(data),
                                          static_cast<uint32_t>(bytes / kAudioBytesPerFrame), now);
            // Each non-empty peek, holes included, must be dropped before the next peek. Any
            // partial trailing frame was not counted by the division above.
            pa_stream_drop(stream);
        }
    }

    // Both the listing and single queries arrive here, so an input seen twice is opened only once.
    // Inputs without a readable process id are skipped, and IsInProcessTree walks the player's
    // parents up to the target pid.
    void Consider(const pa_sink_input_info& info) {
        if (recordings.count(info.index) != 0) {
            return;
        }
        const std::optional<uint32_t> player = ProcessIdOf(info.proplist);
        if (!player || !IsInProcessTree(*player, pid)) {
            return;
        }
        Open(info.index);
    }

    void Open(uint32_t sinkInput) {
        std::unique_ptr<pa_stream, StreamDeleter> stream(
            pa_stream_new(context.get(), kStreamName, &kSampleSpec, nullptr));
        if (!stream) {
            Log(LogLevel::Warn, std::string("AudioCapture: PulseAudio stream failed: ") +
                                    pa_strerror(pa_context_errno(context.get())));
            return;
        }
        // Record only this sink input, through the monitor of whatever sink it plays on.
        pa_stream_set_monitor_stream(stream.get(), sinkInput);
        auto recording = std::make_unique<Recording>();
        recording->owner = this;
        recording->sinkInput = sinkInput;
        // The mixer source exists before the stream connects, so the first read callback already
        // has somewhere to write; it is removed again if connecting fails.
        recording->source = mixer.AddSource();
        // The callbacks hold a raw pointer to the Recording; moving the unique_ptr into the map
        // later keeps its heap address.
        pa_stream_set_state_callback(stream.get(), OnStreamState, recording.get());
        pa_stream_set_read_callback(stream.get(), OnStreamRead, recording.get());

        // A value of -1 lets the server choose that field; only the fragment size is set, and
        // ADJUST_LATENCY makes the server size its buffering to it.
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = static_cast<uint32_t>(-1);
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        // For a 48 kHz stereo 16-bit spec, 20 ms is 960 frames, or 3840 bytes.
        attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &kSampleSpec));
        // With DONT_MOVE the server ends this stream instead of moving it when the input changes
        // sink; OnStreamState then closes it and the CHANGE event opens it again on the new sink.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream.get(), nullptr, &attributes, flags) < 0) {
            Log(LogLevel::Warn, std::string("AudioCapture: PulseAudio record failed: ") +
                                    pa_strerror(pa_context_errno(context.get())));
            // The Recording is freed on return before its stream (declared earlier) is
            // unreferenced, so the callbacks are cleared first to keep them from reaching freed
            // memory.
            pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
            pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
            mixer.RemoveSource(recording->source);
            return;
        }
        // Stored only once the connect call succeeded; until then no other callback can find it by
        // index.
        recording->stream = std::move(stream);
        recordings.emplace(sinkInput, std::move(recording));
    }

    void Close(uint32_t sinkInput) {
        const auto found = recordings.find(sinkInput);
        if (found == recordings.end()) {
            return;
        }
        // The entry is erased before Release; the Recording, holding this code's last reference to
        // its stream, is freed when `recording` leaves scope.
        std::unique_ptr<Recording> recording = std::move(found->second);
        recordings.erase(found);
        Release(*recording);
    }

    void Release(Recording& recording) {
        pa_stream* stream = recording.stream.get();
        // Clearing the callbacks first stops any further read or state event from reaching this
        // Recording.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // Failed or terminated streams are already disconnected; only live ones are disconnected
        // here.
        if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) {
            pa_stream_disconnect(stream);
        }
        // What it delivered before going away is still mixed.
        mixer.RemoveSource(recording.source);
    }

    // --- owner's thread ---

    template <typename Condition>
    bool WaitForProgress(Clock::time_point deadline, Condition condition) {
        std::unique_lock lock(progressMutex);
        // Returns the predicate's last value, so false means the deadline passed first. The
        // predicate runs under the lock, which is why callers copy fields out inside it.
        return progress.wait_until(lock, deadline, condition);
    }

    // Works from any state, whether never activated or half built, because each step checks what
    // exists. Recordings and the context are released under the main-loop lock, since their
    // callbacks run on that thread.
    void Shutdown() {
        if (mainloop) {
            pa_threaded_mainloop_lock(mainloop.get());
            for (auto& [index, recording] : recordings) {
                Release(*recording);
            }
            recordings.clear();
            if (context) {
                // Unhooked before disconnecting, so the disconnect runs neither OnContextState nor
                // OnSinkInputEvent.
                pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
                pa_context_set_state_callback(context.get(), nullptr, nullptr);
                pa_context_disconnect(context.get());
            }
            pa_threaded_mainloop_unlock(mainloop.get());
            pa_threaded_mainloop_stop(mainloop.get());
        }
        // Released after the loop thread has stopped, so no callback can run against them while
        // they are freed.
        context.reset();
        mainloop.reset();
        mixer.Clear();
        block = {};
        pid = 0;
        serverLost = false;
        // Resetting the progress fields keeps the next Activate from seeing a stale READY or
        // listing flag.
        std::lock_guard lock(progressMutex);
        contextState = PA_CONTEXT_UNCONNECTED;
        subscribed = false;
        subscribeFailed = false;
        listed = false;
    }
};

PulseAudioEngine::PulseAudioEngine() : impl_(std::make_unique<Impl>()) {}

// Stopping the main loop first ensures no callback still uses Impl while it is destroyed.
PulseAudioEngine::~PulseAudioEngine() {
    Stop();
}

// Begins with Stop so a repeated call starts from a clean state. The deadline counts from here, so
// the liveness check and connect share one timeout. Returns true only when the context reaches
// READY; whatever a failure leaves built is released by the next Stop.
bool PulseAudioEngine::Activate(uint32_t pid, std::chrono::milliseconds timeout) {
    Stop();
    const Clock::time_point deadline = Clock::now() + timeout;
    if (!ProcessIsAlive(pid)) {
        return false;
    }
    Impl& impl = *impl_;
    impl.pid = pid;
    impl.mainloop.reset(pa_threaded_mainloop_new());
    if (!impl.mainloop) {
        Log(LogLevel::Warn, "AudioCapture: PulseAudio main loop could not be created");
        return false;
    }
    impl.context.reset(
        pa_context_new(pa_threaded_mainloop_get_api(impl.mainloop.get()), kApplicationName));
    if (!impl.context) {
        Log(LogLevel::Warn, "AudioCapture: PulseAudio context could not be created");
        return false;
    }
    // Set before connecting so no state change is missed.
    pa_context_set_state_callback(impl.context.get(), Impl::OnContextState, &impl);
    // The server named by PULSE_SERVER or the session; never start one of our own.
    if (pa_context_connect(impl.context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        Log(LogLevel::Warn, std::string("AudioCapture: PulseAudio not reachable: ") +
                                pa_strerror(pa_context_errno(impl.context.get())));
        return false;
    }
    // Connecting only queues the request; the state callbacks are dispatched once the loop thread
    // runs.
    if (pa_threaded_mainloop_start(impl.mainloop.get()) < 0) {
        Log(LogLevel::Warn, "AudioCapture: PulseAudio main loop could not start");
        return false;
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    impl.WaitForProgress(deadline, [&] {
        state = impl.contextState;
        return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED ||
               state == PA_CONTEXT_TERMINATED;
    });
    if (state == PA_CONTEXT_READY) {
        return true;
    }
    // Neither ready nor failed means the wait timed out while the context was still connecting.
    if (state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED) {
        Log(LogLevel::Warn, "AudioCapture: PulseAudio did not answer within " +
                                std::to_string(timeout.count()) + " ms");
    } else {
        // The context's error is read under the main-loop lock because the loop thread may change
        // it.
        pa_threaded_mainloop_lock(impl.mainloop.get());
        const int error = pa_context_errno(impl.context.get());
        pa_threaded_mainloop_unlock(impl.mainloop.get());
        Log(LogLevel::Warn,
            std::string("AudioCapture: PulseAudio not reachable: ") + pa_strerror(error));
    }
    return false;
}

// Requires a successful Activate. Subscribe and list are issued under one lock, so the loop thread
// cannot process either until both are queued.
bool PulseAudioEngine::Initialize() {
    Impl& impl = *impl_;
    if (!impl.context) {
        Log(LogLevel::Error, "AudioCapture: PulseAudio is not connected");
        return false;
    }
    pa_threaded_mainloop_lock(impl.mainloop.get());
    pa_context_set_subscribe_callback(impl.context.get(), Impl::OnSinkInputEvent, &impl);
    // Subscribing before listing: a sink input that appears in between is seen by both, and
    // Consider ignores the second sighting.
    OperationHolder subscribe(pa_context_subscribe(
        impl.context.get(), PA_SUBSCRIPTION_MASK_SINK_INPUT, Impl::OnSubscribed, &impl));
    OperationHolder list(
        pa_context_get_sink_input_info_list(impl.context.get(), Impl::OnListedSinkInput, &impl));
    // Read while still holding the lock, for the log in case either operation could not be
    // created.
    const int error = pa_context_errno(impl.context.get());
    pa_threaded_mainloop_unlock(impl.mainloop.get());
    if (!subscribe || !list) {
        Log(LogLevel::Error,
            std::string("AudioCapture: PulseAudio subscribe failed: ") + pa_strerror(error));
        return false;
    }

    bool failed = false;
    const bool answered = impl.WaitForProgress(Clock::now() + kListingTimeout, [&] {
        // PA_CONTEXT_IS_GOOD is false once the context has failed or terminated, so a server lost
        // during the listing ends the wait early.
        failed = impl.subscribeFailed || !PA_CONTEXT_IS_GOOD(impl.contextState);
        return failed || (impl.subscribed && impl.listed);
    });
    if (!answered) {
        Log(LogLevel::Error, "AudioCapture: PulseAudio did not list its streams within " +
                                 std::to_string(kListingTimeout.count()) + " ms");
        return false;
    }
    if (failed) {
        pa_threaded_mainloop_lock(impl.mainloop.get());
        const int reason = pa_context_errno(impl.context.get());
        pa_threaded_mainloop_unlock(impl.mainloop.get());
        Log(LogLevel::Error,
            std::string("AudioCapture: PulseAudio subscribe failed: ") + pa_strerror(reason));
        return false;
    }
    return true;
}

bool PulseAudioEngine::Start() {
    // Only anchors the mixer's silence clock; the record streams have been running since
    // Initialize opened them.
    impl_->mixer.Start(Clock::now());
    return true;
}

void PulseAudioEngine::Stop() {
    impl_->Shutdown();
}

void PulseAudioEngine::Wait(std::chrono::milliseconds timeout) {
    // The cap wakes the loop at least every 10 ms so Mix can hand out paced silence when nothing
    // is written; a 100 ms timeout therefore waits 10 ms.
    impl_->mixer.WaitForData(Clock::now() + std::min(timeout, kPacingPeriod));
}

std::optional<uint32_t> PulseAudioEngine::NextPacketSize() {
    // No value tells the caller the server is gone; otherwise 0 means no block is ready yet.
    if (impl_->serverLost) {
        return std::nullopt;
    }
    // The block's samples point into the mixer's buffer, which stays valid only until the next
    // Mix.
    impl_->block = impl_->mixer.Mix(Clock::now());
    return impl_->block.frames;
}

bool PulseAudioEngine::GetBuffer(Packet& packet) {
    // Hands out the block from the last NextPacketSize; the packet points into mixer memory and
    // must be used before the next call.
    const PcmMixer::Block& block = impl_->block;
    if (block.frames == 0) {
        return false;
    }
    packet.samples = block.samples;
    packet.frames = block.frames;
    packet.silent = block.silent;
    packet.received = block.received;
    return true;
}

void PulseAudioEngine::ReleaseBuffer(uint32_t) {
    // The frame count is ignored; clearing the block makes another GetBuffer return false until
    // the next mix.
    impl_->block = {};
}

std::unique_ptr<IAudioEngine> CreatePlatformAudioEngine() {
    return std::make_unique<PulseAudioEngine>();
}

}  // namespace sk
