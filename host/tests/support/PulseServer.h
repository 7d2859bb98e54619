#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace sk::test {

// A private PulseAudio server with one null sink ("out"), reachable only through a socket in
// a temporary folder; stopped when the holder goes away. Clients need the environment()
// entries (or setenv of them) to reach it.
class PulseServer {
  public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return ok_; }
    // "unix:<dir>/native"
    std::string serverAddress() const;
    // PULSE_SERVER and PULSE_RUNTIME_PATH for child processes.
    std::vector<std::string> environment() const;

  private:
    TempDir dir_;
    ChildProcess server_;
    bool ok_ = false;
};

}  // namespace sk::test
