/*
 * Drives AMD's AMF H.264 encoder. Init loads the runtime, obtains the factory through AMFInit, and
 * creates a context bound to the capture device plus an AVC encoder component. The first Encode
 * calls Configure with that frame's size to set the encoder's properties and initialise it. Each
 * Encode then wraps the frame's texture as a surface, submits it, polls for one output and passes
 * it to the packet callback through a copy. Session holds the library and every AMF object; the
 * destructor terminates the encoder, then the context, before they are released and the library is
 * unloaded.
 */
#include "encode/AmfEncoder.h"

#include <string>
#include <thread>
#include <vector>

#include "encode/AmfApi.h"
#include "encode/EncoderRuntime.h"
#include "log/Log.h"

namespace sk {
namespace {

// Polls for one frame's output at most this often, yielding the thread in between.
constexpr int kMaxOutputPolls = 1000;

struct ReleaseAmf {
    // Release drops this program's reference to an object the runtime handed out.
    void operator()(AMFInterface* object) const { object->Release(); }
};
template <typename T>
using AmfPtr = std::unique_ptr<T, ReleaseAmf>;

void LogError(const std::string& step, AMF_RESULT result) {
    // Each step text ends in a space, giving lines such as "AMF: InitDX11 failed NO_DEVICE".
    Log(LogLevel::Error, "AMF: " + step + AmfResultName(result));
}

}  // namespace

const char* AmfResultName(int result) {
    switch (result) {
        case AMF_OK:
            return "OK";
        case AMF_FAIL:
            return "FAIL";
        case AMF_REPEAT:
            return "REPEAT";
        case AMF_NEED_MORE_INPUT:
            return "NEED_MORE_INPUT";
        case AMF_EOF:
            return "EOF";
        case AMF_NOT_INITIALIZED:
            return "NOT_INITIALIZED";
        case AMF_ALREADY_INITIALIZED:
            return "ALREADY_INITIALIZED";
        case AMF_ENCODER_NOT_PRESENT:
            return "ENCODER_NOT_PRESENT";
        case AMF_NO_DEVICE:
            return "NO_DEVICE";
        case AMF_NOT_SUPPORTED:
            return "NOT_SUPPORTED";
        default:
            // Codes without a case here, AMF_INPUT_FULL among them, all read "ERR".
            return "ERR";
    }
}

struct AmfEncoder::Session {
    // Destroyed bottom-up: the encoder and context are terminated in ~AmfEncoder, then released
    // here before the library goes.
    DynamicLibrary library;
    AMFFactory* factory = nullptr;  // owned by the runtime
    AmfPtr<AMFContext> context;
    AmfPtr<AMFComponent> encoder;
    // Set only once the component's Init succeeds; until then every Encode tries Configure again.
    bool configured = false;
    uint32_t width = 0;
    uint32_t height = 0;
    // Reused from frame to frame, so its capacity is kept between packets.
    std::vector<uint8_t> output;  // each packet is copied here before the sink sees it

    ~Session() {
        encoder.reset();
        context.reset();
    }
};

AmfEncoder::AmfEncoder() : session_(std::make_unique<Session>()) {}

// Terminate comes before release for each object, encoder before context; session_ is destroyed
// after this body, unloading the library last.
AmfEncoder::~AmfEncoder() {
    Session& s = *session_;
    if (s.encoder) {
        s.encoder->Terminate();
        s.encoder.reset();
    }
    if (s.context) {
        s.context->Terminate();
        s.context.reset();
    }
    s.factory = nullptr;
}

bool AmfEncoder::Init(GpuDevice* device, const EncoderConfig& config) {
    // Kept even when a step below fails, and the objects already created stay in Session for the
    // destructor.
    config_ = config;
    if (device == nullptr) {
        return false;
    }
    Session& s = *session_;
    if (!LoadEncoderRuntime(EncoderRuntime::Amf, s.library)) {
        Log(LogLevel::Error, "AMF: amfrt64.dll not found (AMD driver missing?)");
        return false;
    }
    auto init = s.library.Resolve<AMFInit_Fn>("AMFInit");
    if (init == nullptr) {
        Log(LogLevel::Error, "AMF: AMFInit not exported by amfrt64.dll");
        return false;
    }
    AMF_RESULT result = init(AMF_FULL_VERSION, &s.factory);
    if (result != AMF_OK || s.factory == nullptr) {
        LogError("AMFInit failed ", result);
        return false;
    }
    AMFContext* context = nullptr;
    result = s.factory->CreateContext(&context);
    // Taken into ownership before the result is checked, so a context returned along with a
    // failure code is still released.
    s.context.reset(context);
    if (result != AMF_OK || context == nullptr) {
        LogError("CreateContext failed ", result);
        return false;
    }
    result = s.context->InitDX11(device, AMF_DX11_1);
    if (result != AMF_OK) {
        LogError("InitDX11 failed ", result);
        return false;
    }
    AMFComponent* encoder = nullptr;
    result = s.factory->CreateComponent(s.context.get(), AMFVideoEncoderVCE_AVC, &encoder);
    s.encoder.reset(encoder);
    if (result != AMF_OK || encoder == nullptr) {
        LogError("CreateComponent(AVC) failed ", result);
        return false;
    }
    return true;
}

bool AmfEncoder::Configure(uint32_t width, uint32_t height) {
    Session& s = *session_;
    s.width = width;
    s.height = height;
    // Widened before multiplying: 8000 kbps becomes 8,000,000 bits per second, and a large uint32
    // value cannot overflow 32 bits. Target and peak get the same value.
    const int64_t bitrate = int64_t{config_.bitrateKbps} * 1000;
    AMFComponent& e = *s.encoder;
    e.SetProperty(L"Usage", AMFVariantInt64(AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY));
    e.SetProperty(L"TargetBitrate", AMFVariantInt64(bitrate));
    e.SetProperty(L"PeakBitrate", AMFVariantInt64(bitrate));
    // A nonzero rateControl selects peak-constrained VBR; zero selects CBR.
    e.SetProperty(L"RateControlMethod",
                  AMFVariantInt64(config_.rateControl != 0
                                      ? AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR
                                      : AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR));
    e.SetProperty(L"FrameRate", AMFVariantRate(config_.fps, 1));
    e.SetProperty(L"IDRPeriod", AMFVariantInt64(0));
    e.SetProperty(L"BPicturesPattern", AMFVariantInt64(0));
    e.SetProperty(L"LowLatencyInternal", AMFVariantBool(true));
    e.SetProperty(L"QualityPreset", AMFVariantInt64(AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED));
    // Width and height are stored above even when this Init fails.
    const AMF_RESULT result =
        e.Init(AMF_SURFACE_BGRA, static_cast<int32_t>(width), static_cast<int32_t>(height));
    if (result != AMF_OK) {
        LogError("encoder Init failed ", result);
        return false;
    }
    s.configured = true;
    Log(LogLevel::Info,
        "AMF: encoder configured " + std::to_string(width) + "x" + std::to_string(height));
    return true;
}

bool AmfEncoder::Encode(const CapturedFrame& frame) {
    Session& s = *session_;
    if (!s.encoder || frame.texture == nullptr) {
        return false;
    }
    // The encoder is sized from the first frame that arrives.
    if (!s.configured && !Configure(frame.width, frame.height)) {
        return false;
    }
    // Once configured, every frame of another size is refused.
    if (frame.width != s.width || frame.height != s.height) {
        Log(LogLevel::Warn, "AMF: frame size changed; dynamic resolution not handled yet");
        return false;
    }
    const int32_t newBitrateKbps = TakePendingBitrate();
    // Zero means no change is pending; the new rate reaches only the target and peak properties.
    if (newBitrateKbps != 0) {
        config_.bitrateKbps = static_cast<uint32_t>(newBitrateKbps);
        const int64_t bitrate = int64_t{newBitrateKbps} * 1000;
        s.encoder->SetProperty(L"TargetBitrate", AMFVariantInt64(bitrate));
        s.encoder->SetProperty(L"PeakBitrate", AMFVariantInt64(bitrate));
    }

    AMFSurface* rawSurface = nullptr;
    AMF_RESULT result =
        s.context->CreateSurfaceFromDX11Native(frame.texture.get(), &rawSurface, nullptr);
    AmfPtr<AMFSurface> surface(rawSurface);
    if (result != AMF_OK || !surface) {
        LogError("CreateSurfaceFromDX11Native ", result);
        return false;
    }
    surface->SetPts(frame.timestamp);
    // A keyframe request applies to this surface only: an IDR picture with SPS and PPS in front.
    if (TakeKeyframeRequest()) {
        surface->SetProperty(L"ForcePictureType",
                             AMFVariantInt64(AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR));
        surface->SetProperty(L"InsertSPS", AMFVariantBool(true));
        surface->SetProperty(L"InsertPPS", AMFVariantBool(true));
    }
    result = s.encoder->SubmitInput(surface.get());
    // This function's reference to the surface is dropped as soon as it has been submitted.
    surface.reset();
    // A full input queue drops this frame without an error: the encoder is still busy with
    // earlier ones, and its output is still collected below.
    if (result != AMF_OK && result != AMF_NEED_MORE_INPUT && result != AMF_INPUT_FULL) {
        LogError("SubmitInput ", result);
        return false;
    }

    AMFData* rawOutput = nullptr;
    // Polls while the encoder answers REPEAT, up to 1000 times; after that the call returns true
    // with no packet. The output taken may belong to an earlier frame.
    for (int poll = 0; poll < kMaxOutputPolls; ++poll) {
        result = s.encoder->QueryOutput(&rawOutput);
        if (result != AMF_REPEAT) {
            break;
        }
        std::this_thread::yield();
    }
    AmfPtr<AMFData> output(rawOutput);
    if (result != AMF_OK || !output) {
        // No output yet is not an error: the frame counts as accepted.
        return true;
    }
    if (!onPacket_) {
        return true;
    }
    AMFBuffer* rawBuffer = nullptr;
    if (output->QueryInterface(AMF_IID_BUFFER, reinterpret_cast<void**>(&rawBuffer)) != AMF_OK ||
        rawBuffer == nullptr) {
        return true;
    }
    AmfPtr<AMFBuffer> buffer(rawBuffer);
    const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
    // Copied so that the pointer the callback receives stays valid until the next Encode reassigns
    // this vector.
    s.output.assign(bytes, bytes + buffer->GetSize());
    AMFVariantStruct type{};
    // A keyframe when OutputDataType is the IDR (0) or I (1) value; a missing or non-integer
    // property counts as not a keyframe.
    const bool keyframe = buffer->GetProperty(L"OutputDataType", &type) == AMF_OK &&
                          type.type == AMF_VARIANT_INT64 &&
                          (type.int64Value == AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR ||
                           type.int64Value == AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_I);
    // Nothing is sent if the callback was cleared.
    EmitPacket(s.output.data(), s.output.size(), frame.timestamp, keyframe);
    return true;
}

}  // namespace sk
