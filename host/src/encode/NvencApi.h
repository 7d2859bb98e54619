/*
 * Declares the subset of NVIDIA's NVENC API used through the function table the runtime fills. It
 * covers status codes, codec and preset GUIDs, the version word each structure must carry, and the
 * session, configuration, resource, picture and bitstream records. The table's calls follow
 * NVENC's order: open a session on a device, fetch a preset config and initialise the encoder,
 * then register the input texture. Each frame is then mapped, encoded into a bitstream buffer,
 * locked to read the output, unlocked and unmapped. The reconfigure call changes settings without
 * a new session.
 */
#pragma once

// Our own declarations of the part of NVIDIA's NVENC interface this program calls (API 13.0):
// the functions, structures, fields and constants the NVENC encoder passes and reads, laid out
// for the runtimes of this platform. Names follow NVIDIA's published ones.

#include <cstdint>

extern "C" {

// Laid out as a Windows GUID: one 32-bit field, two 16-bit fields and eight bytes.
struct NvGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// Compares every field, so two GUIDs are equal only when all 16 bytes match.
inline bool operator==(const NvGuid& a, const NvGuid& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

// Codec identifiers passed as encodeGUID and to the preset query; the P4 identifier below is
// passed as presetGUID.
inline constexpr NvGuid NV_ENC_CODEC_H264_GUID = {
    0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
inline constexpr NvGuid NV_ENC_CODEC_HEVC_GUID = {
    0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
inline constexpr NvGuid NV_ENC_CODEC_AV1_GUID = {
    0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};
inline constexpr NvGuid NV_ENC_PRESET_P4_GUID = {
    0x90a7b826, 0xdf06, 0x4862, {0xb9, 0xd2, 0xcd, 0x6d, 0x73, 0xa0, 0x86, 0x81}};

// Zero is success and every other value is a failure; NEED_MORE_INPUT means the picture was taken
// but no output is ready yet.
typedef int NVENCSTATUS;
enum : NVENCSTATUS {
    NV_ENC_SUCCESS = 0,
    NV_ENC_ERR_NO_ENCODE_DEVICE = 1,
    NV_ENC_ERR_UNSUPPORTED_DEVICE = 2,
    NV_ENC_ERR_INVALID_DEVICE = 4,
    NV_ENC_ERR_INVALID_PTR = 6,
    NV_ENC_ERR_INVALID_PARAM = 8,
    NV_ENC_ERR_INVALID_CALL = 9,
    NV_ENC_ERR_OUT_OF_MEMORY = 10,
    NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 11,
    NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
    NV_ENC_ERR_INVALID_VERSION = 15,
    NV_ENC_ERR_MAP_FAILED = 16,
    NV_ENC_ERR_NEED_MORE_INPUT = 17,
    NV_ENC_ERR_GENERIC = 20,
};

inline constexpr uint32_t NVENCAPI_MAJOR_VERSION = 13;
inline constexpr uint32_t NVENCAPI_MINOR_VERSION = 0;
// Major version in the low bits and minor from bit 24, so 13.0 gives 13.
inline constexpr uint32_t NVENCAPI_VERSION =
    NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24);
// The version word of each structure: the API version, the structure's own revision from bit 16,
// and 7 in the top nibble. NVENCAPI_STRUCT_VERSION(1) = 13 | 0x10000 | 0x70000000 = 0x7001000D.
constexpr uint32_t NVENCAPI_STRUCT_VERSION(uint32_t ver) {
    return NVENCAPI_VERSION | (ver << 16) | (0x7u << 28);
}
// gopLength value that asks for no periodic keyframes.
inline constexpr uint32_t NVENC_INFINITE_GOPLENGTH = 0xffffffffu;

enum NV_ENC_DEVICE_TYPE : uint32_t { NV_ENC_DEVICE_TYPE_DIRECTX = 0 };
enum NV_ENC_INPUT_RESOURCE_TYPE : uint32_t { NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0 };
enum NV_ENC_BUFFER_FORMAT : uint32_t {
    NV_ENC_BUFFER_FORMAT_UNDEFINED = 0,
    NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000,  // bytes B, G, R, A in memory
};
enum NV_ENC_BUFFER_USAGE : uint32_t { NV_ENC_INPUT_IMAGE = 0 };
enum NV_ENC_PIC_STRUCT : uint32_t { NV_ENC_PIC_STRUCT_FRAME = 1 };
enum NV_ENC_PIC_TYPE : uint32_t {
    NV_ENC_PIC_TYPE_P = 0,
    NV_ENC_PIC_TYPE_B = 1,
    NV_ENC_PIC_TYPE_I = 2,
    NV_ENC_PIC_TYPE_IDR = 3,
};
enum NV_ENC_PIC_FLAGS : uint32_t {
    NV_ENC_PIC_FLAG_FORCEINTRA = 0x1,
    NV_ENC_PIC_FLAG_FORCEIDR = 0x2,
    NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4,
};
enum NV_ENC_PARAMS_RC_MODE : uint32_t {
    NV_ENC_PARAMS_RC_CONSTQP = 0,
    NV_ENC_PARAMS_RC_VBR = 1,
    NV_ENC_PARAMS_RC_CBR = 2,
};
enum NV_ENC_TUNING_INFO : uint32_t {
    NV_ENC_TUNING_INFO_UNDEFINED = 0,
    NV_ENC_TUNING_INFO_HIGH_QUALITY = 1,
    NV_ENC_TUNING_INFO_LOW_LATENCY = 2,
    NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3,
};

// Opaque pointers the runtime hands out and later takes back.
typedef void* NV_ENC_INPUT_PTR;
typedef void* NV_ENC_OUTPUT_PTR;
typedef void* NV_ENC_REGISTERED_PTR;

// version and apiVersion must be set before opening; on success the runtime returns the encoder
// handle the other calls take.
struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
    uint32_t version;
    NV_ENC_DEVICE_TYPE deviceType;
    void* device;  // the capture device (sk::GpuDevice* on Linux, ID3D11Device* on Windows)
    void* reserved;
    uint32_t apiVersion;
};

// Unlike EncoderConfig, rates are in bits per second, so 20000 kbit/s is 20000000 here. A buffer
// of 100 ms at that rate holds 2000000 bits.
struct NV_ENC_RC_PARAMS {
    uint32_t version;
    NV_ENC_PARAMS_RC_MODE rateControlMode;
    uint32_t averageBitRate;  // bits per second
    uint32_t maxBitRate;      // bits per second
    uint32_t vbvBufferSize;   // bits; 0 lets the encoder choose
};

struct NV_ENC_CONFIG_H264 {
    uint32_t repeatSPSPPS;
    uint32_t idrPeriod;
};

struct NV_ENC_CONFIG_HEVC {
    uint32_t repeatSPSPPS;
    uint32_t idrPeriod;
};

struct NV_ENC_CONFIG_AV1 {
    uint32_t idrPeriod;
};

// Only the member that matches the session's codec is meaningful.
union NV_ENC_CODEC_CONFIG {
    NV_ENC_CONFIG_H264 h264Config;
    NV_ENC_CONFIG_HEVC hevcConfig;
    NV_ENC_CONFIG_AV1 av1Config;
};

// Filled in inside NV_ENC_PRESET_CONFIG by the preset query, then adjusted before initialisation.
struct NV_ENC_CONFIG {
    uint32_t version;
    NvGuid profileGUID;
    uint32_t gopLength;
    int32_t frameIntervalP;  // 1: no B pictures
    NV_ENC_RC_PARAMS rcParams;
    NV_ENC_CODEC_CONFIG encodeCodecConfig;
};

struct NV_ENC_PRESET_CONFIG {
    uint32_t version;
    NV_ENC_CONFIG presetCfg;
};

// encodeConfig points at a caller-owned NV_ENC_CONFIG. The same record is also embedded in
// NV_ENC_RECONFIGURE_PARAMS for live changes.
struct NV_ENC_INITIALIZE_PARAMS {
    uint32_t version;
    NvGuid encodeGUID;
    NvGuid presetGUID;
    uint32_t encodeWidth;
    uint32_t encodeHeight;
    uint32_t darWidth;
    uint32_t darHeight;
    uint32_t frameRateNum;
    uint32_t frameRateDen;
    uint32_t enableEncodeAsync;
    uint32_t enablePTD;
    NV_ENC_CONFIG* encodeConfig;
    uint32_t maxEncodeWidth;
    uint32_t maxEncodeHeight;
    NV_ENC_TUNING_INFO tuningInfo;
};

// bitstreamBuffer receives the output buffer the runtime creates; it is passed as outputBitstream
// in both NV_ENC_PIC_PARAMS and NV_ENC_LOCK_BITSTREAM.
struct NV_ENC_CREATE_BITSTREAM_BUFFER {
    uint32_t version;
    NV_ENC_OUTPUT_PTR bitstreamBuffer;
};

// Registers a texture once; the registeredResource that comes back is what each map call takes.
struct NV_ENC_REGISTER_RESOURCE {
    uint32_t version;
    NV_ENC_INPUT_RESOURCE_TYPE resourceType;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    void* resourceToRegister;  // the texture (sk::Texture* on Linux, ID3D11Texture2D* on Windows)
    NV_ENC_REGISTERED_PTR registeredResource;
    NV_ENC_BUFFER_FORMAT bufferFormat;
    NV_ENC_BUFFER_USAGE bufferUsage;
};

// Mapping returns mappedResource, which serves as a picture's inputBuffer until it is unmapped.
struct NV_ENC_MAP_INPUT_RESOURCE {
    uint32_t version;
    NV_ENC_REGISTERED_PTR registeredResource;
    NV_ENC_INPUT_PTR mappedResource;
    NV_ENC_BUFFER_FORMAT mappedBufferFmt;
};

// encodePicFlags takes NV_ENC_PIC_FLAGS bits, for example FORCEIDR | OUTPUT_SPSPPS for a keyframe
// with its parameter sets in front.
struct NV_ENC_PIC_PARAMS {
    uint32_t version;
    uint32_t inputWidth;
    uint32_t inputHeight;
    uint32_t inputPitch;
    uint32_t encodePicFlags;
    uint64_t inputTimeStamp;
    NV_ENC_INPUT_PTR inputBuffer;
    NV_ENC_OUTPUT_PTR outputBitstream;
    NV_ENC_BUFFER_FORMAT bufferFmt;
    NV_ENC_PIC_STRUCT pictureStruct;
};

struct NV_ENC_LOCK_BITSTREAM {
    uint32_t version;
    uint32_t doNotWait;
    NV_ENC_OUTPUT_PTR outputBitstream;
    uint32_t bitstreamSizeInBytes;
    uint64_t outputTimeStamp;
    void* bitstreamBufferPtr;
    NV_ENC_PIC_TYPE pictureType;
};

// Every call after the open takes, as its first argument, the encoder handle the open returned.
typedef NVENCSTATUS (*PNVENCOPENENCODESESSIONEX)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS*, void**);
typedef NVENCSTATUS (*PNVENCGETENCODEPRESETCONFIGEX)(void*, NvGuid, NvGuid, NV_ENC_TUNING_INFO,
                                                     NV_ENC_PRESET_CONFIG*);
typedef NVENCSTATUS (*PNVENCINITIALIZEENCODER)(void*, NV_ENC_INITIALIZE_PARAMS*);
typedef NVENCSTATUS (*PNVENCCREATEBITSTREAMBUFFER)(void*, NV_ENC_CREATE_BITSTREAM_BUFFER*);
typedef NVENCSTATUS (*PNVENCDESTROYBITSTREAMBUFFER)(void*, NV_ENC_OUTPUT_PTR);
typedef NVENCSTATUS (*PNVENCREGISTERRESOURCE)(void*, NV_ENC_REGISTER_RESOURCE*);
typedef NVENCSTATUS (*PNVENCUNREGISTERRESOURCE)(void*, NV_ENC_REGISTERED_PTR);
typedef NVENCSTATUS (*PNVENCMAPINPUTRESOURCE)(void*, NV_ENC_MAP_INPUT_RESOURCE*);
typedef NVENCSTATUS (*PNVENCUNMAPINPUTRESOURCE)(void*, NV_ENC_INPUT_PTR);
typedef NVENCSTATUS (*PNVENCENCODEPICTURE)(void*, NV_ENC_PIC_PARAMS*);
typedef NVENCSTATUS (*PNVENCLOCKBITSTREAM)(void*, NV_ENC_LOCK_BITSTREAM*);
typedef NVENCSTATUS (*PNVENCUNLOCKBITSTREAM)(void*, NV_ENC_OUTPUT_PTR);
typedef NVENCSTATUS (*PNVENCDESTROYENCODER)(void*);

// A live change of the encoder's settings (here the rate) without a new session.
struct NV_ENC_RECONFIGURE_PARAMS {
    uint32_t version;
    NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
    uint32_t resetEncoder : 1;  // 1 starts the stream over (and needs an IDR picture)
    // Makes the next picture an IDR picture without starting the stream over.
    uint32_t forceIDR : 1;
    uint32_t reserved : 30;
};
typedef NVENCSTATUS (*PNVENCRECONFIGUREENCODER)(void*, NV_ENC_RECONFIGURE_PARAMS*);

// Filled by NvEncodeAPICreateInstance; version must hold NV_ENCODE_API_FUNCTION_LIST_VER before
// that call.
struct NV_ENCODE_API_FUNCTION_LIST {
    uint32_t version;
    PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
    PNVENCGETENCODEPRESETCONFIGEX nvEncGetEncodePresetConfigEx;
    PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
    PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
    PNVENCDESTROYBITSTREAMBUFFER nvEncDestroyBitstreamBuffer;
    PNVENCREGISTERRESOURCE nvEncRegisterResource;
    PNVENCUNREGISTERRESOURCE nvEncUnregisterResource;
    PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
    PNVENCUNMAPINPUTRESOURCE nvEncUnmapInputResource;
    PNVENCENCODEPICTURE nvEncEncodePicture;
    PNVENCLOCKBITSTREAM nvEncLockBitstream;
    PNVENCUNLOCKBITSTREAM nvEncUnlockBitstream;
    PNVENCDESTROYENCODER nvEncDestroyEncoder;
    PNVENCRECONFIGUREENCODER nvEncReconfigureEncoder;
};

inline constexpr uint32_t NV_ENCODE_API_FUNCTION_LIST_VER = NVENCAPI_STRUCT_VERSION(2);
inline constexpr uint32_t NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER = NVENCAPI_STRUCT_VERSION(1);
inline constexpr uint32_t NV_ENC_RC_PARAMS_VER = NVENCAPI_STRUCT_VERSION(1);
// Some revisions also set bit 31: NV_ENC_CONFIG_VER is NVENCAPI_STRUCT_VERSION(9) with that bit
// added.
inline constexpr uint32_t NV_ENC_CONFIG_VER = NVENCAPI_STRUCT_VERSION(9) | (1u << 31);
inline constexpr uint32_t NV_ENC_PRESET_CONFIG_VER = NVENCAPI_STRUCT_VERSION(5) | (1u << 31);
inline constexpr uint32_t NV_ENC_INITIALIZE_PARAMS_VER = NVENCAPI_STRUCT_VERSION(7) | (1u << 31);
inline constexpr uint32_t NV_ENC_CREATE_BITSTREAM_BUFFER_VER = NVENCAPI_STRUCT_VERSION(1);
inline constexpr uint32_t NV_ENC_REGISTER_RESOURCE_VER = NVENCAPI_STRUCT_VERSION(5);
inline constexpr uint32_t NV_ENC_MAP_INPUT_RESOURCE_VER = NVENCAPI_STRUCT_VERSION(4);
inline constexpr uint32_t NV_ENC_PIC_PARAMS_VER = NVENCAPI_STRUCT_VERSION(7) | (1u << 31);
inline constexpr uint32_t NV_ENC_LOCK_BITSTREAM_VER = NVENCAPI_STRUCT_VERSION(2) | (1u << 31);
inline constexpr uint32_t NV_ENC_RECONFIGURE_PARAMS_VER = NVENCAPI_STRUCT_VERSION(2) | (1u << 31);

// Exported by the runtime library.
typedef NVENCSTATUS (*PFN_NvEncodeAPICreateInstance)(NV_ENCODE_API_FUNCTION_LIST*);
typedef NVENCSTATUS (*PFN_NvEncodeAPIGetMaxSupportedVersion)(uint32_t*);

}  // extern "C"
