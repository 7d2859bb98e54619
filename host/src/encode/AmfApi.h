#pragma once

// Our own declarations of the part of AMD's Advanced Media Framework this program calls: the
// exported AMFInit, the factory, context, encoder component, surfaces and buffers, with the
// methods, property names and values the AMF encoder uses. Names follow AMD's published ones;
// the layout is that of the runtimes of this platform.

#include <cstddef>
#include <cstdint>

typedef int AMF_RESULT;
enum : AMF_RESULT {
    AMF_OK = 0,
    AMF_FAIL = 1,
    AMF_INVALID_ARG = 4,
    AMF_INVALID_POINTER = 7,
    AMF_NO_INTERFACE = 8,
    AMF_NOT_SUPPORTED = 10,
    AMF_ALREADY_INITIALIZED = 12,
    AMF_NOT_INITIALIZED = 13,
    AMF_INVALID_FORMAT = 14,
    AMF_NO_DEVICE = 17,
    AMF_EOF = 23,
    AMF_REPEAT = 24,
    AMF_INPUT_FULL = 25,
    AMF_NEED_MORE_INPUT = 34,
    AMF_ENCODER_NOT_PRESENT = 38,
};

enum AMF_VARIANT_TYPE : int32_t {
    AMF_VARIANT_EMPTY = 0,
    AMF_VARIANT_BOOL = 1,
    AMF_VARIANT_INT64 = 2,
    AMF_VARIANT_RATE = 10,
};

struct AMFRate {
    uint32_t num;
    uint32_t den;
};

struct AMFVariantStruct {
    AMF_VARIANT_TYPE type;
    union {
        bool boolValue;
        int64_t int64Value;
        AMFRate rateValue;
    };
};

inline AMFVariantStruct AMFVariantInt64(int64_t value) {
    AMFVariantStruct v{};
    v.type = AMF_VARIANT_INT64;
    v.int64Value = value;
    return v;
}
inline AMFVariantStruct AMFVariantBool(bool value) {
    AMFVariantStruct v{};
    v.type = AMF_VARIANT_BOOL;
    v.boolValue = value;
    return v;
}
inline AMFVariantStruct AMFVariantRate(uint32_t num, uint32_t den) {
    AMFVariantStruct v{};
    v.type = AMF_VARIANT_RATE;
    v.rateValue = AMFRate{num, den};
    return v;
}

enum AMF_SURFACE_FORMAT : int32_t {
    AMF_SURFACE_UNKNOWN = 0,
    AMF_SURFACE_NV12 = 1,
    AMF_SURFACE_BGRA = 3
};
enum AMF_DX_VERSION : int32_t { AMF_DX11_0 = 110, AMF_DX11_1 = 111 };

// Interface identifiers for QueryInterface (only the buffer is asked for).
enum AMF_INTERFACE_ID : int32_t { AMF_IID_DATA = 1, AMF_IID_BUFFER = 2, AMF_IID_SURFACE = 3 };

class AMFInterface {
  public:
    virtual long Acquire() = 0;
    virtual long Release() = 0;
    virtual AMF_RESULT QueryInterface(AMF_INTERFACE_ID iid, void** out) = 0;

  protected:
    virtual ~AMFInterface() = default;
};

class AMFPropertyStorage : public AMFInterface {
  public:
    virtual AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) = 0;
    virtual AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const = 0;
};

class AMFData : public AMFPropertyStorage {
  public:
    virtual void SetPts(int64_t pts) = 0;
    virtual int64_t GetPts() const = 0;
};

class AMFBuffer : public AMFData {
  public:
    virtual size_t GetSize() = 0;
    virtual void* GetNative() = 0;
};

class AMFSurface : public AMFData {};

class AMFComponent : public AMFPropertyStorage {
  public:
    virtual AMF_RESULT Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) = 0;
    virtual AMF_RESULT Terminate() = 0;
    virtual AMF_RESULT SubmitInput(AMFData* data) = 0;
    virtual AMF_RESULT QueryOutput(AMFData** data) = 0;
};

class AMFContext : public AMFPropertyStorage {
  public:
    virtual AMF_RESULT Terminate() = 0;
    // device: the capture device (sk::GpuDevice* on Linux, ID3D11Device* on Windows).
    virtual AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) = 0;
    // texture: the capture texture (sk::Texture* on Linux, ID3D11Texture2D* on Windows).
    virtual AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface,
                                                   void* observer) = 0;
};

// Owned by the runtime; never released.
class AMFFactory {
  public:
    virtual AMF_RESULT CreateContext(AMFContext** context) = 0;
    virtual AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id,
                                       AMFComponent** component) = 0;

  protected:
    virtual ~AMFFactory() = default;
};

constexpr uint64_t AMF_MAKE_FULL_VERSION(uint64_t major, uint64_t minor, uint64_t release,
                                         uint64_t build) {
    return (major << 48) | (minor << 32) | (release << 16) | build;
}
inline constexpr uint64_t AMF_FULL_VERSION = AMF_MAKE_FULL_VERSION(1, 4, 35, 0);

extern "C" typedef AMF_RESULT (*AMFInit_Fn)(uint64_t version, AMFFactory** factory);

inline constexpr const wchar_t* AMFVideoEncoderVCE_AVC = L"AMFVideoEncoderVCE_AVC";

// Encoder properties and values.
inline constexpr int64_t AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY = 1;
inline constexpr int64_t AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR = 1;
inline constexpr int64_t AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR = 2;
inline constexpr int64_t AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED = 1;
inline constexpr int64_t AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR = 2;
inline constexpr int64_t AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR = 0;
inline constexpr int64_t AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_I = 1;
inline constexpr int64_t AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P = 2;
