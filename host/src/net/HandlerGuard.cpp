#include "net/HandlerGuard.h"

namespace sk {
namespace {

// Depth of handler invocations on this thread.
thread_local int handlerDepth = 0;

}  // namespace

bool HandlerGuard::TryEnter() {
    std::lock_guard lock(mutex_);
    if (shut_) {
        return false;
    }
    ++inFlight_;
    return true;
}

void HandlerGuard::Leave() {
    std::lock_guard lock(mutex_);
    if (--inFlight_ == 0) {
        idle_.notify_all();
    }
}

bool HandlerGuard::Shut() {
    std::lock_guard lock(mutex_);
    if (shut_) {
        return false;
    }
    shut_ = true;
    return true;
}

void HandlerGuard::WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
}

bool HandlerGuard::IsShut() {
    std::lock_guard lock(mutex_);
    return shut_;
}

bool HandlerGuard::InsideHandler() {
    return handlerDepth > 0;
}

void HandlerGuard::NoteEntered(int step) {
    handlerDepth += step;
}

}  // namespace sk
