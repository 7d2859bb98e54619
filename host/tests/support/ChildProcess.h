#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sk::test {

// A program started by a test, stopped (SIGTERM, then SIGKILL) when the holder goes away.
// Not thread-safe: owned by one test.
class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> environment;  // extra "NAME=value" entries
        std::string stdoutPath;                // empty: inherit
        std::string stderrPath;                // empty: inherit
        bool newProcessGroup = true;           // so that Stop also reaches its children
    };

    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void Signal(int signal);
    // Waits for the exit; the exit code (128 + signal when killed), or nothing on timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // SIGTERM, a short grace period, then SIGKILL; returns the exit code.
    int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    bool group_ = true;
};

// Runs a program to its end (killed after the timeout) and returns its exit code, standard
// output and standard error.
struct RunResult {
    int exitCode = -1;
    std::string output;
    std::string errors;
};
RunResult RunAndCapture(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60),
                        const std::vector<std::string>& environment = {});

// Polls `condition` every 20 ms until it holds or the timeout passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        struct timespec pause {
            0, 20'000'000
        };
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Path of a program built by this project (bin folder from SK_BIN_DIR).
std::string BuiltProgram(const std::string& name);

}  // namespace sk::test
