// WorkerGroup: every part of every job runs exactly once, on threads that outlive the jobs; a
// thread that cannot be started makes the group smaller instead of ending the process; a part
// that throws on the caller's thread does not leave helpers working on a finished job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/WorkerGroup.h"

namespace {

// Runs `jobs` jobs and checks that each ran every part exactly once, each part on one thread
// for the whole life of the group (the threads are kept, not started per job).
void ExpectEveryPartOncePerJob(sk::WorkerGroup& group, int jobs) {
    const unsigned parts = group.parts();
    std::vector<std::thread::id> threadOfPart(parts);
    for (int job = 0; job < jobs; ++job) {
        std::vector<std::atomic<int>> runs(parts);
        std::vector<std::thread::id> ranOn(parts);
        group.Run([&](unsigned part) {
            ASSERT_LT(part, parts);
            ++runs[part];
            ranOn[part] = std::this_thread::get_id();
        });
        for (unsigned part = 0; part < parts; ++part) {
            ASSERT_EQ(runs[part].load(), 1) << "job " << job << ", part " << part;
            if (job == 0) {
                threadOfPart[part] = ranOn[part];
            }
            EXPECT_EQ(ranOn[part], threadOfPart[part]) << "job " << job << ", part " << part;
        }
        EXPECT_EQ(ranOn[0], std::this_thread::get_id()) << "part 0 is the caller's";
    }
    EXPECT_EQ(std::set<std::thread::id>(threadOfPart.begin(), threadOfPart.end()).size(), parts)
        << "every part has a thread of its own";
}

TEST(WorkerGroupTest, EveryPartRunsOncePerJobOnKeptThreads) {
    for (unsigned helpers : {0u, 1u, 3u}) {
        SCOPED_TRACE(helpers);
        sk::WorkerGroup group(helpers);
        ASSERT_EQ(group.parts(), helpers + 1);
        ExpectEveryPartOncePerJob(group, 200);
    }
}

TEST(WorkerGroupTest, ThreadThatCannotStartLeavesASmallerGroup) {
    struct Case {
        unsigned helpers;
        int failAt;  // the start that fails, counting from 0
        unsigned parts;
    };
    for (const Case c : {Case{3, 0, 1}, Case{3, 1, 2}, Case{3, 2, 3}}) {
        SCOPED_TRACE(c.failAt);
        testing::internal::CaptureStderr();
        int starts = 0;
        sk::WorkerGroup group(c.helpers, [&](std::function<void()> body) {
            if (starts++ == c.failAt) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread(std::move(body));
        });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(starts, c.failAt + 1) << "no start after the first failure";
        ASSERT_EQ(group.parts(), c.parts);
        EXPECT_NE(log.find("][WARN ] WorkerGroup: thread not started ("), std::string::npos) << log;
        EXPECT_NE(log.find("); going on with " + std::to_string(c.parts) + " threads\n"),
                  std::string::npos)
            << log;
        ExpectEveryPartOncePerJob(group, 20);
    }
}

TEST(WorkerGroupTest, ThrowingOnTheCallersThreadWaitsForTheHelpers) {
    sk::WorkerGroup group(2);
    std::atomic<bool> thrown{false};
    std::atomic<int> helpersDone{0};
    EXPECT_THROW(group.Run([&](unsigned part) {
        if (part == 0) {
            thrown = true;
            throw std::runtime_error("part 0 failed");
        }
        // Still at work after part 0 has thrown: Run must wait for this before it returns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!thrown.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::yield();
        }
        ++helpersDone;
    }),
                 std::runtime_error);
    EXPECT_EQ(helpersDone.load(), 2);
    ExpectEveryPartOncePerJob(group, 5);  // and the group still works
}

}  // namespace
