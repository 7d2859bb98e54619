/*
 * Finds the fake runtime builds beside the binaries folder and loads one library from them. ok()
 * holds only when all four entry points resolve; the script is reset once, at load.
 */
#include "fakes/FakeRuntime.h"

#include <cstdlib>

namespace sk::test {

std::filesystem::path FakeRuntime::Folder(const std::string& variant) {
    const char* bin = std::getenv("SK_BIN_DIR");
    // With no SK_BIN_DIR set, "build/bin" gives "build/fake-runtimes/<variant>".
    return std::filesystem::path(bin != nullptr ? bin : "build/bin").parent_path() /
           "fake-runtimes" / variant;
}

FakeRuntime::FakeRuntime(const std::string& variant, const std::string& file)
    : folder_(Folder(variant)) {
    if (!library_.Load(folder_ / file)) {
        return;
    }
    inject_ = library_.Resolve<void (*)(const char*, int, int)>("SkRuntimeInjectFault");
    noted_ = library_.Resolve<int64_t (*)(const char*, int64_t)>("SkRuntimeNoted");
    count_ = library_.Resolve<int64_t (*)(const char*)>("SkRuntimeNoteCount");
    auto reset = library_.Resolve<void (*)()>("SkRuntimeReset");
    if (inject_ != nullptr && noted_ != nullptr && count_ != nullptr && reset != nullptr) {
        reset();
        reset_ = reset;
    }
}

}  // namespace sk::test
