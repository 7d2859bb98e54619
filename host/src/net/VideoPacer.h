#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/Pacer.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

namespace sk {

// Makes a queue element the video's pacer: the RTP packets that leave it (its streaming thread
// may sleep) go at the rate last given to SetRate, lists of packets one packet at a time, and it
// holds at most Pacer::kMaxBacklogMs of sending at that rate (beyond that its oldest packets go,
// with a line in the log at most every few seconds). Before any SetRate it paces at the start
// estimate times the pacing factor (net/RateLimits.h).
//
// Threads: SetRate from any thread (an atomic); the pacing runs on the queue's streaming thread,
// the overrun line on whichever thread the queue reports it.
class VideoPacer {
  public:
    VideoPacer();

    void SetRate(uint32_t kbps) { rateKbps_ = kbps; }
    uint32_t rate() const { return rateKbps_.load(); }

    // Sets up `queue` (leaky, bounded in bytes) and hooks the pacer onto its source pad; the
    // queue keeps `pacer` alive.
    static void Install(GstElement* queue, const std::shared_ptr<VideoPacer>& pacer);

  private:
    void Pace(GstElement* queue, uint32_t bytes);
    void NoteOverrun();

    std::atomic<uint32_t> rateKbps_;

    Pacer pacer_;                     // the queue's streaming thread only
    uint32_t backlogLimitBytes_ = 0;  // the queue's limit; as pacer_

    // Overruns (the backlog passed its limit and its oldest packets went): how many, and when
    // the last line about them was written.
    std::atomic<uint64_t> overruns_{0};
    std::atomic<int64_t> loggedMs_;
};

}  // namespace sk
