/*
 * Declares just enough of Intel's VPL dispatcher and encode interface for the QSV encoder to drive
 * a runtime loaded at run time. It covers status codes, opaque handles, tagged filter values, the
 * parameter, surface, allocation-request and bitstream records, and one function-pointer type per
 * export it resolves by name. The records hold only the fields the encoder touches, and the
 * encoder zero-initialises them before filling them.
 */
#pragma once

// Our own declarations of the part of Intel's oneVPL / Media SDK interface this program calls:
// the dispatcher and session functions, the encoder's parameter, surface, control and
// bitstream records with the fields the QSV encoder sets or reads, and their constants. Names
// follow Intel's published ones; the layout is that of the runtimes of this platform.

#include <cstdint>

extern "C" {

// Negative values are errors and positive values are warnings; the encoder treats status <
// MFX_ERR_NONE as failure.
typedef int32_t mfxStatus;
enum : mfxStatus {
    MFX_ERR_NONE = 0,
    MFX_ERR_UNKNOWN = -1,
    MFX_ERR_NULL_PTR = -2,
    MFX_ERR_UNSUPPORTED = -3,
    MFX_ERR_MEMORY_ALLOC = -4,
    MFX_ERR_NOT_ENOUGH_BUFFER = -5,
    MFX_ERR_INVALID_HANDLE = -6,
    MFX_ERR_NOT_INITIALIZED = -8,
    // Not a failure: the runtime took the input but has no output for it yet.
    MFX_ERR_MORE_DATA = -10,
    MFX_ERR_DEVICE_FAILED = -17,
    MFX_ERR_INVALID_VIDEO_PARAM = -15,
    // Positive warnings: Init still succeeded, so Configure accepts both.
    MFX_WRN_PARTIAL_ACCELERATION = 4,
    MFX_WRN_INCOMPATIBLE_VIDEO_PARAM = 5,
};

// Opaque handles created and read only by the runtime.
typedef struct _mfxLoader* mfxLoader;
typedef struct _mfxConfig* mfxConfig;
typedef struct _mfxSession* mfxSession;
typedef struct _mfxSyncPoint* mfxSyncPoint;

enum mfxVariantType : uint32_t { MFX_VARIANT_TYPE_UNSET = 0, MFX_VARIANT_TYPE_U32 = 5 };
enum mfxImplType : uint32_t { MFX_IMPL_TYPE_SOFTWARE = 1, MFX_IMPL_TYPE_HARDWARE = 2 };
enum mfxHandleType : uint32_t { MFX_HANDLE_D3D11_DEVICE = 3 };

// Tagged value for MFXSetConfigFilterProperty: Type says which union member holds the value, for
// example U32 with MFX_VARIANT_TYPE_U32.
struct mfxVariant {
    uint32_t Version;
    mfxVariantType Type;
    union {
        uint32_t U32;
        uint64_t U64;
        void* Ptr;
    } Data;
};

// Packs the first character into the lowest byte: for MFX_MAKEFOURCC('N','V','1','2'), 'N' lands
// in bits 0-7 and '2' in bits 24-31.
constexpr uint32_t MFX_MAKEFOURCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
           (uint32_t(uint8_t(d)) << 24);
}
inline constexpr uint32_t MFX_CODEC_AVC = MFX_MAKEFOURCC('A', 'V', 'C', ' ');
inline constexpr uint32_t MFX_FOURCC_NV12 = MFX_MAKEFOURCC('N', 'V', '1', '2');
inline constexpr uint16_t MFX_CHROMAFORMAT_YUV420 = 1;
inline constexpr uint16_t MFX_PICSTRUCT_PROGRESSIVE = 1;
inline constexpr uint16_t MFX_IOPATTERN_IN_VIDEO_MEMORY = 0x01;
inline constexpr uint16_t MFX_TARGETUSAGE_BEST_SPEED = 7;
inline constexpr uint16_t MFX_RATECONTROL_CBR = 1;
inline constexpr uint16_t MFX_RATECONTROL_VBR = 2;
// Frame-type bits, ORed together in mfxEncodeCtrl::FrameType and tested in
// mfxBitstream::FrameType.
inline constexpr uint16_t MFX_FRAMETYPE_I = 0x0001;
inline constexpr uint16_t MFX_FRAMETYPE_P = 0x0002;
inline constexpr uint16_t MFX_FRAMETYPE_REF = 0x0040;
inline constexpr uint16_t MFX_FRAMETYPE_IDR = 0x0080;
// SyncOperation timeout that waits until the operation completes.
inline constexpr uint32_t MFX_INFINITE = 0xFFFFFFFF;

struct mfxFrameInfo {
    uint32_t FourCC;
    uint16_t Width;
    uint16_t Height;
    uint16_t CropX;
    uint16_t CropY;
    uint16_t CropW;
    uint16_t CropH;
    uint32_t FrameRateExtN;
    uint32_t FrameRateExtD;
    uint16_t PicStruct;
    uint16_t ChromaFormat;
};

struct mfxFrameData {
    uint64_t TimeStamp;
    void* MemId;  // the video-memory surface (sk::Nv12Surface* on Linux, a texture on Windows)
    uint16_t Locked;
};

struct mfxFrameSurface1 {
    mfxFrameInfo Info;
    mfxFrameData Data;
};

struct mfxInfoMFX {
    uint32_t CodecId;
    uint16_t TargetUsage;
    uint16_t GopPicSize;
    uint16_t GopRefDist;
    uint16_t NumRefFrame;
    uint16_t RateControlMethod;
    uint16_t TargetKbps;
    uint16_t MaxKbps;
    uint16_t BRCParamMultiplier;
    mfxFrameInfo FrameInfo;
};

struct mfxVideoParam {
    uint16_t AsyncDepth;
    uint16_t IOPattern;
    mfxInfoMFX mfx;
};

// QueryIOSurf fills this; the encoder reads NumFrameSuggested to size its input pool.
struct mfxFrameAllocRequest {
    mfxFrameInfo Info;
    uint16_t Type;
    uint16_t NumFrameMin;
    uint16_t NumFrameSuggested;
};

struct mfxEncodeCtrl {
    uint16_t FrameType;
};

// Caller-owned output buffer: Data points at MaxLength bytes. After a sync, the picture lies at
// Data + DataOffset for DataLength bytes, and FrameType gives its picture type.
struct mfxBitstream {
    uint8_t* Data;
    uint32_t DataOffset;
    uint32_t DataLength;
    uint32_t MaxLength;
    uint64_t TimeStamp;
    uint16_t FrameType;
};

// Each type matches the export whose name drops the PFN_ prefix, for example PFN_MFXLoad matches
// MFXLoad. They are resolved by name from the loaded library.
typedef mfxLoader (*PFN_MFXLoad)();
typedef void (*PFN_MFXUnload)(mfxLoader);
typedef mfxConfig (*PFN_MFXCreateConfig)(mfxLoader);
typedef mfxStatus (*PFN_MFXSetConfigFilterProperty)(mfxConfig, const uint8_t*, mfxVariant);
typedef mfxStatus (*PFN_MFXCreateSession)(mfxLoader, uint32_t, mfxSession*);
typedef mfxStatus (*PFN_MFXClose)(mfxSession);
typedef mfxStatus (*PFN_MFXVideoCORE_SetHandle)(mfxSession, mfxHandleType, void*);
typedef mfxStatus (*PFN_MFXVideoCORE_SyncOperation)(mfxSession, mfxSyncPoint, uint32_t);
typedef mfxStatus (*PFN_MFXVideoENCODE_Query)(mfxSession, mfxVideoParam*, mfxVideoParam*);
typedef mfxStatus (*PFN_MFXVideoENCODE_QueryIOSurf)(mfxSession, mfxVideoParam*,
                                                    mfxFrameAllocRequest*);
typedef mfxStatus (*PFN_MFXVideoENCODE_Init)(mfxSession, mfxVideoParam*);
typedef mfxStatus (*PFN_MFXVideoENCODE_Close)(mfxSession);
typedef mfxStatus (*PFN_MFXVideoENCODE_Reset)(mfxSession, mfxVideoParam*);
typedef mfxStatus (*PFN_MFXVideoENCODE_EncodeFrameAsync)(mfxSession, mfxEncodeCtrl*,
                                                         mfxFrameSurface1*, mfxBitstream*,
                                                         mfxSyncPoint*);

}  // extern "C"
