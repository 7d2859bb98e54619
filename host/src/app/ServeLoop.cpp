/*
 * Runs one tick of the serve loop. Each periodic step fires on ticks divisible by its period, so
 * tick 0 runs all of them.
 */
#include "app/ServeLoop.h"

namespace sk {
namespace {

constexpr uint64_t kTicksPerBurstKeyframe = 2;  // 200 ms
constexpr uint64_t kTicksPerAutoDetect = 10;    // 1 s
constexpr uint64_t kTicksPerWindowList = 20;    // 2 s
constexpr uint64_t kTicksPerConnectCheck = 10;  // 1 s

}  // namespace

void ServeTick(uint64_t tick, Admission& admission, CaptureTargetSelection& target,
               const std::function<void()>& requestKeyframe) {
    // The modulo test comes first, so TakeBurstKeyframe is called only on even ticks.
    if (tick % kTicksPerBurstKeyframe == 0 && admission.TakeBurstKeyframe()) {
        requestKeyframe();
    }
    admission.RemoveQueued();
    target.HandlePendingRequest();
    if (tick % kTicksPerConnectCheck == 0) {
        admission.CheckConnectDeadlines();
    }
    if (target.autoDetect() && tick % kTicksPerAutoDetect == 0) {
        target.AutoDetectCheck();
    }
    // Tick 20 fires this step, the connect check and, with detection on, auto-detection together.
    if (tick % kTicksPerWindowList == 0) {
        target.BroadcastWindows();
    }
}

}  // namespace sk
