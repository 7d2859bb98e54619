#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "encode/DynamicLibrary.h"

namespace sk::test {

// The test builds of the stand-in runtimes (build/fake-runtimes/<variant>/<file>): a handle on
// the same loaded library the encoder uses, to script failures and read what it was given.
class FakeRuntime {
  public:
    // Loads `file` from the variant's folder and clears its script; ok() tells whether it did.
    FakeRuntime(const std::string& variant, const std::string& file);

    static std::filesystem::path Folder(const std::string& variant);
    const std::filesystem::path& folder() const { return folder_; }
    bool ok() const { return reset_ != nullptr; }

    // Makes `step` fail with `status` for the next `times` calls (-1: every call).
    void Fail(const std::string& step, int status, int times = -1) {
        inject_(step.c_str(), status, times);
    }
    int64_t Noted(const std::string& key, int64_t fallback = -1) const {
        return noted_(key.c_str(), fallback);
    }
    int64_t NoteCount(const std::string& key) const { return count_(key.c_str()); }

  private:
    std::filesystem::path folder_;
    DynamicLibrary library_;
    void (*inject_)(const char*, int, int) = nullptr;
    void (*reset_)() = nullptr;
    int64_t (*noted_)(const char*, int64_t) = nullptr;
    int64_t (*count_)(const char*) = nullptr;
};

}  // namespace sk::test
