/*
 * Threads started by the constructor wait in Serve for the job generation to change. Run publishes
 * a pointer to the job, sets remaining_ to the helper count and bumps the generation. It then runs
 * part 0 itself and blocks until each helper has counted remaining_ down. Destruction sets
 * stopping_ under the lock, wakes all helpers and joins them.
 */
#include "capture/WorkerGroup.h"

#include <string>
#include <system_error>

#include "log/Log.h"

namespace sk {

WorkerGroup::WorkerGroup(unsigned helpers, const ThreadStarter& start) {
    threads_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        // Helpers take parts 1 to helpers, and part 0 stays with Run's caller. The lambda captures
        // this, which is why copying the group is deleted.
        std::function<void()> body = [this, part = i + 1] { Serve(part); };
        try {
            threads_.push_back(start ? start(std::move(body)) : std::thread(std::move(body)));
        } catch (const std::system_error& failure) {
            // Fewer threads only make the job slower.
            Log(LogLevel::Warn, "WorkerGroup: thread not started (" + std::string(failure.what()) +
                                    "); going on with " + std::to_string(parts()) + " threads");
            // Starting stops at the first failure. parts() counts threads_, so three helpers asked
            // for and one started gives two parts.
            break;
        }
    }
}

WorkerGroup::~WorkerGroup() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    jobReady_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkerGroup::Run(const std::function<void(unsigned part)>& part) {
    // With no helpers the whole job runs on the caller without touching the lock.
    if (threads_.empty()) {
        part(0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &part;
        remaining_ = static_cast<unsigned>(threads_.size());
        ++generation_;
    }
    jobReady_.notify_all();
    try {
        part(0);
    } catch (...) {
        WaitForHelpers();  // they still use `part`
        throw;
    }
    WaitForHelpers();
}

void WorkerGroup::WaitForHelpers() {
    std::unique_lock<std::mutex> lock(mutex_);
    jobDone_.wait(lock, [this] { return remaining_ == 0; });
    job_ = nullptr;
}

void WorkerGroup::Serve(unsigned part) {
    uint64_t done = 0;  // the last generation this thread ran
    for (;;) {
        const std::function<void(unsigned)>* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // done starts at 0, so a job posted before this thread first waits is still run once.
            jobReady_.wait(lock, [&] { return stopping_ || generation_ != done; });
            // Stopping takes precedence over a pending job.
            if (stopping_) {
                return;
            }
            done = generation_;
            job = job_;
        }
        (*job)(part);
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = --remaining_ == 0;
        }
        if (last) {
            // Only the last helper wakes Run, whose wait rechecks remaining_ under the lock.
            jobDone_.notify_one();
        }
    }
}

}  // namespace sk
