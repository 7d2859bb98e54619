#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/TrackClock.h"

typedef struct _GstElement GstElement;

namespace sk {

class PeerSession;

// The sending end of one track: pushes access units or packets into its source with buffer
// times that follow the caller's RTP clock (see TrackClock: never stalled, never backwards).
// Nothing is pushed until the session is connected.
//
// Threads: Send from any thread, several at once; one mutex guards the track clock.
class MediaTrack {
  public:
    // `kind` ("video", "audio") names the track in the log.
    MediaTrack(std::shared_ptr<PeerSession> session, GstElement* source, int clockRate,
               const char* kind);

    void Send(const std::uint8_t* data, std::size_t size, std::uint32_t rtpTimestamp);

  private:
    struct Unref {
        void operator()(GstElement* element) const;
    };

    // The running time now on the pipeline's clock, then the track clock's time for the
    // packet. None until the pipeline has a clock.
    std::uint64_t BufferTime(std::uint32_t rtpTimestamp);

    const std::shared_ptr<PeerSession> session_;
    const std::unique_ptr<GstElement, Unref> source_;
    const char* const kind_;
    std::atomic<bool> failing_{false};

    TrackClock trackClock_;
    // Guards trackClock_ (one track may be fed from several threads).
    std::mutex timingMutex_;
};

}  // namespace sk
