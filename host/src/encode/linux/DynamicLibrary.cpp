#include "encode/DynamicLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace sk {
namespace {

// Under AddressSanitizer a library stays mapped after it is closed, so that a leak report can
// still name the functions of a runtime that has been unloaded.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerKeepLoaded = RTLD_NODELETE;
#else
constexpr int kSanitizerKeepLoaded = 0;
#endif

}  // namespace

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        Unload();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

bool DynamicLibrary::Load(const std::filesystem::path& path) {
    Unload();
    // RTLD_LOCAL: a runtime's own symbols never leak into the program or another runtime.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kSanitizerKeepLoaded);
    return handle_ != nullptr;
}

void DynamicLibrary::Unload() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr) {
        return nullptr;
    }
    void* address = dlsym(handle_, name);
    if (address == nullptr) {
        return nullptr;
    }
    // dlsym also searches the library's dependencies (a runtime linking FFmpeg drags in Intel's
    // libmfx, for one); like GetProcAddress, only the library's own exports count.
    link_map* library = nullptr;
    Dl_info owner{};
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &library) != 0 || library == nullptr ||
        dladdr(address, &owner) == 0 || owner.dli_fname == nullptr ||
        std::strcmp(owner.dli_fname, library->l_name) != 0) {
        return nullptr;
    }
    return address;
}

}  // namespace sk
