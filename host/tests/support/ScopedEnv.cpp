/*
 * Two guards restore process state in their destructors: ScopedEnv restores one environment
 * variable, ScopedWorkingDir the current directory.
 */
#include "support/ScopedEnv.h"

#include <cstdlib>
#include <filesystem>

namespace sk::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // previous_ stays empty for an unset variable, so the destructor unsets it rather than setting
    // it empty.
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedWorkingDir::ScopedWorkingDir(const std::string& dir)
    : previous_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
    std::error_code ignored;
    // The error code keeps the destructor from throwing when the old directory is gone.
    std::filesystem::current_path(previous_, ignored);
}

}  // namespace sk::test
