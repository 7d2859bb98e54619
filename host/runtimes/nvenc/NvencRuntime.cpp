// Stand-in for NVIDIA's NVENC runtime on machines without one: the NVENC entry points the host
// calls, implemented on in-memory BGRA textures with the software encoder.

#include <cstring>
#include <memory>
#include <string>

#include "capture/Texture.h"
#include "common/RuntimeFaults.h"
#include "common/SoftwareVideoEncoder.h"
#include "encode/NvencApi.h"

// Implements the NVENC function table on top of SoftwareVideoEncoder, and every opaque handle the
// caller receives is a plain pointer to one of the structs below. A session is an Encoder from
// OpenEncodeSessionEx. InitializeEncoder then creates its software encoder, CreateBitstreamBuffer
// gives it one Bitstream, and RegisterResource plus MapInputResource wrap an sk::Texture in a
// Registration. EncodePicture encodes the mapped texture synchronously and swaps the packet into
// the Bitstream, which LockBitstream then exposes in place. Entry points check pointers and struct
// versions first, then call InjectedFault and return any nonzero result in place of success.
#define SK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using sk::runtime::InjectedFault;
using sk::runtime::Note;

// The major version is shifted left by four and the minor version sits in the low four bits; for
// example, major 12 and minor 2 give 194.
constexpr uint32_t kMaxSupportedApiWord = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

// The session's single output buffer, whose address is the NV_ENC_OUTPUT_PTR the caller sees.
// bytes holds the last packet, received by swapping with the software encoder, and pictureType and
// timestamp describe that packet for LockBitstream.
struct Bitstream {
    std::vector<uint8_t> bytes;
    NV_ENC_PIC_TYPE pictureType = NV_ENC_PIC_TYPE_P;
    uint64_t timestamp = 0;
    bool locked = false;
};

// RegisterResource hands this back as the registered pointer and, once mapped, as the input
// pointer too. It does not own the texture, which must outlive it. width and height are the
// registered size, which is at most the texture's size.
struct Registration {
    const sk::Texture* texture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    // EncodePicture refuses the input unless this is true.
    bool mapped = false;
};

// One encode session. codec, width and height are copied only from a successful InitializeEncoder,
// so ReconfigureEncoder and EncodePicture can refuse any change to them. While software is null,
// the other entry points report the encoder as not initialised.
struct Encoder {
    std::unique_ptr<sk::runtime::SoftwareVideoEncoder> software;
    uint32_t width = 0;
    uint32_t height = 0;
    NvGuid codec{};
    // A session has at most one buffer, so a second CreateBitstreamBuffer replaces the first, and
    // the old pointer then matches nothing.
    std::unique_ptr<Bitstream> bitstream;
};

Encoder* AsEncoder(void* handle) {
    return static_cast<Encoder*>(handle);
}

// Only the three codecs SoftwareVideoEncoder offers pass; any other GUID is refused as an invalid
// parameter.
bool IsKnownCodec(const NvGuid& guid) {
    return guid == NV_ENC_CODEC_H264_GUID || guid == NV_ENC_CODEC_HEVC_GUID ||
           guid == NV_ENC_CODEC_AV1_GUID;
}

// A session opens only for a DirectX device with exactly the expected structure and API versions.
// The device pointer is checked for null but is not stored.
NVENCSTATUS OpenEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
    if (params == nullptr || encoder == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER ||
        params->apiVersion != NVENCAPI_VERSION) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (params->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX || params->device == nullptr) {
        return NV_ENC_ERR_INVALID_DEVICE;
    }
    // The fault check comes after the argument checks, so a bad argument still yields its own
    // status.
    if (const int fault = InjectedFault("nvEncOpenEncodeSessionEx")) {
        return fault;
    }
    *encoder = new Encoder();
    return NV_ENC_SUCCESS;
}

// Fills a fixed configuration whatever the tuning, and only preset P4 is accepted. The result is
// VBR at 5000000 bit/s with no peak (0), a 250-picture GOP and no B pictures.
NVENCSTATUS GetEncodePresetConfigEx(void* handle, NvGuid codec, NvGuid preset,
                                    NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* config) {
    if (handle == nullptr || config == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (config->version != NV_ENC_PRESET_CONFIG_VER ||
        config->presetCfg.version != NV_ENC_CONFIG_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (!IsKnownCodec(codec) || !(preset == NV_ENC_PRESET_P4_GUID)) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    if (const int fault = InjectedFault("nvEncGetEncodePresetConfigEx")) {
        return fault;
    }
    Note("presetTuning", tuning);
    NV_ENC_CONFIG& c = config->presetCfg;
    c.gopLength = 250;
    c.frameIntervalP = 1;
    c.rcParams.version = NV_ENC_RC_PARAMS_VER;
    c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
    c.rcParams.averageBitRate = 5'000'000;
    c.rcParams.maxBitRate = 0;
    // Clearing the codec union means repeatSPSPPS and idrPeriod start at 0 unless the caller sets
    // them afterwards.
    c.encodeCodecConfig = {};
    return NV_ENC_SUCCESS;
}

// Records what the caller asked for, including fields that are not passed on to the software
// encoder, such as the GOP length, IDR period and repeated parameter sets. encodeConfig must be
// non-null. codec is recorded as 2 for AV1, the only other codec that gets past
// InitializeEncoder's checks.
void NoteConfig(const NV_ENC_INITIALIZE_PARAMS& init) {
    const NV_ENC_CONFIG& c = *init.encodeConfig;
    Note("tuningInfo", init.tuningInfo);
    Note("enablePTD", init.enablePTD);
    Note("enableEncodeAsync", init.enableEncodeAsync);
    Note("gopLength", c.gopLength);
    Note("frameIntervalP", c.frameIntervalP);
    Note("rateControlMode", c.rcParams.rateControlMode);
    Note("averageBitRate", c.rcParams.averageBitRate);
    Note("maxBitRate", c.rcParams.maxBitRate);
    Note("vbvBufferSize", c.rcParams.vbvBufferSize);
    if (init.encodeGUID == NV_ENC_CODEC_H264_GUID) {
        Note("codec", 0);
        Note("repeatSPSPPS", c.encodeCodecConfig.h264Config.repeatSPSPPS);
        Note("idrPeriod", c.encodeCodecConfig.h264Config.idrPeriod);
    } else if (init.encodeGUID == NV_ENC_CODEC_HEVC_GUID) {
        Note("codec", 1);
        Note("repeatSPSPPS", c.encodeCodecConfig.hevcConfig.repeatSPSPPS);
        Note("idrPeriod", c.encodeCodecConfig.hevcConfig.idrPeriod);
    } else {
        Note("codec", 2);
    }
}

// Maps the NVENC parameters onto EncoderSettings. Asynchronous mode and B pictures (frameIntervalP
// other than 1) are refused, because each picture is encoded inside its EncodePicture call.
NVENCSTATUS InitializeEncoder(void* handle, NV_ENC_INITIALIZE_PARAMS* init) {
    Encoder* encoder = AsEncoder(handle);
    if (encoder == nullptr || init == nullptr || init->encodeConfig == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (init->version != NV_ENC_INITIALIZE_PARAMS_VER ||
        init->encodeConfig->version != NV_ENC_CONFIG_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (!IsKnownCodec(init->encodeGUID) || init->encodeWidth == 0 || init->encodeHeight == 0 ||
        init->frameRateDen == 0 || init->enableEncodeAsync != 0 ||
        init->encodeConfig->frameIntervalP != 1) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    NoteConfig(*init);
    if (const int fault = InjectedFault("nvEncInitializeEncoder")) {
        return fault;
    }
    const NV_ENC_CONFIG& c = *init->encodeConfig;
    sk::runtime::EncoderSettings settings;
    settings.codec = init->encodeGUID == NV_ENC_CODEC_HEVC_GUID  ? sk::runtime::VideoCodec::HEVC
                     : init->encodeGUID == NV_ENC_CODEC_AV1_GUID ? sk::runtime::VideoCodec::AV1
                                                                 : sk::runtime::VideoCodec::H264;
    settings.width = init->encodeWidth;
    settings.height = init->encodeHeight;
    // The frame rate is an integer division, so 60000/1001 gives 59 and a rate below one picture
    // per second gives 0.
    settings.fps = init->frameRateNum / init->frameRateDen;
    settings.bitrate = c.rcParams.averageBitRate;
    // A peak of 0 means no peak was given, so the target is also used as the peak; for example,
    // 8000000 and 0 give 8000000 for both.
    settings.maxBitrate =
        c.rcParams.maxBitRate != 0 ? c.rcParams.maxBitRate : c.rcParams.averageBitRate;
    settings.constantBitrate = c.rcParams.rateControlMode == NV_ENC_PARAMS_RC_CBR;
    // A value of 0 lets the software encoder choose its default rate buffer.
    settings.bufferSize = c.rcParams.vbvBufferSize;
    settings.input = sk::runtime::PixelLayout::Bgra;
    std::string error;
    // A session whose set-up failed part-way may be initialised again.
    encoder->bitstream.reset();
    encoder->software = sk::runtime::SoftwareVideoEncoder::Create(settings, &error);
    // The reason written to error is discarded, and the caller only sees UNSUPPORTED_PARAM. The
    // assignment above has already cleared software, so the session counts as not initialised.
    if (!encoder->software) {
        return NV_ENC_ERR_UNSUPPORTED_PARAM;
    }
    // These are stored only after Create succeeds, so a failed attempt leaves them at their
    // earlier values.
    encoder->width = init->encodeWidth;
    encoder->height = init->encodeHeight;
    encoder->codec = init->encodeGUID;
    return NV_ENC_SUCCESS;
}

// Only what a running stream can change in place: the rate. Anything that needs a new stream
// (another size or codec, a reset) is refused, as the hardware refuses it without resetEncoder.
NVENCSTATUS ReconfigureEncoder(void* handle, NV_ENC_RECONFIGURE_PARAMS* params) {
    Encoder* encoder = AsEncoder(handle);
    if (encoder == nullptr || params == nullptr ||
        params->reInitEncodeParams.encodeConfig == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    const NV_ENC_INITIALIZE_PARAMS& init = params->reInitEncodeParams;
    if (params->version != NV_ENC_RECONFIGURE_PARAMS_VER ||
        init.version != NV_ENC_INITIALIZE_PARAMS_VER ||
        init.encodeConfig->version != NV_ENC_CONFIG_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    // Reconfiguring needs a software encoder from a successful InitializeEncoder.
    if (!encoder->software) {
        return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    }
    if (init.encodeWidth != encoder->width || init.encodeHeight != encoder->height ||
        !(init.encodeGUID == encoder->codec) || params->resetEncoder != 0) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    if (const int fault = InjectedFault("nvEncReconfigureEncoder")) {
        return fault;
    }
    const NV_ENC_RC_PARAMS& rc = init.encodeConfig->rcParams;
    Note("reconfigured", 1);
    Note("averageBitRate", rc.averageBitRate);
    Note("maxBitRate", rc.maxBitRate);
    Note("vbvBufferSize", rc.vbvBufferSize);
    Note("forceIDR", params->forceIDR);
    // This uses the same peak fallback as InitializeEncoder, and a vbvBufferSize of 0 puts the
    // software encoder back on its default buffer.
    encoder->software->SetBitrate(rc.averageBitRate,
                                  rc.maxBitRate != 0 ? rc.maxBitRate : rc.averageBitRate,
                                  rc.vbvBufferSize);
    return NV_ENC_SUCCESS;
}

// The returned pointer is the Bitstream itself. EncodePicture, LockBitstream, UnlockBitstream and
// DestroyBitstreamBuffer all compare it against the session's own buffer.
NVENCSTATUS CreateBitstreamBuffer(void* handle, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
    Encoder* encoder = AsEncoder(handle);
    if (encoder == nullptr || params == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (params->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (!encoder->software) {
        return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    }
    if (const int fault = InjectedFault("nvEncCreateBitstreamBuffer")) {
        return fault;
    }
    encoder->bitstream = std::make_unique<Bitstream>();
    params->bitstreamBuffer = encoder->bitstream.get();
    return NV_ENC_SUCCESS;
}

// Only the session's current buffer can be destroyed. After that, EncodePicture reports the
// encoder as not initialised until a new buffer is created.
NVENCSTATUS DestroyBitstreamBuffer(void* handle, NV_ENC_OUTPUT_PTR buffer) {
    Encoder* encoder = AsEncoder(handle);
    if (encoder == nullptr || buffer == nullptr || buffer != encoder->bitstream.get()) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    encoder->bitstream.reset();
    return NV_ENC_SUCCESS;
}

// The resource is taken to be an sk::Texture, and only ARGB input images no larger than the
// texture are accepted. The session handle is only checked for null, and the Registration is not
// tied to it.
NVENCSTATUS RegisterResource(void* handle, NV_ENC_REGISTER_RESOURCE* params) {
    if (handle == nullptr || params == nullptr || params->resourceToRegister == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (params->version != NV_ENC_REGISTER_RESOURCE_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    const auto* texture = static_cast<const sk::Texture*>(params->resourceToRegister);
    if (params->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX ||
        params->bufferFormat != NV_ENC_BUFFER_FORMAT_ARGB ||
        params->bufferUsage != NV_ENC_INPUT_IMAGE || params->width > texture->width() ||
        params->height > texture->height()) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    if (const int fault = InjectedFault("nvEncRegisterResource")) {
        return fault;
    }
    Note("registered", 1);
    // The caller holds this until UnregisterResource deletes it.
    params->registeredResource = new Registration{texture, params->width, params->height, false};
    return NV_ENC_SUCCESS;
}

NVENCSTATUS UnregisterResource(void* handle, NV_ENC_REGISTERED_PTR resource) {
    if (handle == nullptr || resource == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    Note("unregistered", 1);
    delete static_cast<Registration*>(resource);
    return NV_ENC_SUCCESS;
}

// Mapping only marks the Registration and hands it back, so mappedResource is the same address as
// registeredResource.
NVENCSTATUS MapInputResource(void* handle, NV_ENC_MAP_INPUT_RESOURCE* params) {
    if (handle == nullptr || params == nullptr || params->registeredResource == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (params->version != NV_ENC_MAP_INPUT_RESOURCE_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (const int fault = InjectedFault("nvEncMapInputResource")) {
        return fault;
    }
    auto* registration = static_cast<Registration*>(params->registeredResource);
    registration->mapped = true;
    Note("mapped", 1);
    params->mappedResource = registration;
    params->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
    return NV_ENC_SUCCESS;
}

// Clearing the flag makes EncodePicture refuse this input until it is mapped again.
NVENCSTATUS UnmapInputResource(void* handle, NV_ENC_INPUT_PTR mapped) {
    if (handle == nullptr || mapped == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    static_cast<Registration*>(mapped)->mapped = false;
    Note("unmapped", 1);
    return NV_ENC_SUCCESS;
}

// Encodes synchronously from the texture's own pixels and row pitch, with no copy.
NVENCSTATUS EncodePicture(void* handle, NV_ENC_PIC_PARAMS* pic) {
    Encoder* encoder = AsEncoder(handle);
    if (encoder == nullptr || pic == nullptr || pic->inputBuffer == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (pic->version != NV_ENC_PIC_PARAMS_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (!encoder->software || !encoder->bitstream) {
        return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    }
    auto* input = static_cast<Registration*>(pic->inputBuffer);
    // The output must be the session's buffer, and the input must be mapped, given at exactly the
    // initialised size and registered at least that large. For example, a 1920x1080 session
    // accepts a 1920x1088 registration, but only with inputWidth 1920 and inputHeight 1080.
    if (pic->outputBitstream != encoder->bitstream.get() || !input->mapped ||
        pic->inputWidth != encoder->width || pic->inputHeight != encoder->height ||
        input->width < encoder->width || input->height < encoder->height ||
        pic->pictureStruct != NV_ENC_PIC_STRUCT_FRAME ||
        pic->bufferFmt != NV_ENC_BUFFER_FORMAT_ARGB) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    Note("encodePicFlags", pic->encodePicFlags);
    if (const int fault = InjectedFault("nvEncEncodePicture")) {
        return fault;
    }
    sk::runtime::Picture picture;
    picture.planes[0] = input->texture->data();
    picture.pitches[0] = input->texture->rowPitch();
    const bool forceIdr = (pic->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
    const auto result =
        encoder->software->Encode(picture, static_cast<int64_t>(pic->inputTimeStamp), forceIdr);
    // The buffer keeps its previous packet when no packet comes out.
    if (result == sk::runtime::SoftwareVideoEncoder::Result::NeedMoreInput) {
        return NV_ENC_ERR_NEED_MORE_INPUT;
    }
    if (result == sk::runtime::SoftwareVideoEncoder::Result::Failed) {
        return NV_ENC_ERR_GENERIC;
    }
    // The swap gives out.bytes the new packet and returns the old storage to the software encoder
    // for reuse. A pointer from an earlier LockBitstream must therefore not be used after this
    // call.
    Bitstream& out = *encoder->bitstream;
    encoder->software->SwapPacket(out.bytes);
    // Only IDR and P types are reported, which fits a stream with no B pictures.
    out.pictureType = encoder->software->keyframe() ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    out.timestamp = pic->inputTimeStamp;
    return NV_ENC_SUCCESS;
}

// Exposes the last packet in place rather than copying it, and the size is 0 before any successful
// encode. The pointer stays valid until the next EncodePicture or until the buffer is destroyed.
NVENCSTATUS LockBitstream(void* handle, NV_ENC_LOCK_BITSTREAM* lock) {
    Encoder* encoder = AsEncoder(handle);
    if (encoder == nullptr || lock == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (lock->version != NV_ENC_LOCK_BITSTREAM_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (lock->outputBitstream == nullptr || lock->outputBitstream != encoder->bitstream.get()) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    // This is recorded before the fault check, so a lock that fails is noted as well.
    Note("locked", 1);
    if (const int fault = InjectedFault("nvEncLockBitstream")) {
        return fault;
    }
    Bitstream& out = *encoder->bitstream;
    out.locked = true;
    lock->bitstreamBufferPtr = out.bytes.data();
    lock->bitstreamSizeInBytes = static_cast<uint32_t>(out.bytes.size());
    lock->pictureType = out.pictureType;
    lock->outputTimeStamp = out.timestamp;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS UnlockBitstream(void* handle, NV_ENC_OUTPUT_PTR buffer) {
    Encoder* encoder = AsEncoder(handle);
    if (encoder == nullptr || buffer == nullptr || buffer != encoder->bitstream.get()) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    encoder->bitstream->locked = false;
    return NV_ENC_SUCCESS;
}

// Deletes the session together with its software encoder and bitstream buffer. Registrations are
// separate allocations and are not freed here.
NVENCSTATUS DestroyEncoder(void* handle) {
    if (handle == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    Note("destroyed", 1);
    delete AsEncoder(handle);
    return NV_ENC_SUCCESS;
}

}  // namespace

// Without an injected value, the header's version word is reported. Otherwise the injected value
// itself is returned as the version.
SK_EXPORT NVENCSTATUS NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
    if (version == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    // A test build can pretend to be an older driver.
    const int olderDriver = InjectedFault("NvEncodeAPIGetMaxSupportedVersion");
    *version = olderDriver != 0 ? static_cast<uint32_t>(olderDriver) : kMaxSupportedApiWord;
    return NV_ENC_SUCCESS;
}

// Fills the function table with the functions above. Entries not assigned here keep whatever the
// caller put in them.
SK_EXPORT NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    if (list == nullptr) {
        return NV_ENC_ERR_INVALID_PTR;
    }
    if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (const int fault = InjectedFault("NvEncodeAPICreateInstance")) {
        return fault;
    }
    list->nvEncOpenEncodeSessionEx = OpenEncodeSessionEx;
    list->nvEncGetEncodePresetConfigEx = GetEncodePresetConfigEx;
    list->nvEncInitializeEncoder = InitializeEncoder;
    list->nvEncCreateBitstreamBuffer = CreateBitstreamBuffer;
    list->nvEncDestroyBitstreamBuffer = DestroyBitstreamBuffer;
    list->nvEncRegisterResource = RegisterResource;
    list->nvEncUnregisterResource = UnregisterResource;
    list->nvEncMapInputResource = MapInputResource;
    list->nvEncUnmapInputResource = UnmapInputResource;
    list->nvEncEncodePicture = EncodePicture;
    list->nvEncLockBitstream = LockBitstream;
    list->nvEncUnlockBitstream = UnlockBitstream;
    list->nvEncDestroyEncoder = DestroyEncoder;
    list->nvEncReconfigureEncoder = ReconfigureEncoder;
    return NV_ENC_SUCCESS;
}
