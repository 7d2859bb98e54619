#pragma once

#include <string>

#include "capture/GpuDevice.h"
#include "capture/Texture.h"

namespace sk {

// Writes a B8G8R8A8 texture as an 8-bit RGBA PNG file (alpha as captured, no colour profile).
// False after logging the step that failed ("ImageDump: ..."); false without a log line for a
// null device or texture. A file that could not be completed is removed.
// Thread safety: any thread, while no one writes the texture.
bool SaveTextureAsPng(GpuDevice* device, const Texture* texture, const std::string& path);

}  // namespace sk
