#include <system_error>

#include "encode/EncoderRuntime.h"

namespace sk {

// Linux has no vendor runtimes that take our device; the stand-ins built from host/runtimes
// carry these names and live beside skylark-host.
const char* EncoderRuntimeFileName(EncoderRuntime runtime) {
    switch (runtime) {
        case EncoderRuntime::Nvenc:
            return "libnvEncodeAPI64.so";
        case EncoderRuntime::Amf:
            return "libamfrt64.so";
        case EncoderRuntime::Vpl:
            return "libvpl.so";
        case EncoderRuntime::MediaSdk:
            return "libmfxhw64.so";
    }
    return "";
}

std::vector<std::filesystem::path> DefaultEncoderRuntimeDirectories() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return {program.parent_path()};
}

}  // namespace sk
