#include "log/Log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace sk {
namespace {

// Serialises every line of the process; never held while anything else is locked.
std::mutex g_logMutex;

constexpr std::string_view LabelFor(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO ";
        case LogLevel::Warn:
            return "WARN ";
        case LogLevel::Error:
            return "ERROR";
    }
    return "?????";
}

bool GoesToStandardOutput(LogLevel level) {
    const int value = static_cast<int>(level);
    return value >= 0 && value < static_cast<int>(LogLevel::Warn);
}

}  // namespace

void Log(LogLevel level, std::string_view message) {
    // Read before locking: lines of different threads may appear slightly out of order.
    const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::FILE* stream = GoesToStandardOutput(level) ? stdout : stderr;
    const std::string_view label = LabelFor(level);

    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fprintf(stream, "[%lld][%.*s] %.*s\n", millis, static_cast<int>(label.size()),
                 label.data(), static_cast<int>(message.size()), message.data());
    std::fflush(stream);
}

}  // namespace sk
