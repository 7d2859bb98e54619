#pragma once

#include <cstdint>
#include <optional>

namespace sk {

// Questions about processes, answered from /proc.
// True when `pid` names a process that has not exited (a zombie counts as exited).
bool ProcessIsAlive(uint32_t pid);
// The parent of `pid`; nothing when the process is gone or unreadable.
std::optional<uint32_t> ParentProcessOf(uint32_t pid);
// True when `pid` is `ancestor` itself or one of its descendants.
bool IsInProcessTree(uint32_t pid, uint32_t ancestor);

}  // namespace sk
