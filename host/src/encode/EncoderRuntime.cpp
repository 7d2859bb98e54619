/*
 * Keeps one process-wide override folder behind a mutex and resolves runtime files against it or
 * the platform's default folders; LoadEncoderRuntime tries each folder in order.
 */
#include "encode/EncoderRuntime.h"

#include <mutex>

namespace sk {

std::vector<std::filesystem::path> DefaultEncoderRuntimeDirectories();

namespace {

// Guards g_runtimeDirectory; set by tests before encoders are created.
std::mutex g_runtimeDirectoryMutex;
std::filesystem::path g_runtimeDirectory;

}  // namespace

void SetEncoderRuntimeDirectory(const std::filesystem::path& directory) {
    std::lock_guard lock(g_runtimeDirectoryMutex);
    g_runtimeDirectory = directory;
}

std::vector<std::filesystem::path> EncoderRuntimeDirectories() {
    {
        std::lock_guard lock(g_runtimeDirectoryMutex);
        // An empty override means the platform defaults apply.
        if (!g_runtimeDirectory.empty()) {
            return {g_runtimeDirectory};
        }
    }
    return DefaultEncoderRuntimeDirectories();
}

bool LoadEncoderRuntime(EncoderRuntime runtime, DynamicLibrary& library) {
    for (const auto& directory : EncoderRuntimeDirectories()) {
        // Stops at the first folder whose file loads, leaving `library` holding it.
        if (library.Load(directory / EncoderRuntimeFileName(runtime))) {
            return true;
        }
    }
    return false;
}

}  // namespace sk
