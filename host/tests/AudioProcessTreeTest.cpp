/*
 * Checks the process-tree helpers against this test process, its parent and pid 1: ancestry holds
 * from a process up through its parent to init but never downward, and pid 0 or a very large pid
 * never matches. A forked child that exits shows two stages: a zombie is not alive yet still
 * counts under this process, and once reaped it has no parent at all.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/linux/ProcessTree.h"

namespace {

uint32_t Self() {
    return static_cast<uint32_t>(getpid());
}
uint32_t Parent() {
    return static_cast<uint32_t>(getppid());
}

TEST(AudioProcessTreeTest, KnowsWhoIsInATree) {
    struct Case {
        uint32_t pid;
        uint32_t ancestor;
        bool inTree;
    };
    for (const Case& c :
         {Case{Self(), Self(), true}, Case{Self(), Parent(), true}, Case{Self(), 1, true},
          Case{Parent(), Self(), false}, Case{1, Self(), false}, Case{0, Self(), false},
          Case{Self(), 0, false}, Case{0x7ffffff0, Self(), false}}) {
        EXPECT_EQ(sk::IsInProcessTree(c.pid, c.ancestor), c.inTree)
            << c.pid << " under " << c.ancestor;
    }
    EXPECT_EQ(sk::ParentProcessOf(Self()), Parent());
}

TEST(AudioProcessTreeTest, ExitedProcessIsNotAlive) {
    EXPECT_TRUE(sk::ProcessIsAlive(Self()));
    EXPECT_FALSE(sk::ProcessIsAlive(0));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    // Exited but not yet reaped: a zombie still has /proc entries and must not count.
    for (int i = 0; i < 200 && sk::ProcessIsAlive(static_cast<uint32_t>(child)); ++i) {
        usleep(10'000);
    }
    EXPECT_FALSE(sk::ProcessIsAlive(static_cast<uint32_t>(child)));
    // A zombie keeps its parent link, so it is still a descendant even though it is no longer
    // alive.
    EXPECT_TRUE(sk::IsInProcessTree(static_cast<uint32_t>(child), Self()));
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(sk::ProcessIsAlive(static_cast<uint32_t>(child)));
    EXPECT_FALSE(sk::ParentProcessOf(static_cast<uint32_t>(child)).has_value());
}

}  // namespace
