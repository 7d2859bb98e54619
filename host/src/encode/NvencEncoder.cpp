/*
 * Drives a hardware H.264, HEVC or AV1 encoder through a function table taken from a runtime
 * library loaded at run time. Init loads the library and checks the driver's API version the first
 * time, then opens an encode session on the caller's DirectX device. The encoder is configured
 * only at the first Encode, at that frame's size. Each Encode registers and maps the frame's
 * texture, encodes it synchronously into the single bitstream buffer, locks that buffer to hand
 * the bytes to EmitPacket, then unmaps and unregisters. Session holds the library, the function
 * table, the encoder handle and the configuration copies that ApplyBitrate sends back;
 * DestroyEncoder and ResetForNewCaptureSize drop the encoder but keep the library and table.
 */
#include "encode/NvencEncoder.h"

#include <string>

#include "encode/EncoderRuntime.h"
#include "encode/NvencApi.h"
#include "log/Log.h"

namespace sk {

// State of one encoder object across sessions: the library and function table outlive each encode
// session, while the handle, buffer and configuration are replaced on reset.
struct NvencEncoder::Session {
    DynamicLibrary library;
    NV_ENCODE_API_FUNCTION_LIST api{};
    // Null while no session is open, either because OpenSession failed or before a re-open; Encode
    // returns false then.
    void* encoder = nullptr;
    // One output buffer serves every picture, which works because each picture is encoded, locked,
    // read and unlocked before the next one starts.
    NV_ENC_OUTPUT_PTR bitstreamBuffer = nullptr;
    // False until Configure has finished all its steps; ResetForNewCaptureSize clears it so that
    // the next frame configures the encoder again.
    bool configured = false;
    uint32_t width = 0;
    uint32_t height = 0;
    NvGuid codecGuid{};
    GpuDevice* device = nullptr;  // not owned: the caller keeps the device alive
    // What the configured encoder was initialised with, for a live change of the rate.
    NV_ENC_CONFIG encodeConfig{};
    // Its encodeConfig pointer is aimed at the encodeConfig above in this same record, so it stays
    // valid for as long as the Session lives.
    NV_ENC_INITIALIZE_PARAMS init{};
};

namespace {

// Packs the targeted version as major in the high bits and minor in the low four bits, the layout
// Init reads back from the driver (version >> 4, version & 15); for example, API 12.1 packs to
// 193.
constexpr uint32_t kTargetApiWord = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

// `rateBufferMs` 0 leaves the preset's rate buffer in `rc` as it is.
void SetRate(NV_ENC_RC_PARAMS& rc, uint32_t kbps, uint32_t rateBufferMs) {
    // Average and maximum are both set to the target, so VBR mode is capped at the same rate as
    // CBR; for example, 8000 kbps gives 8,000,000 bit/s.
    rc.averageBitRate = kbps * 1000;
    rc.maxBitRate = kbps * 1000;
    // For example, 8000 kbps with a 500 ms buffer gives 4,000,000 bits, half a second of stream at
    // the target rate.
    if (rateBufferMs != 0) {
        rc.vbvBufferSize = kbps * rateBufferMs;  // kbit/s x ms = bits
    }
}

void LogError(const std::string& step, NVENCSTATUS status) {
    // Each step text ends in a space so that the status name follows it directly, as in "NVENC:
    // InitializeEncoder INVALID_PARAM".
    Log(LogLevel::Error, "NVENC: " + step + NvencStatusName(status));
}

NvGuid CodecGuid(uint32_t codec) {
    switch (static_cast<EncoderCodec>(codec)) {
        case EncoderCodec::HEVC:
            return NV_ENC_CODEC_HEVC_GUID;
        case EncoderCodec::AV1:
            return NV_ENC_CODEC_AV1_GUID;
        // Any other codec value, whether a known codec without an NVENC GUID here or an
        // out-of-range number, encodes as H.264.
        default:
            return NV_ENC_CODEC_H264_GUID;
    }
}

}  // namespace

// Only the listed statuses have names; every other value reads as "ERR".
const char* NvencStatusName(int status) {
    switch (status) {
        case 0:
            return "SUCCESS";
        case 1:
            return "NO_ENCODE_DEVICE";
        case 2:
            return "UNSUPPORTED_DEVICE";
        case 4:
            return "INVALID_DEVICE";
        case 8:
            return "INVALID_PARAM";
        case 10:
            return "OUT_OF_MEMORY";
        case 12:
            return "UNSUPPORTED_PARAM";
        case 15:
            return "INVALID_VERSION";
        case 17:
            return "NEED_MORE_INPUT";
        default:
            return "ERR";
    }
}

NvencEncoder::NvencEncoder() : session_(std::make_unique<Session>()) {}

NvencEncoder::~NvencEncoder() {
    // The encoder and its buffer are destroyed while the library is still loaded, because the
    // functions DestroyEncoder calls live in that library.
    DestroyEncoder();
    // The session record (and with it the runtime library) goes last.
}

bool NvencEncoder::Init(GpuDevice* device, const EncoderConfig& config) {
    config_ = config;
    if (device == nullptr) {
        return false;
    }
    Session& s = *session_;
    s.device = device;
    // The library is loaded and the function table filled only once per object; a later Init skips
    // this block and only opens a new session.
    if (!s.library.loaded()) {
        if (!LoadEncoderRuntime(EncoderRuntime::Nvenc, s.library)) {
            Log(LogLevel::Error, "NVENC: nvEncodeAPI64.dll not found (NVIDIA driver missing?)");
            return false;
        }
        auto createInstance =
            s.library.Resolve<PFN_NvEncodeAPICreateInstance>("NvEncodeAPICreateInstance");
        if (createInstance == nullptr) {
            Log(LogLevel::Error, "NVENC: NvEncodeAPICreateInstance not exported");
            return false;
        }
        auto maxVersion = s.library.Resolve<PFN_NvEncodeAPIGetMaxSupportedVersion>(
            "NvEncodeAPIGetMaxSupportedVersion");
        // When the driver does not export the version query, no check is made and Init goes on to
        // create the instance.
        if (maxVersion != nullptr) {
            uint32_t version = 0;
            maxVersion(&version);
            Log(LogLevel::Info, "NVENC: driver max API " + std::to_string(version >> 4) + "." +
                                    std::to_string(version & 15) + ", targeting API " +
                                    std::to_string(NVENCAPI_MAJOR_VERSION) + "." +
                                    std::to_string(NVENCAPI_MINOR_VERSION));
            // For example, a driver reporting 11.0 gives 176, which is below 193 for a target of
            // 12.1, so Init fails here before any session exists.
            if (version < kTargetApiWord) {
                Log(LogLevel::Error,
                    "NVENC: driver too old even for the targeted API — update the NVIDIA driver");
                return false;
            }
        }
        // The table is zeroed and versioned before CreateInstance fills it, so any entry the
        // runtime leaves unset stays null; ApplyBitrate relies on this for
        // nvEncReconfigureEncoder.
        s.api = {};
        s.api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
        const NVENCSTATUS status = createInstance(&s.api);
        if (status != NV_ENC_SUCCESS) {
            LogError("CreateInstance failed ", status);
            return false;
        }
    }
    return OpenSession();
}

bool NvencEncoder::OpenSession() {
    Session& s = *session_;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    // The session is opened on the DirectX device saved by Init, which must outlive the session.
    params.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
    params.device = s.device;
    params.apiVersion = NVENCAPI_VERSION;
    void* encoder = nullptr;
    const NVENCSTATUS status = s.api.nvEncOpenEncodeSessionEx(&params, &encoder);
    if (status != NV_ENC_SUCCESS) {
        LogError("OpenEncodeSessionEx failed ", status);
        // Clearing the handle makes Encode return false until a later OpenSession succeeds.
        s.encoder = nullptr;
        return false;
    }
    s.encoder = encoder;
    return true;
}

bool NvencEncoder::Configure(uint32_t width, uint32_t height) {
    Session& s = *session_;
    s.width = width;
    s.height = height;
    s.codecGuid = CodecGuid(config_.codec);
    // The same tuning goes to the preset query and to the initialisation parameters, so the preset
    // values fit the mode the encoder is started in.
    const NV_ENC_TUNING_INFO tuning =
        config_.lowLatency ? NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY : NV_ENC_TUNING_INFO_HIGH_QUALITY;

    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    // The P4 preset with the chosen tuning supplies every setting that the lines below do not
    // override.
    NVENCSTATUS status = s.api.nvEncGetEncodePresetConfigEx(s.encoder, s.codecGuid,
                                                            NV_ENC_PRESET_P4_GUID, tuning, &preset);
    if (status != NV_ENC_SUCCESS) {
        LogError("GetEncodePresetConfigEx ", status);
        return false;
    }

    NV_ENC_CONFIG encodeConfig = preset.presetCfg;
    encodeConfig.version = NV_ENC_CONFIG_VER;
    // An infinite GOP and no B-frames (a P interval of 1) mean the encoder schedules no IDR
    // pictures of its own; Encode forces one when a keyframe is requested.
    encodeConfig.gopLength = NVENC_INFINITE_GOPLENGTH;
    encodeConfig.frameIntervalP = 1;
    // A nonzero rateControl selects VBR and zero selects CBR.
    encodeConfig.rcParams.rateControlMode =
        config_.rateControl != 0 ? NV_ENC_PARAMS_RC_VBR : NV_ENC_PARAMS_RC_CBR;
    SetRate(encodeConfig.rcParams, config_.bitrateKbps, config_.rateBufferMs);
    // For H.264 and HEVC the parameter sets are repeated with IDR pictures, so a decoder that
    // joins at any keyframe can start there; AV1 keeps the preset's codec settings.
    if (s.codecGuid == NV_ENC_CODEC_H264_GUID) {
        encodeConfig.encodeCodecConfig.h264Config.repeatSPSPPS = 1;
        encodeConfig.encodeCodecConfig.h264Config.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    } else if (s.codecGuid == NV_ENC_CODEC_HEVC_GUID) {
        encodeConfig.encodeCodecConfig.hevcConfig.repeatSPSPPS = 1;
        encodeConfig.encodeCodecConfig.hevcConfig.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    }

    NV_ENC_INITIALIZE_PARAMS init{};
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = s.codecGuid;
    init.presetGUID = NV_ENC_PRESET_P4_GUID;
    // The frame size is used as the encode, aspect-ratio and maximum size, so a larger picture
    // needs a fresh session, which is why ResetForNewCaptureSize destroys the encoder.
    init.encodeWidth = init.darWidth = init.maxEncodeWidth = width;
    init.encodeHeight = init.darHeight = init.maxEncodeHeight = height;
    // The frame rate is passed as config_.fps over 1; for example, 60 becomes 60/1.
    init.frameRateNum = config_.fps;
    init.frameRateDen = 1;
    // With asynchronous mode off, EncodePicture followed by a blocking LockBitstream yields this
    // picture's output within the same Encode call.
    init.enableEncodeAsync = 0;
    init.enablePTD = 1;
    init.tuningInfo = tuning;
    // The stored copy must point at the Session's encodeConfig, not at the local one that dies at
    // return, because ApplyBitrate later sends s.init back to the encoder.
    s.encodeConfig = encodeConfig;
    s.init = init;
    s.init.encodeConfig = &s.encodeConfig;
    init.encodeConfig = &encodeConfig;
    status = s.api.nvEncInitializeEncoder(s.encoder, &init);
    if (status != NV_ENC_SUCCESS) {
        LogError("InitializeEncoder ", status);
        return false;
    }

    NV_ENC_CREATE_BITSTREAM_BUFFER buffer{};
    buffer.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    // configured is set only after all three steps succeed; on any failure it stays false, so the
    // next Encode calls Configure again.
    status = s.api.nvEncCreateBitstreamBuffer(s.encoder, &buffer);
    if (status != NV_ENC_SUCCESS) {
        LogError("CreateBitstreamBuffer ", status);
        return false;
    }
    s.bitstreamBuffer = buffer.bitstreamBuffer;
    s.configured = true;
    Log(LogLevel::Info,
        "NVENC: encoder configured " + std::to_string(width) + "x" + std::to_string(height));
    return true;
}

// The new rate applies from this picture on, in the same stream: no reset, no IDR picture.
void NvencEncoder::ApplyBitrate(uint32_t kbps) {
    Session& s = *session_;
    config_.bitrateKbps = kbps;  // a later reconfiguration (new size) keeps it
    // Without the reconfigure function only config_ changes, and the new rate takes effect at the
    // next Configure.
    if (s.api.nvEncReconfigureEncoder == nullptr) {
        return;
    }
    // The rate is edited in the Session's copy, so the s.init pointer and any later rate change
    // start from the rate now in force.
    SetRate(s.encodeConfig.rcParams, kbps, config_.rateBufferMs);
    NV_ENC_RECONFIGURE_PARAMS params{};
    params.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    // The reinitialisation carries the full original parameters, with the config pointer re-aimed
    // at the Session copy that now holds the new rate.
    params.reInitEncodeParams = s.init;
    params.reInitEncodeParams.encodeConfig = &s.encodeConfig;
    params.resetEncoder = 0;
    params.forceIDR = 0;
    if (const NVENCSTATUS status = s.api.nvEncReconfigureEncoder(s.encoder, &params);
        status != NV_ENC_SUCCESS) {
        LogError("ReconfigureEncoder ", status);
    }
}

bool NvencEncoder::Encode(const CapturedFrame& frame) {
    Session& s = *session_;
    // A closed session or a frame without a texture produces no picture.
    if (s.encoder == nullptr || frame.texture == nullptr) {
        return false;
    }
    // The first frame after Init or after a reset configures the encoder at its own size.
    if (!s.configured && !Configure(frame.width, frame.height)) {
        return false;
    }
    // Any later size change is refused here until ResetForNewCaptureSize clears configured.
    if (frame.width != s.width || frame.height != s.height) {
        Log(LogLevel::Warn, "NVENC: frame size changed; dynamic resolution not handled yet");
        return false;
    }
    // A pending rate is applied before this picture is submitted, so this picture is already
    // encoded at the new rate.
    if (const int32_t kbps = TakePendingBitrate(); kbps > 0) {
        ApplyBitrate(static_cast<uint32_t>(kbps));
    }

    // The texture is registered and mapped for this frame only and released at the end of the
    // call, so the encoder holds no reference to a frame between calls.
    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    reg.width = frame.width;
    reg.height = frame.height;
    reg.pitch = 0;
    reg.resourceToRegister = frame.texture.get();
    reg.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    NVENCSTATUS status = s.api.nvEncRegisterResource(s.encoder, &reg);
    if (status != NV_ENC_SUCCESS) {
        LogError("RegisterResource ", status);
        return false;
    }

    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = reg.registeredResource;
    status = s.api.nvEncMapInputResource(s.encoder, &map);
    if (status != NV_ENC_SUCCESS) {
        LogError("MapInputResource ", status);
        // A failed map still releases the registration made just above.
        s.api.nvEncUnregisterResource(s.encoder, reg.registeredResource);
        return false;
    }

    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = s.width;
    pic.inputHeight = s.height;
    pic.inputPitch = 0;
    pic.inputBuffer = map.mappedResource;
    pic.bufferFmt = map.mappedBufferFmt;
    pic.outputBitstream = s.bitstreamBuffer;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    pic.inputTimeStamp = static_cast<uint64_t>(frame.timestamp);
    // A keyframe request forces an IDR picture that carries the parameter sets; the request is
    // consumed even when the encode fails.
    pic.encodePicFlags =
        TakeKeyframeRequest() ? (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
    status = s.api.nvEncEncodePicture(s.encoder, &pic);

    if (status == NV_ENC_SUCCESS) {
        // Without a packet callback the bitstream is never locked and this picture's output is
        // dropped.
        if (onPacket_) {
            NV_ENC_LOCK_BITSTREAM lock{};
            lock.version = NV_ENC_LOCK_BITSTREAM_VER;
            lock.outputBitstream = s.bitstreamBuffer;
            lock.doNotWait = 0;
            // With doNotWait at 0 the lock blocks until the picture's bytes are ready.
            if (s.api.nvEncLockBitstream(s.encoder, &lock) == NV_ENC_SUCCESS) {
                EmitPacket(static_cast<const uint8_t*>(lock.bitstreamBufferPtr),
                           lock.bitstreamSizeInBytes, frame.timestamp,
                           lock.pictureType == NV_ENC_PIC_TYPE_IDR ||
                               lock.pictureType == NV_ENC_PIC_TYPE_I);
                // The buffer is unlocked before the next picture writes into the same buffer.
                s.api.nvEncUnlockBitstream(s.encoder, s.bitstreamBuffer);
            }
        }
    } else if (status != NV_ENC_ERR_NEED_MORE_INPUT) {
        LogError("EncodePicture ", status);
    }
    // Unmapping and unregistering run whatever EncodePicture returned, in the reverse order of the
    // mapping and registration above.
    s.api.nvEncUnmapInputResource(s.encoder, map.mappedResource);
    s.api.nvEncUnregisterResource(s.encoder, reg.registeredResource);
    return true;
}

void NvencEncoder::DestroyEncoder() {
    Session& s = *session_;
    if (s.encoder == nullptr) {
        return;
    }
    // The bitstream buffer belongs to the encoder, so it is destroyed first, while the encoder
    // handle is still valid.
    if (s.bitstreamBuffer != nullptr) {
        s.api.nvEncDestroyBitstreamBuffer(s.encoder, s.bitstreamBuffer);
        s.bitstreamBuffer = nullptr;
    }
    s.api.nvEncDestroyEncoder(s.encoder);
    s.encoder = nullptr;
}

void NvencEncoder::ResetForNewCaptureSize() {
    Session& s = *session_;
    // Does nothing when no encoder is configured or no session is open, so that the next frame's
    // Configure still runs at that frame's size.
    if (!s.configured || s.encoder == nullptr) {
        return;
    }
    DestroyEncoder();
    s.configured = false;
    OpenSession();  // a failed re-open shows as false from the next Encode
    Log(LogLevel::Info, "NVENC: encoder reset for new capture size");
    // Marks a keyframe as wanted, so the first frame of the new session is requested as an IDR
    // picture.
    forceKeyframe_.store(true);
}

}  // namespace sk
