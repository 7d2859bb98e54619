// Test build of the stand-in runtimes' fault hooks: tests script failures and read back what
// the runtime was given through the exported SkRuntime* functions (FakeRuntime.h).

#include <map>
#include <mutex>
#include <string>

#include "common/RuntimeFaults.h"

#define SK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Fault {
    int status = 0;
    int remaining = -1;  // -1: every call
};

struct Noted {
    int64_t last = 0;
    int64_t count = 0;
};

// Guards g_faults and g_noted; runtime calls and test calls may come from different threads.
std::mutex g_mutex;
std::map<std::string, Fault> g_faults;
std::map<std::string, Noted> g_noted;

}  // namespace

namespace sk::runtime {

int InjectedFault(const char* step) {
    std::lock_guard lock(g_mutex);
    auto it = g_faults.find(step);
    if (it == g_faults.end() || it->second.remaining == 0) {
        return 0;
    }
    if (it->second.remaining > 0) {
        --it->second.remaining;
    }
    return it->second.status;
}

void Note(const char* key, int64_t value) {
    std::lock_guard lock(g_mutex);
    Noted& noted = g_noted[key];
    noted.last = value;
    ++noted.count;
}

}  // namespace sk::runtime

// Makes `step` return `status` for the next `times` calls (-1: every call).
SK_EXPORT void SkRuntimeInjectFault(const char* step, int status, int times) {
    std::lock_guard lock(g_mutex);
    g_faults[step] = Fault{status, times};
}

SK_EXPORT void SkRuntimeReset() {
    std::lock_guard lock(g_mutex);
    g_faults.clear();
    g_noted.clear();
}

// The last value noted under `key` (`fallback` when none) and how often it was noted.
SK_EXPORT int64_t SkRuntimeNoted(const char* key, int64_t fallback) {
    std::lock_guard lock(g_mutex);
    auto it = g_noted.find(key);
    return it == g_noted.end() ? fallback : it->second.last;
}

SK_EXPORT int64_t SkRuntimeNoteCount(const char* key) {
    std::lock_guard lock(g_mutex);
    auto it = g_noted.find(key);
    return it == g_noted.end() ? 0 : it->second.count;
}
