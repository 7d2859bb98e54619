#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace sk::test {

// A private skylark-bus started with --record, on a socket in its own temporary folder.
class BusProcess {
  public:
    BusProcess();
    ~BusProcess();
    BusProcess(const BusProcess&) = delete;
    BusProcess& operator=(const BusProcess&) = delete;

    // Starts the bus and waits until its socket accepts connections.
    bool Start(const std::vector<std::string>& extraArgs = {});
    // SIGTERM; returns the exit code.
    int Stop();
    void Kill();

    const std::string& socketPath() const { return socketPath_; }
    std::string logText() const;
    // The record file's lines, parsed.
    std::vector<nlohmann::json> Records() const;
    // Only the lines of one operation ("plug", "report", ...).
    std::vector<nlohmann::json> Records(const std::string& op) const;
    // Waits until at least `count` lines of `op` are recorded.
    bool WaitForRecords(const std::string& op, std::size_t count) const;

  private:
    TempDir dir_;
    std::string socketPath_;
    std::string recordPath_;
    std::string logPath_;
    ChildProcess process_;
};

}  // namespace sk::test
