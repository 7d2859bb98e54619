#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sk {

// Mixes the stereo 16-bit streams of several sources (the sink inputs of one process tree)
// into one continuous stream at 48 kHz, and paces silence when no source delivers.
//
// Sources write whole chunks as the sound server delivers them; the reader mixes what every
// live source has delivered, so that a source whose next chunk is merely a few milliseconds late
// is waited for rather than filled with zeros. A source is live while it has written within the
// live window, or within one and a half times its own rhythm (the longest recent interval
// between its chunks) when a server delivers in larger chunks than asked for. When no source is
// live the reader gets zeros at the real-time rate, one period at a time, so the consumer sees an
// unbroken stream of samples. When made-up zeros turn out to have stood in for sound that was
// only late (a stalled server catching up), the stream is ahead of real time; that time is won
// back from the next zeros, made up or within the sound, never from sound.
//
// Thread safety: every member may be called from any thread; one mutex guards the state. Blocks
// returned by Mix stay valid until the next Mix, which only one reader thread may call.
class PcmMixer {
  public:
    using Clock = std::chrono::steady_clock;
    using SourceId = uint32_t;

    struct Settings {
        std::chrono::milliseconds period{10};      // length of a silent block
        std::chrono::milliseconds liveWindow{60};  // a source that wrote this recently is awaited
        // Intervals longer than this are pauses, not a source's rhythm.
        std::chrono::milliseconds longestRhythm{250};
        uint32_t maxBlockFrames = 1920;   // 40 ms
        uint32_t capacityFrames = 48000;  // per source (1 s); older frames are dropped beyond
    };

    struct Block {
        const int16_t* samples = nullptr;  // interleaved stereo; zeros when silent
        uint32_t frames = 0;
        bool silent = true;  // no source contributed
        // When the oldest contributed frame was written (the mix time for silent blocks).
        Clock::time_point received;
    };

    PcmMixer();
    explicit PcmMixer(Settings settings);

    SourceId AddSource();
    // Frames the source already wrote are still mixed; then the source is forgotten.
    void RemoveSource(SourceId id);
    // Appends frames to a source's queue; null samples stand for a gap of zeros.
    void Write(SourceId id, const int16_t* samples, uint32_t frames, Clock::time_point now);
    // Starts the stream: silence is counted from `now`.
    void Start(Clock::time_point now);
    // Forgets every source and stops the stream.
    void Clear();

    // Blocks until a source writes or the deadline passes; true when something was written.
    bool WaitForData(Clock::time_point deadline);
    // The next block ready at `now` (0 frames: nothing yet).
    Block Mix(Clock::time_point now);

  private:
    struct Arrival {
        uint64_t firstFrame = 0;
        Clock::time_point time;
    };
    struct Source {
        SourceId id = 0;
        std::vector<int16_t> ring;  // capacityFrames frames
        uint64_t written = 0;       // frames ever written
        uint64_t read = 0;          // frames ever mixed (or dropped)
        bool removed = false;
        bool hasWritten = false;
        Clock::time_point lastWrite;
        Clock::duration rhythm{0};         // longest recent interval between chunks
        std::array<Arrival, 64> arrivals;  // when each recent chunk arrived, oldest at head
        size_t arrivalHead = 0;
        size_t arrivalCount = 0;

        uint64_t queued() const { return written - read; }
    };

    Source* Find(SourceId id);
    Block MixLocked(Clock::time_point now, bool& droppedAll);
    bool IsLive(const Source& source, Clock::time_point now) const;
    static int64_t FramesBetween(Clock::time_point from, Clock::time_point to);
    int64_t SilenceDue(Clock::time_point now) const;
    static Clock::time_point ArrivalOf(Source& source, uint64_t frame, Clock::time_point fallback);

    const Settings settings_;
    const uint32_t periodFrames_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable written_;
    std::vector<Source> sources_;
    SourceId nextId_ = 1;
    bool started_ = false;
    bool dataPending_ = false;  // a source wrote since the last Mix
    Clock::time_point anchor_;  // silence clock: `emitted_` frames have been owed since then
    int64_t emitted_ = 0;
    bool wasLive_ = false;          // the last Mix had a live source
    Clock::time_point lastLiveAt_;  // when live sound was last mixed
    int64_t sinceLive_ = 0;         // frames handed out since then
    int64_t padded_ = 0;            // of which zeros made up by the silence clock
    int64_t ahead_ = 0;             // frames the stream is ahead of real time, to win back
    std::vector<int32_t> sum_;      // maxBlockFrames stereo accumulators
    std::vector<int16_t> block_;    // the block handed out by Mix
};

}  // namespace sk
