#pragma once

#include <filesystem>

namespace sk {

// A shared library loaded at run time (dlopen on Linux, LoadLibraryW on Windows), unloaded when
// the holder goes away. Move-only. Not thread-safe: one owner.
class DynamicLibrary {
  public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { Unload(); }
    DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads the library file at `path` (unloading any earlier one); false when it cannot load.
    bool Load(const std::filesystem::path& path);
    void Unload();
    bool loaded() const { return handle_ != nullptr; }

    // Address of an exported symbol, null when missing or nothing is loaded.
    void* Symbol(const char* name) const;
    template <typename Function>
    Function Resolve(const char* name) const {
        return reinterpret_cast<Function>(Symbol(name));
    }

  private:
    void* handle_ = nullptr;
};

}  // namespace sk
