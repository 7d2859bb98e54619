#pragma once

#include <cstdint>

namespace sk::runtime {

// Hooks through which the test builds of the stand-in runtimes fail chosen steps and report what
// they were given. The shipped runtimes link NoFaults.cpp: no step ever fails and nothing is
// kept.

// The status a test asked `step` to fail with, 0 when none.
int InjectedFault(const char* step);
// Records a value the runtime received (the last one and a count per key).
void Note(const char* key, int64_t value);

}  // namespace sk::runtime
