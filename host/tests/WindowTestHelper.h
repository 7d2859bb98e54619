#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace sk::test {

// Windows on a test X display, opened by the sk-test-windows helper (see its source for the
// window descriptions and commands). The windows close when the holder goes away.
class TestWindows {
  public:
    // `program` lets a test run a renamed copy of the helper (to look like another program).
    TestWindows(const std::string& display, const std::vector<std::string>& specs,
                const std::string& program = "");
    ~TestWindows();
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    // True once every window is shown (bounded wait).
    bool ready() const { return ready_; }
    pid_t pid() const { return process_.pid(); }
    // Sends one command and waits for its answer; true when it was carried out.
    bool Command(const std::string& line);

  private:
    std::vector<std::string> StatusLines() const;

    TempDir dir_;
    ChildProcess process_;
    int commands_ = -1;
    int sent_ = 0;
    bool ready_ = false;
};

}  // namespace sk::test
