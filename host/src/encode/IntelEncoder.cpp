/*
 * Encodes captured BGRA frames to H.264 through Intel's VPL or Media SDK runtime, which is loaded
 * at run time. Init loads the library, resolves its exports into Session, creates a hardware
 * session and hands it the capture device. The encoder itself is configured by the first Encode,
 * using that frame's size. Each Encode converts the texture into the next NV12 slot of a
 * round-robin pool, submits it with an optional forced IDR, waits on the sync point and passes any
 * output to the sink. A pending bitrate is applied between frames by a rate-only reset that reuses
 * the parameters saved at configuration.
 */
#include "encode/IntelEncoder.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "encode/EncoderRuntime.h"
#include "encode/MfxApi.h"
#include "encode/Nv12Surface.h"
#include "log/Log.h"

namespace sk {
namespace {

// Size of the single output buffer the runtime writes each frame into, so one whole access unit
// must fit in it.
constexpr size_t kBitstreamBytes = 4 * 1024 * 1024;  // one access unit at most
// Pool size used when QueryIOSurf fails or suggests zero surfaces.
constexpr uint16_t kDefaultPoolSize = 4;

// Rounds up to a multiple of 16 for the surface dimensions, which crop back to the real size: 1080
// becomes 1088, and 1920 stays 1920.
uint32_t AlignTo16(uint32_t value) {
    return (value + 15) & ~15u;
}

// Appends the runtime's numeric status to the step, so a failed session gives a line such as "QSV:
// MFXCreateSession failed (-3)".
void LogStatus(const std::string& step, mfxStatus status) {
    Log(LogLevel::Error, "QSV: " + step + " (" + std::to_string(status) + ")");
}

// The rate fields are 16 bits wide and count BRCParamMultiplier kbit/s each: the smallest
// multiplier that makes the rate fit keeps it exact (or within one step). Rates beyond what the
// fields can say at all are clamped with a warning.
constexpr uint32_t kMaxField = 65535;
// 65535 units of 65535 kbit/s each is 4294836225 kbit/s, which is just below the uint32_t maximum,
// so the clamp in SetRate can trigger.
constexpr uint64_t kMaxRepresentableKbps = uint64_t{kMaxField} * kMaxField;

// Target and maximum get the same value. Worked cases: 20000 gives multiplier 1 and 20000 units.
// 100000 gives multiplier 2 and (100000+1)/2 = 50000 units, which is exact. 131071 gives
// multiplier 3 and 131072/3 = 43690 units, which stand for 131070 kbit/s, one step off.
void SetRate(mfxInfoMFX& mfx, uint32_t kbps) {
    if (kbps > kMaxRepresentableKbps) {
        Log(LogLevel::Warn, "QSV: bitrate " + std::to_string(kbps) + " kbit/s clamped to " +
                                std::to_string(kMaxRepresentableKbps) + " kbit/s");
        kbps = static_cast<uint32_t>(kMaxRepresentableKbps);
    }
    // Ceiling division gives the smallest multiplier for which kbps divided by it fits in 16 bits.
    const uint32_t multiplier = kbps <= kMaxField ? 1 : (kbps + kMaxField - 1) / kMaxField;
    // Rounding division to the nearest unit; the min keeps the result inside the 16-bit field.
    const uint32_t units = std::min<uint32_t>((kbps + multiplier / 2) / multiplier, kMaxField);
    mfx.BRCParamMultiplier = static_cast<uint16_t>(multiplier);
    mfx.TargetKbps = static_cast<uint16_t>(units);
    mfx.MaxKbps = static_cast<uint16_t>(units);
}

}  // namespace

// Holds all runtime-specific state: the library, its resolved entry points, the loader and session
// handles, the input pool, the output buffer and the saved parameters.
struct IntelEncoder::Session {
    // One input slot: the NV12 pixels plus the surface record the runtime reads, whose Data.MemId
    // points at those pixels.
    struct Slot {
        Nv12Surface pixels;
        mfxFrameSurface1 surface{};
    };

    DynamicLibrary library;
    PFN_MFXLoad load = nullptr;
    PFN_MFXUnload unload = nullptr;
    PFN_MFXCreateConfig createConfig = nullptr;
    PFN_MFXSetConfigFilterProperty setFilterProperty = nullptr;
    PFN_MFXCreateSession createSession = nullptr;
    PFN_MFXClose close = nullptr;
    PFN_MFXVideoCORE_SetHandle setHandle = nullptr;
    PFN_MFXVideoCORE_SyncOperation syncOperation = nullptr;
    PFN_MFXVideoENCODE_Query query = nullptr;  // resolved, not called
    PFN_MFXVideoENCODE_QueryIOSurf queryIOSurf = nullptr;
    PFN_MFXVideoENCODE_Init encodeInit = nullptr;
    PFN_MFXVideoENCODE_Close encodeClose = nullptr;
    PFN_MFXVideoENCODE_Reset encodeReset = nullptr;  // optional: live rate changes
    PFN_MFXVideoENCODE_EncodeFrameAsync encodeFrameAsync = nullptr;

    mfxLoader loader = nullptr;
    mfxSession session = nullptr;
    GpuDevice* device = nullptr;  // not owned
    // Each surface's MemId points into its own element, so the vector must not be resized between
    // Configure and the next Configure.
    std::vector<Slot> pool;
    // Index of the slot the next Encode uses; it wraps at the pool size.
    int32_t rotation = 0;
    std::vector<uint8_t> bitstream;
    // Stays false until a Configure succeeds; Encode configures lazily from the first frame it
    // gets.
    bool configured = false;
    uint32_t width = 0;
    uint32_t height = 0;
    // ApplyBitrate edits this copy's rate fields and resets with it, so every other setting stays
    // as configured.
    mfxVideoParam params{};  // what the encoder was initialised with

    // Returns true only when every function that Init, Configure and Encode call without a check
    // is present. unload, query, encodeClose and encodeReset may stay null; the destructor and
    // ApplyBitrate check the ones they use.
    bool ResolveEntryPoints() {
        load = library.Resolve<PFN_MFXLoad>("MFXLoad");
        unload = library.Resolve<PFN_MFXUnload>("MFXUnload");
        createConfig = library.Resolve<PFN_MFXCreateConfig>("MFXCreateConfig");
        setFilterProperty =
            library.Resolve<PFN_MFXSetConfigFilterProperty>("MFXSetConfigFilterProperty");
        createSession = library.Resolve<PFN_MFXCreateSession>("MFXCreateSession");
        close = library.Resolve<PFN_MFXClose>("MFXClose");
        setHandle = library.Resolve<PFN_MFXVideoCORE_SetHandle>("MFXVideoCORE_SetHandle");
        syncOperation =
            library.Resolve<PFN_MFXVideoCORE_SyncOperation>("MFXVideoCORE_SyncOperation");
        query = library.Resolve<PFN_MFXVideoENCODE_Query>("MFXVideoENCODE_Query");
        queryIOSurf = library.Resolve<PFN_MFXVideoENCODE_QueryIOSurf>("MFXVideoENCODE_QueryIOSurf");
        encodeInit = library.Resolve<PFN_MFXVideoENCODE_Init>("MFXVideoENCODE_Init");
        encodeClose = library.Resolve<PFN_MFXVideoENCODE_Close>("MFXVideoENCODE_Close");
        encodeReset = library.Resolve<PFN_MFXVideoENCODE_Reset>("MFXVideoENCODE_Reset");
        encodeFrameAsync =
            library.Resolve<PFN_MFXVideoENCODE_EncodeFrameAsync>("MFXVideoENCODE_EncodeFrameAsync");
        return load && createConfig && setFilterProperty && createSession && close && setHandle &&
               syncOperation && queryIOSurf && encodeInit && encodeFrameAsync;
    }
};

// Session is created in the constructor so Init, Encode and the destructor can dereference
// session_ without a null check.
IntelEncoder::IntelEncoder() : session_(std::make_unique<Session>()) {}

// Tears down in order: the encoder inside the session, then the session, then the loader, and the
// pool memory last. close needs no null check, because a session exists only after
// ResolveEntryPoints required close.
IntelEncoder::~IntelEncoder() {
    Session& s = *session_;
    if (s.session != nullptr) {
        if (s.encodeClose != nullptr) {
            s.encodeClose(s.session);
        }
        s.close(s.session);
        s.session = nullptr;
    }
    if (s.loader != nullptr && s.unload != nullptr) {
        s.unload(s.loader);
    }
    s.loader = nullptr;
    s.pool.clear();
}

bool IntelEncoder::Init(GpuDevice* device, const EncoderConfig& config) {
    // Stored before any check, so Codec() reports the configured codec even when Init fails.
    config_ = config;
    if (device == nullptr) {
        return false;
    }
    Session& s = *session_;
    s.device = device;
    // Tries oneVPL first, then Media SDK, loading either into the same library object.
    if (!LoadEncoderRuntime(EncoderRuntime::Vpl, s.library) &&
        !LoadEncoderRuntime(EncoderRuntime::MediaSdk, s.library)) {
        Log(LogLevel::Error, "QSV: no VPL/Media SDK DLL found");
        return false;
    }
    if (!s.ResolveEntryPoints()) {
        Log(LogLevel::Error, "QSV: VPL DLL is missing required exports");
        return false;
    }
    // The loader enumerates the installed implementations; the filter below narrows that list.
    s.loader = s.load();
    if (s.loader == nullptr) {
        Log(LogLevel::Error, "QSV: MFXLoad failed");
        return false;
    }
    // When no config object can be created, or the property call fails (its status is ignored),
    // the session comes from the unfiltered list.
    if (mfxConfig filter = s.createConfig(s.loader)) {
        mfxVariant value{};
        value.Type = MFX_VARIANT_TYPE_U32;
        value.Data.U32 = MFX_IMPL_TYPE_HARDWARE;
        s.setFilterProperty(filter, reinterpret_cast<const uint8_t*>("mfxImplDescription.Impl"),
                            value);
    }
    mfxSession session = nullptr;
    // Index 0 is the first implementation left after filtering.
    mfxStatus status = s.createSession(s.loader, 0, &session);
    if (status != MFX_ERR_NONE || session == nullptr) {
        LogStatus("MFXCreateSession failed", status);
        return false;
    }
    // Stored before SetHandle so that, if SetHandle fails, the destructor still closes the
    // session.
    s.session = session;
    // Passes the capture device as the D3D11 device handle, so the runtime works on the same
    // device as the capture.
    status = s.setHandle(s.session, MFX_HANDLE_D3D11_DEVICE, device);
    if (status != MFX_ERR_NONE) {
        LogStatus("SetHandle(D3D11) failed", status);
        return false;
    }
    return true;
}

// Initialises the encoder for width x height and then builds the NV12 input pool. Any failure
// returns false with configured still false, so the next Encode calls Configure again.
bool IntelEncoder::Configure(uint32_t width, uint32_t height) {
    Session& s = *session_;
    s.width = width;
    s.height = height;
    mfxVideoParam params{};
    // One frame in flight. Together with the immediate SyncOperation in Encode, a slot is finished
    // with before the rotation comes back to it.
    params.AsyncDepth = 1;
    params.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
    params.mfx.CodecId = MFX_CODEC_AVC;
    params.mfx.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
    // GopRefDist 1 means no B pictures, so each output belongs to the frame just submitted.
    params.mfx.GopPicSize = 0;
    params.mfx.GopRefDist = 1;
    params.mfx.NumRefFrame = 1;
    // rateControl 0 selects CBR and any other value selects VBR, as EncoderConfig documents.
    params.mfx.RateControlMethod =
        config_.rateControl != 0 ? MFX_RATECONTROL_VBR : MFX_RATECONTROL_CBR;
    SetRate(params.mfx, config_.bitrateKbps);
    mfxFrameInfo& info = params.mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    info.FrameRateExtN = config_.fps;
    info.FrameRateExtD = 1;
    // The surface takes the 16-aligned size and the crop gives the real picture: a 1920x1080 frame
    // is encoded from a 1920x1088 surface cropped to 1080 rows.
    info.Width = static_cast<uint16_t>(AlignTo16(width));
    info.Height = static_cast<uint16_t>(AlignTo16(height));
    info.CropX = info.CropY = 0;
    info.CropW = static_cast<uint16_t>(width);
    info.CropH = static_cast<uint16_t>(height);

    mfxStatus status = s.encodeInit(s.session, &params);
    // The two warnings mean the encoder did start, with partial acceleration or with parameters
    // the runtime adjusted, so both count as success.
    if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION &&
        status != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        LogStatus("ENCODE_Init failed", status);
        return false;
    }
    s.params = params;
    mfxFrameAllocRequest request{};
    status = s.queryIOSurf(s.session, &params, &request);
    // Uses the runtime's suggestion when the query succeeds and it is nonzero, otherwise
    // kDefaultPoolSize.
    const uint16_t poolSize = status == MFX_ERR_NONE && request.NumFrameSuggested != 0
                                  ? request.NumFrameSuggested
                                  : kDefaultPoolSize;

    // The GPU's video processor is this platform's NV12 converter (ConvertBgraToNv12): nothing
    // to create for it here.
    s.pool.clear();
    // Default-constructs the slots; only running out of memory throws here, and each slot's pixels
    // are allocated in the loop below.
    try {
        s.pool.resize(poolSize);
    } catch (const std::bad_alloc&) {
        Log(LogLevel::Error, "QSV: NV12 pool texture creation failed");
        return false;
    }
    for (Session::Slot& slot : s.pool) {
        // Each slot gets a buffer of the aligned size. On any failure the whole pool is dropped,
        // so no partly built pool is left.
        if (!slot.pixels.Allocate(info.Width, info.Height)) {
            s.pool.clear();
            Log(LogLevel::Error, "QSV: NV12 pool texture creation failed");
            return false;
        }
        slot.surface = {};
        slot.surface.Info.FourCC = MFX_FOURCC_NV12;
        slot.surface.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        slot.surface.Info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        slot.surface.Info.Width = slot.surface.Info.CropW = info.Width;
        slot.surface.Info.Height = slot.surface.Info.CropH = info.Height;
        // Points into the vector element, which stays valid because nothing resizes the pool again
        // within this configuration.
        slot.surface.Data.MemId = &slot.pixels;
    }
    s.rotation = 0;
    // Zeroed output buffer of the fixed size, reallocated on every Configure.
    s.bitstream.assign(kBitstreamBytes, 0);
    s.configured = true;
    Log(LogLevel::Info, "QSV: encoder configured " + std::to_string(width) + "x" +
                            std::to_string(height) + " (" + std::to_string(poolSize) +
                            " surfaces)");
    return true;
}

// A reset with only the rate changed keeps the stream going: no new sequence, no IDR picture.
void IntelEncoder::ApplyBitrate(uint32_t kbps) {
    // Records the rate in config_ even when Reset is missing, so a later Configure picks it up.
    // Reset rewrites only the saved rate fields; a failure is logged and the frame is still
    // encoded.
    Session& s = *session_;
    config_.bitrateKbps = kbps;
    if (s.encodeReset == nullptr) {
        return;
    }
    SetRate(s.params.mfx, kbps);
    const mfxStatus status = s.encodeReset(s.session, &s.params);
    if (status < MFX_ERR_NONE) {
        LogStatus("ENCODE_Reset failed", status);
    }
}

bool IntelEncoder::Encode(const CapturedFrame& frame) {
    Session& s = *session_;
    if (s.session == nullptr || frame.texture == nullptr) {
        return false;
    }
    // The first frame fixes the encoded size.
    if (!s.configured && !Configure(frame.width, frame.height)) {
        return false;
    }
    // Any later frame of a different size is refused with a warning each time; the session stays
    // at the first size.
    if (frame.width != s.width || frame.height != s.height) {
        Log(LogLevel::Warn, "QSV: frame size changed; dynamic resolution not handled yet");
        return false;
    }
    // Applied before submission, so this frame already uses the new rate. The exchange means that
    // of several requests between frames only the latest applies.
    if (const int32_t kbps = TakePendingBitrate(); kbps > 0) {
        ApplyBitrate(static_cast<uint32_t>(kbps));
    }

    // Guards the modulo below against a pool size of zero.
    if (s.pool.empty()) {
        Log(LogLevel::Error, "QSV: no free input surface");
        return false;
    }
    // Takes the slot, then advances: with a pool of 4, frames use slots 0, 1, 2, 3, 0 and so on.
    Session::Slot& slot = s.pool[static_cast<size_t>(s.rotation)];
    s.rotation = (s.rotation + 1) % static_cast<int32_t>(s.pool.size());
    if (!ConvertBgraToNv12(*frame.texture, frame.width, frame.height, slot.pixels)) {
        Log(LogLevel::Error, "QSV: VideoProcessorBlt (BGRA->NV12) failed");
        return false;
    }
    // The capture timestamp travels with the surface through the runtime.
    slot.surface.Data.TimeStamp = static_cast<uint64_t>(frame.timestamp);

    mfxEncodeCtrl control{};
    // The request is taken here, before submission, so this frame consumes it.
    const bool forced = TakeKeyframeRequest();
    if (forced) {
        control.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    }
    mfxBitstream bitstream{};
    bitstream.Data = s.bitstream.data();
    bitstream.MaxLength = static_cast<uint32_t>(s.bitstream.size());
    bitstream.DataOffset = bitstream.DataLength = 0;
    mfxSyncPoint sync = nullptr;
    // The control record is passed only for a forced keyframe; null leaves the picture type to the
    // runtime.
    mfxStatus status = s.encodeFrameAsync(s.session, forced ? &control : nullptr, &slot.surface,
                                          &bitstream, &sync);
    // The input was accepted but no output is ready yet; this still counts as submitted.
    if (status == MFX_ERR_MORE_DATA) {
        return true;
    }
    // Negative statuses are errors; positive ones are warnings and carry on.
    if (status < MFX_ERR_NONE) {
        LogStatus("EncodeFrameAsync failed", status);
        return false;
    }
    // No sync point means this call produced no output.
    if (sync == nullptr) {
        return true;
    }
    // Waits without a time limit; after it returns, the bitstream holds the coded picture.
    status = s.syncOperation(s.session, sync, MFX_INFINITE);
    if (status != MFX_ERR_NONE) {
        LogStatus("SyncOperation failed", status);
        return false;
    }
    if (bitstream.DataLength != 0) {
        EmitPacket(bitstream.Data + bitstream.DataOffset, bitstream.DataLength, frame.timestamp,
                   (bitstream.FrameType & (MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_I)) != 0);
    }
    return true;
}

}  // namespace sk
