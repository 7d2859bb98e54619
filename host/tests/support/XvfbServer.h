#pragma once

#include <memory>
#include <string>

#include "support/ChildProcess.h"

namespace sk::test {

// A private X server (Xvfb) on a free display number, with an optional EWMH window manager
// (openbox), stopped when the holder goes away. Sets nothing globally: pass display() to the
// code under test or use ScopedEnv("DISPLAY", ...).
class XvfbServer {
  public:
    struct Options {
        int width = 1920;
        int height = 1080;
        bool windowManager = false;
    };
    XvfbServer() : XvfbServer(Options{}) {}
    explicit XvfbServer(const Options& options);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when Xvfb could not be started (the reason is in error()).
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& display() const { return display_; }
    // Process id of the X server (to measure its CPU time, for example).
    pid_t pid() const { return server_.pid(); }

  private:
    ChildProcess server_;
    ChildProcess windowManager_;
    std::string display_;
    std::string error_;
    bool ok_ = false;
};

}  // namespace sk::test
