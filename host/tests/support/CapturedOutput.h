#pragma once

#include <chrono>
#include <string>

namespace sk::test {

// Sends this process's standard output and standard error (file descriptors 1 and 2, so also
// what other threads and libraries write) to temporary files while the holder lives, and lets
// a test wait for a text to show up there. Not nestable.
class CapturedOutput {
  public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string out() const;  // everything written to standard output so far
    std::string err() const;  // everything written to standard error so far
    // Polls until `text` appears in standard output (or standard error) or the time is up.
    bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout) const;
    bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout) const;

  private:
    std::string path_[2];
    int saved_[2] = {-1, -1};
};

}  // namespace sk::test
