/*
 * Hook bodies that inject no fault and record nothing.
 */
#include "common/RuntimeFaults.h"

namespace sk::runtime {

int InjectedFault(const char*) {
    return 0;
}

void Note(const char*, int64_t) {}

}  // namespace sk::runtime
