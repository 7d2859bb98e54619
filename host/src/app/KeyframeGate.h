#pragma once

#include <cstdint>
#include <mutex>

namespace sk {

// Coalesces keyframe requests, so that a burst of them (picture-loss requests from one or
// several players, the connect burst of the serve loop) costs one keyframe and not one each: a
// keyframe is several times the size of a picture and would itself overflow a slow link.
//
// An urgent request (a player cannot decode, a new connection, a capture switch) is forwarded at
// once unless a keyframe went out less than kWindowMs ago; then it is held and forwarded when
// the window ends (by Tick), however many more arrive meanwhile. A routine request (the serve
// loop's periodic burst) is dropped whenever a keyframe went out within kRoutineWindowMs.
//
// Thread safety: any thread; Request runs on WebRTC threads, Tick on the serve loop.
class KeyframeGate {
  public:
    static constexpr int64_t kWindowMs = 500;
    static constexpr int64_t kRoutineWindowMs = 2000;

    enum class Kind { Urgent, Routine };

    // True when the caller should ask the encoder for a keyframe now.
    bool Request(int64_t nowMs, Kind kind);
    // True when a held request is due now (the caller then asks the encoder).
    bool Tick(int64_t nowMs);

  private:
    int64_t lastSentMs_ = -1;
    bool held_ = false;
    // Guards lastSentMs_ and held_.
    std::mutex mutex_;
};

}  // namespace sk
