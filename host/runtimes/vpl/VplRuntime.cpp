// Stand-in for Intel's oneVPL dispatcher (and Media SDK runtime) on machines without one: the
// loader, session and encoder functions the host uses, encoding NV12 surfaces in memory with
// the software encoder.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/RuntimeFaults.h"
#include "common/SoftwareVideoEncoder.h"
#include "encode/MfxApi.h"
#include "encode/Nv12Surface.h"

#define SK_EXPORT extern "C" __attribute__((visibility("default")))

using sk::runtime::InjectedFault;
using sk::runtime::Note;

// Holds the value of the Impl filter, which is recorded through Note when set.
struct _mfxConfig {
    uint32_t implType = 0;
};

// The loader and its single config share one allocation, so a config handle stays valid only until
// MFXUnload.
struct _mfxLoader {
    _mfxConfig config;
    bool configCreated = false;
};

// device serves only as proof that SetHandle ran. params holds the last accepted parameters, which
// Reset compares against and EncodeFrameAsync checks surface sizes against. The address of
// syncToken is handed out as the sync point.
struct _mfxSession {
    void* device = nullptr;
    std::unique_ptr<sk::runtime::SoftwareVideoEncoder> encoder;
    mfxVideoParam params{};
    int syncToken = 0;
};

namespace {

// Accepts only H.264 on NV12 video-memory input, with a frame size that is a multiple of 16 and a
// non-empty crop inside the frame. For example, a 1920x1080 crop in a 1920x1088 frame passes, but
// a 1920x1080 frame fails because 1080 is not a multiple of 16.
bool ValidParams(const mfxVideoParam* p) {
    const mfxFrameInfo& f = p->mfx.FrameInfo;
    return p->mfx.CodecId == MFX_CODEC_AVC && f.FourCC == MFX_FOURCC_NV12 && f.CropW != 0 &&
           f.CropH != 0 && f.CropX + f.CropW <= f.Width && f.CropY + f.CropH <= f.Height &&
           f.Width % 16 == 0 && f.Height % 16 == 0 && p->IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY;
}

// A rate field in bits per second, saturating where the software encoder's 32 bits end.
uint32_t BitsPerSecond(uint16_t field, uint16_t multiplier) {
    // A multiplier of 0 counts as 1. For example, 5000 with multiplier 0 gives 5000000, while
    // 65535 with multiplier 100 gives 6553500000, which is clamped to 4294967295.
    const uint64_t bits = uint64_t{field} * (multiplier != 0 ? multiplier : 1) * 1000;
    return static_cast<uint32_t>(std::min<uint64_t>(bits, UINT32_MAX));
}

}  // namespace

// An injected fault makes loading fail with no loader.
SK_EXPORT mfxLoader MFXLoad() {
    if (InjectedFault("MFXLoad")) {
        return nullptr;
    }
    return new _mfxLoader();
}

SK_EXPORT void MFXUnload(mfxLoader loader) {
    Note("MFXUnload", 1);
    delete loader;
}

// Every call returns the same config inside the loader, so filters set through several configs
// overwrite one another.
SK_EXPORT mfxConfig MFXCreateConfig(mfxLoader loader) {
    if (loader == nullptr) {
        return nullptr;
    }
    loader->configCreated = true;
    return &loader->config;
}

// Only a U32 value for the Impl filter is stored, and any other name or type is accepted and
// ignored.
SK_EXPORT mfxStatus MFXSetConfigFilterProperty(mfxConfig config, const uint8_t* name,
                                               mfxVariant value) {
    if (config == nullptr || name == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if (std::strcmp(reinterpret_cast<const char*>(name), "mfxImplDescription.Impl") == 0 &&
        value.Type == MFX_VARIANT_TYPE_U32) {
        config->implType = value.Data.U32;
        Note("filter.Impl", value.Data.U32);
    }
    return MFX_ERR_NONE;
}

SK_EXPORT mfxStatus MFXCreateSession(mfxLoader loader, uint32_t index, mfxSession* session) {
    if (loader == nullptr || session == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    // Only implementation index 0 exists.
    if (index != 0) {
        return MFX_ERR_UNSUPPORTED;
    }
    if (const int fault = InjectedFault("MFXCreateSession")) {
        return fault;
    }
    *session = new _mfxSession();
    return MFX_ERR_NONE;
}

SK_EXPORT mfxStatus MFXClose(mfxSession session) {
    if (session == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    Note("MFXClose", 1);
    // Deleting the session also destroys any encoder still open in it.
    delete session;
    return MFX_ERR_NONE;
}

// Only a non-null D3D11 device is accepted. It is stored but never dereferenced, and serves only
// as the precondition Init checks.
SK_EXPORT mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, void* handle) {
    if (session == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    if (type != MFX_HANDLE_D3D11_DEVICE || handle == nullptr) {
        return MFX_ERR_UNSUPPORTED;
    }
    if (const int fault = InjectedFault("MFXVideoCORE_SetHandle")) {
        return fault;
    }
    session->device = handle;
    return MFX_ERR_NONE;
}

// Accepts any parameters and leaves the output untouched.
SK_EXPORT mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam*, mfxVideoParam*) {
    return session == nullptr ? MFX_ERR_INVALID_HANDLE : MFX_ERR_NONE;
}

SK_EXPORT mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* params,
                                               mfxFrameAllocRequest* request) {
    if (session == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    if (params == nullptr || request == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    // The request echoes the caller's frame info, asks for at least one surface and suggests
    // three.
    request->Info = params->mfx.FrameInfo;
    request->NumFrameMin = 1;
    // A test build can pretend the driver suggests nothing.
    request->NumFrameSuggested = InjectedFault("QueryIOSurf.NoSuggestion") ? 0 : 3;
    return MFX_ERR_NONE;
}

SK_EXPORT mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* params) {
    if (session == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    if (params == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if (session->device == nullptr) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    if (!ValidParams(params)) {
        return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    const mfxInfoMFX& m = params->mfx;
    Note("Width", m.FrameInfo.Width);
    Note("Height", m.FrameInfo.Height);
    Note("CropW", m.FrameInfo.CropW);
    Note("CropH", m.FrameInfo.CropH);
    Note("RateControlMethod", m.RateControlMethod);
    Note("TargetKbps", m.TargetKbps);
    Note("MaxKbps", m.MaxKbps);
    Note("BRCParamMultiplier", m.BRCParamMultiplier);
    Note("GopRefDist", m.GopRefDist);
    Note("AsyncDepth", params->AsyncDepth);
    // Errors stop here; warnings (positive) come back from a working encoder.
    const int fault = InjectedFault("MFXVideoENCODE_Init");
    if (fault < 0) {
        return fault;
    }
    sk::runtime::EncoderSettings settings;
    settings.codec = sk::runtime::VideoCodec::H264;
    // The picture size is the crop, not the 16-aligned frame. EncodeFrameAsync checks surfaces
    // against the full frame size instead.
    settings.width = m.FrameInfo.CropW;
    settings.height = m.FrameInfo.CropH;
    // The frame rate is an integer, defaulting to 60 when the denominator is 0; for example,
    // 30000/1001 gives 29.
    settings.fps =
        m.FrameInfo.FrameRateExtD != 0 ? m.FrameInfo.FrameRateExtN / m.FrameInfo.FrameRateExtD : 60;
    settings.bitrate = BitsPerSecond(m.TargetKbps, m.BRCParamMultiplier);
    settings.maxBitrate = BitsPerSecond(m.MaxKbps, m.BRCParamMultiplier);
    // Any method other than CBR is treated as VBR, and bufferSize stays 0 so the default rate
    // buffer applies.
    settings.constantBitrate = m.RateControlMethod == MFX_RATECONTROL_CBR;
    settings.input = sk::runtime::PixelLayout::Nv12;
    std::string error;
    session->encoder = sk::runtime::SoftwareVideoEncoder::Create(settings, &error);
    if (!session->encoder) {
        return MFX_ERR_UNSUPPORTED;
    }
    // Saved for Reset's comparisons and EncodeFrameAsync's size check.
    session->params = *params;
    // Returns 0, or a positive injected warning alongside a working encoder.
    return fault;
}

// Only the rate may change in a running stream here; another size or codec needs Close and Init.
SK_EXPORT mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* params) {
    if (session == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    if (params == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if (!session->encoder) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    const mfxFrameInfo& now = session->params.mfx.FrameInfo;
    const mfxFrameInfo& next = params->mfx.FrameInfo;
    // The crop size and rate control method must stay the same. ValidParams still applies, so the
    // codec stays H.264.
    if (!ValidParams(params) || next.CropW != now.CropW || next.CropH != now.CropH ||
        params->mfx.RateControlMethod != session->params.mfx.RateControlMethod) {
        return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    if (const int fault = InjectedFault("MFXVideoENCODE_Reset"); fault < 0) {
        return fault;
    }
    const mfxInfoMFX& m = params->mfx;
    Note("Reset", 1);
    Note("TargetKbps", m.TargetKbps);
    Note("MaxKbps", m.MaxKbps);
    Note("BRCParamMultiplier", m.BRCParamMultiplier);
    // No buffer size is passed here, so each Reset puts the rate buffer back to its default.
    session->encoder->SetBitrate(BitsPerSecond(m.TargetKbps, m.BRCParamMultiplier),
                                 BitsPerSecond(m.MaxKbps, m.BRCParamMultiplier));
    session->params = *params;
    return MFX_ERR_NONE;
}

// The session and its device stay, so a new Init can follow.
SK_EXPORT mfxStatus MFXVideoENCODE_Close(mfxSession session) {
    if (session == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    session->encoder.reset();
    return MFX_ERR_NONE;
}

SK_EXPORT mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* control,
                                                    mfxFrameSurface1* surface,
                                                    mfxBitstream* bitstream, mfxSyncPoint* sync) {
    if (session == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    if (bitstream == nullptr || sync == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    *sync = nullptr;
    if (!session->encoder) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    if (surface == nullptr) {
        return MFX_ERR_MORE_DATA;  // nothing held back to drain
    }
    Note("EncodeFrameAsync.FrameType", control != nullptr ? control->FrameType : 0);
    if (const int fault = InjectedFault("MFXVideoENCODE_EncodeFrameAsync")) {
        return fault;
    }
    // MemId is taken to point at an sk::Nv12Surface. A missing or too-small surface is reported as
    // a null pointer.
    const auto* pixels = static_cast<const sk::Nv12Surface*>(surface->Data.MemId);
    if (pixels == nullptr || pixels->width < session->params.mfx.FrameInfo.Width ||
        pixels->height < session->params.mfx.FrameInfo.Height) {
        return MFX_ERR_NULL_PTR;
    }
    sk::runtime::Picture picture;
    picture.planes[0] = pixels->luma();
    picture.planes[1] = pixels->chroma();
    // Both planes share the surface's single pitch.
    picture.pitches[0] = picture.pitches[1] = pixels->pitch;
    const bool forceIdr = control != nullptr && (control->FrameType & MFX_FRAMETYPE_IDR) != 0;
    const auto result =
        session->encoder->Encode(picture, static_cast<int64_t>(surface->Data.TimeStamp), forceIdr);
    if (result == sk::runtime::SoftwareVideoEncoder::Result::NeedMoreInput) {
        return MFX_ERR_MORE_DATA;
    }
    if (result == sk::runtime::SoftwareVideoEncoder::Result::Failed) {
        return MFX_ERR_DEVICE_FAILED;
    }
    const auto& packet = session->encoder->packet();
    // The packet goes after any data already in the buffer, so packets concatenate until the
    // caller consumes them. For example, DataOffset 0, DataLength 100 and a 500-byte packet need a
    // MaxLength of at least 600.
    const uint32_t end = bitstream->DataOffset + bitstream->DataLength;
    if (bitstream->Data == nullptr || end + packet.size() > bitstream->MaxLength) {
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    }
    std::memcpy(bitstream->Data + end, packet.data(), packet.size());
    bitstream->DataLength += static_cast<uint32_t>(packet.size());
    bitstream->TimeStamp = surface->Data.TimeStamp;
    // Keyframes report I, reference and IDR, and every other picture reports P and reference.
    bitstream->FrameType = session->encoder->keyframe()
                               ? (MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR)
                               : (MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
    *sync = reinterpret_cast<mfxSyncPoint>(&session->syncToken);
    return MFX_ERR_NONE;
}

// Returns success for any non-null sync point unless a fault is injected.
SK_EXPORT mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint sync, uint32_t) {
    if (session == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    if (sync == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if (const int fault = InjectedFault("MFXVideoCORE_SyncOperation")) {
        return fault;
    }
    return MFX_ERR_NONE;  // the picture was encoded synchronously
}
