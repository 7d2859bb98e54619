/*
 * Chooses a hardware encoder by probing runtimes in turn: NVENC, then AMF, then either Intel
 * runtime. It returns the first match, not yet initialised. Each probe loads the library into a
 * local DynamicLibrary that unloads it on return, so the chosen encoder must load its runtime
 * again; AmfEncoder, for one, does so in Init.
 */
#include "encode/EncoderFactory.h"

#include "encode/AmfEncoder.h"
#include "encode/EncoderRuntime.h"
#include "encode/IntelEncoder.h"
#include "encode/NvencEncoder.h"
#include "log/Log.h"

namespace sk {
namespace {

// Loads the runtime and frees it again at once.
bool RuntimePresent(EncoderRuntime runtime) {
    // Unloaded again when this local goes out of scope.
    DynamicLibrary library;
    return LoadEncoderRuntime(runtime, library);
}

}  // namespace

std::unique_ptr<IEncoder> EncoderFactory::Create() {
    if (RuntimePresent(EncoderRuntime::Nvenc)) {
        Log(LogLevel::Info, "EncoderFactory: NVENC (NVIDIA) seleccionado");
        return std::make_unique<NvencEncoder>();
    }
    Log(LogLevel::Info, "EncoderFactory: NVENC no disponible (¿sin GPU NVIDIA?)");
    if (RuntimePresent(EncoderRuntime::Amf)) {
        Log(LogLevel::Info, "EncoderFactory: AMF (AMD) seleccionado");
        return std::make_unique<AmfEncoder>();
    }
    Log(LogLevel::Info, "EncoderFactory: AMF no disponible (¿sin GPU AMD?)");
    // Either Intel runtime suffices; MediaSdk is probed only when Vpl does not load.
    if (RuntimePresent(EncoderRuntime::Vpl) || RuntimePresent(EncoderRuntime::MediaSdk)) {
        Log(LogLevel::Info, "EncoderFactory: QSV (Intel) seleccionado");
        return std::make_unique<IntelEncoder>();
    }
    Log(LogLevel::Info, "EncoderFactory: QSV no disponible (¿sin GPU Intel?)");
    Log(LogLevel::Error,
        "EncoderFactory: ningún encoder de hardware disponible. Se requiere GPU NVIDIA (NVENC), "
        "AMD (AMF) o Intel (QSV).");
    return nullptr;
}

}  // namespace sk
