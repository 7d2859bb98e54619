#pragma once

#include <string>

#include "app/ServeConfig.h"

namespace sk {

// The program's modes. Each returns the process exit code: 0 normal end, 1 set-up failure,
// 2 a test produced nothing.

// Serve the captured game to browser players until Ctrl+C.
int RunServe(const ServeConfig& config);

// Grab one frame of the primary monitor into a PNG file.
int RunCaptureTest(const std::string& pngPath);

// Record `frames` encoded frames of the primary monitor into a raw stream file.
int RunEncodeTest(const std::string& outPath, int frames);

// Print the windows a title fragment can match (plain output, not the log).
int RunListWindows();

// Capture and encode the primary monitor without network until Ctrl+C.
int RunLocal();

}  // namespace sk
