#pragma once

#include <filesystem>
#include <vector>

#include "encode/DynamicLibrary.h"

namespace sk {

// The vendor encoder runtimes, each loaded at run time when present and never linked.
enum class EncoderRuntime { Nvenc, Amf, Vpl, MediaSdk };

// The runtime's file name on this platform ("nvEncodeAPI64.dll" on Windows,
// "libnvEncodeAPI64.so" beside the program on Linux).
const char* EncoderRuntimeFileName(EncoderRuntime runtime);

// Folders searched for runtimes, in order: the one set with SetEncoderRuntimeDirectory (the
// program sets it from SK_ENCODER_RUNTIME_DIR), else this platform's default (the program's own
// folder on Linux, so that the stand-in runtimes built beside skylark-host are found and a
// system library of the same name never is).
std::vector<std::filesystem::path> EncoderRuntimeDirectories();

// Points the search at one folder (tests use their own); an empty path restores the default.
void SetEncoderRuntimeDirectory(const std::filesystem::path& directory);

// Loads the runtime from the first folder that has it; false when none does.
bool LoadEncoderRuntime(EncoderRuntime runtime, DynamicLibrary& library);

}  // namespace sk
