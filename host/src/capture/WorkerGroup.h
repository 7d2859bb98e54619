#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sk {

// A fixed group of threads that carry out one job at a time, split into parts, with the
// calling thread doing a part too. The threads start once, with the group, and wait between
// jobs, so that a job costs a wake-up rather than a thread start. A thread that cannot be
// started leaves the group smaller; it never ends the process.
// Thread safety: Run is called by one thread at a time (the owner's); the parts it is given
// run on the group's threads and must not throw.
class WorkerGroup {
  public:
    // Starts a thread running `body` (std::thread's own constructor by default; tests inject
    // failures here). May throw std::system_error like std::thread.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // Starts up to `helpers` threads besides the caller's.
    explicit WorkerGroup(unsigned helpers, const ThreadStarter& start = nullptr);
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // The number of parts a job is split into: the threads started plus the caller's.
    unsigned parts() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Calls part(i) once for every i below parts(), part 0 on the calling thread and the
    // others on the group's threads, and returns when every part has returned.
    void Run(const std::function<void(unsigned part)>& part);

  private:
    void Serve(unsigned part);
    void WaitForHelpers();

    std::mutex mutex_;  // guards job_, generation_, remaining_ and stopping_
    const std::function<void(unsigned)>* job_ = nullptr;
    uint64_t generation_ = 0;  // counts jobs: a helper runs each generation once
    unsigned remaining_ = 0;   // helpers still working on the current job
    bool stopping_ = false;
    std::condition_variable jobReady_;
    std::condition_variable jobDone_;

    std::vector<std::thread> threads_;  // written by the constructor only
};

}  // namespace sk
