/*
 * Holds frames in a min-heap keyed on due time, then push order. push fixes each frame's due time
 * from its departure, the delay and a jitter draw; callers check nextDue before calling pop.
 */
#include "DelayLine.h"

#include <algorithm>
#include <utility>

namespace sk {

void DelayLine::configure(PathTime delay, PathTime jitter, bool reorder) {
    delay_ = delay;
    jitter_ = jitter;
    reorder_ = reorder;
}

bool DelayLine::later(const Entry& a, const Entry& b) {
    // Returning "later" to the std heap functions makes a min-heap, so front() is the earliest;
    // equal due times fall back to sequence, so ties leave in push order.
    return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
}

void DelayLine::push(Frame frame, PathTime departed) {
    PathTime held = delay_;
    if (jitter_ > PathTime(0)) {
        const double offset =
            (random_.uniform() * 2.0 - 1.0) * static_cast<double>(jitter_.count());
        held = std::max(PathTime(0), delay_ + PathTime(static_cast<std::int64_t>(offset)));
    }
    PathTime due = departed + held;
    if (!reorder_) {
        // E.g. a frame departing at 10ms held 15ms would be due at 25ms, but behind one due at
        // 30ms it is held to 30ms.
        due = std::max(due, lastDue_);
    }
    lastDue_ = std::max(lastDue_, due);
    heap_.push_back(Entry{due, nextSequence_++, std::move(frame)});
    std::push_heap(heap_.begin(), heap_.end(), later);
}

std::optional<PathTime> DelayLine::nextDue() const {
    if (heap_.empty()) {
        return std::nullopt;
    }
    return heap_.front().due;
}

// Precondition: the heap is not empty, as nextDue having returned a time shows.
Frame DelayLine::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Frame frame = std::move(heap_.back().frame);
    heap_.pop_back();
    return frame;
}

}  // namespace sk
