/*
 * Mixes PCM from several sources into one clamped 16-bit stream. Each source has its own ring
 * buffer of capacityFrames and a small queue of arrival times. Writers call Write under the mutex
 * and wake a consumer blocked in WaitForData, and the consumer calls Start and then Mix. While any
 * source is live, a block takes what the least-filled live source holds. When none is live, zeros
 * keep pace with real time counted from anchor_, and zeros that later prove to have covered only
 * late sound are counted in ahead_ and won back.
 */
#include "audio/PcmMixer.h"

#include <algorithm>
#include <limits>

#include "audio/AudioFormat.h"

namespace sk {

PcmMixer::PcmMixer() : PcmMixer(Settings{}) {}

// The period in frames, with period.count() taken as milliseconds: a count of 10 gives 480.
PcmMixer::PcmMixer(Settings settings)
    : settings_(settings),
      periodFrames_(static_cast<uint32_t>(settings.period.count() * kAudioSampleRate / 1000)),
      sum_(size_t{settings.maxBlockFrames} * kAudioChannels),
      block_(size_t{settings.maxBlockFrames} * kAudioChannels) {}

PcmMixer::SourceId PcmMixer::AddSource() {
    std::lock_guard lock(mutex_);
    Source source;
    source.id = nextId_++;
    source.ring.assign(size_t{settings_.capacityFrames} * kAudioChannels, 0);
    sources_.push_back(std::move(source));
    return sources_.back().id;
}

void PcmMixer::RemoveSource(SourceId id) {
    std::lock_guard lock(mutex_);
    // A source with queued frames is only marked removed, so Mix still plays out what it holds and
    // erases it once drained; Write ignores it from then.
    std::erase_if(sources_, [id](const Source& s) { return s.id == id && s.queued() == 0; });
    if (Source* source = Find(id)) {
        source->removed = true;
    }
}

void PcmMixer::Write(SourceId id, const int16_t* samples, uint32_t frames, Clock::time_point now) {
    if (frames == 0) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        Source* source = Find(id);
        if (source == nullptr || source->removed) {
            return;
        }
        const uint64_t capacity = settings_.capacityFrames;
        // A chunk longer than the whole queue keeps only its newest part.
        const uint32_t skipped = frames > capacity ? static_cast<uint32_t>(frames - capacity) : 0;
        const uint64_t first = source->written + skipped;
        for (uint64_t frame = first; frame < source->written + frames; ++frame) {
            const size_t slot = static_cast<size_t>(frame % capacity) * kAudioChannels;
            const size_t from = static_cast<size_t>(frame - source->written) * kAudioChannels;
            for (uint32_t c = 0; c < kAudioChannels; ++c) {
                // A null pointer stores the chunk as zeros.
                source->ring[slot + c] = samples != nullptr ? samples[from + c] : int16_t{0};
            }
        }
        // Records where this chunk starts and when it arrived; when the arrival ring is full, the
        // oldest entry is overwritten and the head moves on.
        Arrival& arrival =
            source
                ->arrivals[(source->arrivalHead + source->arrivalCount) % source->arrivals.size()];
        arrival = Arrival{source->written, now};
        if (source->arrivalCount < source->arrivals.size()) {
            ++source->arrivalCount;
        } else {
            source->arrivalHead = (source->arrivalHead + 1) % source->arrivals.size();
        }
        source->written += frames;
        // A reader that fell more than the capacity behind loses the oldest frames.
        if (source->written > capacity) {
            source->read = std::max(source->read, source->written - capacity);
        }
        if (source->hasWritten) {
            const Clock::duration interval = now - source->lastWrite;
            // Intervals longer than longestRhythm, such as the first after a pause, leave rhythm
            // alone. Otherwise, e.g. rhythm 16 ms and interval 10 ms give max(10, 16 - 1) = 15 ms.
            if (interval <= settings_.longestRhythm) {
                // Follows a longer interval at once, forgets it slowly.
                source->rhythm = std::max(interval, source->rhythm - source->rhythm / 16);
            }
        }
        source->hasWritten = true;
        source->lastWrite = now;
        dataPending_ = true;
    }
    // Notified after the lock is released, so the woken consumer does not block on it at once.
    written_.notify_all();
}

void PcmMixer::Start(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    started_ = true;
    anchor_ = now;
    emitted_ = 0;
    lastLiveAt_ = now;
    sinceLive_ = 0;
    padded_ = 0;
    ahead_ = 0;
    wasLive_ = false;
}

void PcmMixer::Clear() {
    std::lock_guard lock(mutex_);
    sources_.clear();
    started_ = false;
    dataPending_ = false;
}

bool PcmMixer::WaitForData(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return written_.wait_until(lock, deadline, [this] { return dataPending_; });
}

PcmMixer::Block PcmMixer::Mix(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    dataPending_ = false;
    // A block wholly dropped to win back time is followed by the next one at once.
    for (;;) {
        bool droppedAll = false;
        Block block = MixLocked(now, droppedAll);
        if (!droppedAll) {
            return block;
        }
    }
}

PcmMixer::Block PcmMixer::MixLocked(Clock::time_point now, bool& droppedAll) {
    Block result;
    result.received = now;
    if (!started_) {
        return result;
    }

    bool anyLive = false;
    uint64_t liveReady = std::numeric_limits<uint64_t>::max();
    uint64_t liveQueued = 0;
    uint64_t mostQueued = 0;
    for (const Source& source : sources_) {
        mostQueued = std::max(mostQueued, source.queued());
        if (IsLive(source, now)) {
            anyLive = true;
            liveReady = std::min(liveReady, source.queued());
            liveQueued = std::max(liveQueued, source.queued());
        }
    }
    if (anyLive && !wasLive_ && padded_ > 0) {
        // Sound resumes after zeros were made up. If more arrived than the time since the last
        // sound allows (a server that stalled and then caught up), those zeros stood in for
        // sound that was only late: the stream is now ahead of real time by the overlap.
        const int64_t real = FramesBetween(lastLiveAt_, now);
        // E.g. the last sound came 100 ms ago, which is 4800 real frames, while 3840 frames have
        // been emitted since and 1920 live frames wait: the overlap is 960, capped by padded_, and
        // ahead_ never exceeds one second.
        const int64_t overlap = sinceLive_ + static_cast<int64_t>(liveQueued) - real;
        ahead_ =
            std::min<int64_t>(ahead_ + std::clamp<int64_t>(overlap, 0, padded_), kAudioSampleRate);
    }
    wasLive_ = anyLive;

    uint64_t frames = 0;
    uint64_t padding = 0;
    if (anyLive) {
        // The least-filled live source bounds the block, so no live source is mixed short.
        frames = liveReady;
    } else {
        frames = mostQueued;
        int64_t due = SilenceDue(now);
        // Time the stream is ahead is paid back first, by making up fewer zeros.
        const int64_t pay = std::min(ahead_, std::max<int64_t>(due, 0));
        ahead_ -= pay;
        emitted_ += pay;
        due -= pay;
        // Zeros are added only once a full period is due, and only beyond what is queued. E.g.
        // period 480, due 1000 and 300 queued give padding 700 and a 1000-frame block.
        if (due >= static_cast<int64_t>(periodFrames_) && static_cast<uint64_t>(due) > frames) {
            padding = static_cast<uint64_t>(due) - frames;
            frames = static_cast<uint64_t>(due);
        }
    }
    // The cap keeps the block inside sum_ and block_, which hold maxBlockFrames frames, and
    // padding is cut to match.
    frames = std::min<uint64_t>(frames, settings_.maxBlockFrames);
    padding = std::min(padding, frames);
    if (frames == 0) {
        return result;
    }

    const size_t values = static_cast<size_t>(frames) * kAudioChannels;
    // Frames past a source's queue stay zero, which is how padding and sources shorter than the
    // block enter the mix.
    std::fill_n(sum_.begin(), values, 0);
    const uint64_t capacity = settings_.capacityFrames;
    for (Source& source : sources_) {
        const uint64_t take = std::min(frames, source.queued());
        if (take == 0) {
            continue;
        }
        result.silent = false;
        // The block's time is the earliest arrival of any sample in it; a source with no recorded
        // arrival falls back to now.
        result.received = std::min(result.received, ArrivalOf(source, source.read, now));
        for (uint64_t i = 0; i < take; ++i) {
            const size_t slot = static_cast<size_t>((source.read + i) % capacity) * kAudioChannels;
            for (uint32_t c = 0; c < kAudioChannels; ++c) {
                sum_[static_cast<size_t>(i) * kAudioChannels + c] += source.ring[slot + c];
            }
        }
        source.read += take;
    }
    bool allZero = true;
    for (size_t i = 0; i < values; ++i) {
        // Sums are clamped instead of wrapping: 30000 + 10000 gives 32767.
        block_[i] = static_cast<int16_t>(std::clamp<int32_t>(sum_[i], -32768, 32767));
        allZero = allZero && block_[i] == 0;
    }
    std::erase_if(sources_, [](const Source& s) { return s.removed && s.queued() == 0; });

    uint64_t dropped = 0;
    if (anyLive) {
        // Live data sets the pace; silence, if it comes, is counted from here.
        anchor_ = now;
        emitted_ = 0;
        lastLiveAt_ = now;
        sinceLive_ = 0;
        padded_ = 0;
        if (ahead_ > 0 && allZero) {
            // Digital silence in the sound itself is the cheapest place to win time back.
            dropped = std::min<uint64_t>(frames, static_cast<uint64_t>(ahead_));
            ahead_ -= static_cast<int64_t>(dropped);
        }
    } else {
        emitted_ += static_cast<int64_t>(frames);
        sinceLive_ += static_cast<int64_t>(frames);
        padded_ += static_cast<int64_t>(padding);
        // Keep the clock's numbers small over long silences.
        while (emitted_ >= static_cast<int64_t>(kAudioSampleRate)) {
            anchor_ += std::chrono::seconds(1);
            emitted_ -= kAudioSampleRate;
        }
    }
    if (dropped == frames) {
        droppedAll = true;
        return Block{};
    }
    // Only the leading dropped frames are cut, by pointing past them; e.g. ahead_ 300 and a
    // 480-frame silent block leave 180 frames.
    result.samples = block_.data() + static_cast<size_t>(dropped) * kAudioChannels;
    result.frames = static_cast<uint32_t>(frames - dropped);
    return result;
}

PcmMixer::Source* PcmMixer::Find(SourceId id) {
    for (Source& source : sources_) {
        if (source.id == id) {
            return &source;
        }
    }
    return nullptr;
}

bool PcmMixer::IsLive(const Source& source, Clock::time_point now) const {
    if (source.removed || !source.hasWritten) {
        return false;
    }
    const Clock::duration window =
        std::max<Clock::duration>(settings_.liveWindow, source.rhythm + source.rhythm / 2);
    return now - source.lastWrite <= window;
}

int64_t PcmMixer::FramesBetween(Clock::time_point from, Clock::time_point to) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    // Multiplies before dividing to keep precision: 10 ms is 10,000,000 ns times 48000 over 1e9,
    // giving 480.
    return ns * int64_t{kAudioSampleRate} / 1'000'000'000;
}

int64_t PcmMixer::SilenceDue(Clock::time_point now) const {
    const int64_t elapsedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - anchor_).count();
    // Frames of silence owed since anchor_: e.g. 25 ms after it, with 960 emitted, gives 1200 -
    // 960 = 240.
    return elapsedNs * int64_t{kAudioSampleRate} / 1'000'000'000 - emitted_;
}

PcmMixer::Clock::time_point PcmMixer::ArrivalOf(Source& source, uint64_t frame,
                                                Clock::time_point fallback) {
    const size_t size = source.arrivals.size();
    // Chunks wholly before `frame` are done with: drop them from the head.
    while (source.arrivalCount > 1 &&
           source.arrivals[(source.arrivalHead + 1) % size].firstFrame <= frame) {
        source.arrivalHead = (source.arrivalHead + 1) % size;
        --source.arrivalCount;
    }
    return source.arrivalCount > 0 ? source.arrivals[source.arrivalHead].time : fallback;
}

}  // namespace sk
