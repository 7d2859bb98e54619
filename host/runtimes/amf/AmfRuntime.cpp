// Stand-in for AMD's AMF runtime on machines without one: the factory, context, H.264 encoder
// component, surfaces and buffers the host uses, on in-memory BGRA textures with the software
// encoder.

#include <atomic>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "capture/Texture.h"
#include "common/RuntimeFaults.h"
#include "common/SoftwareVideoEncoder.h"
#include "encode/AmfApi.h"

// Keeps the entry point's C name unmangled and visible outside the shared object even when the
// build hides symbols by default.
#define SK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using sk::runtime::InjectedFault;
using sk::runtime::Note;

// Keeps only the low byte of each wide character, so keys match as expected only for names whose
// characters fit in a char; the text must be non-null and zero-terminated.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text != 0; ++text) {
        out.push_back(static_cast<char>(*text));
    }
    return out;
}

// Reference counting and the property bag every AMF object has.
template <typename Base>
class Object : public Base {
  public:
    long Acquire() override { return ++references_; }
    // Deletes the object when the count reaches zero, so the caller must not touch it after its
    // last Release.
    long Release() override {
        const long left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // Plain objects expose no further interface; the out pointer is cleared so a caller that
    // ignores the result still sees null.
    AMF_RESULT QueryInterface(AMF_INTERFACE_ID, void** out) override {
        if (out != nullptr) {
            *out = nullptr;
        }
        return AMF_NO_INTERFACE;
    }
    // Overwrites any earlier value of the same name. The note records a bool as 0 or 1, a rate as
    // its numerator only, and any other type through its int64 field.
    AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) override {
        if (name == nullptr) {
            return AMF_INVALID_POINTER;
        }
        const std::string key = Narrow(name);
        properties_[key] = value;
        Note((NotePrefix() + key).c_str(), value.type == AMF_VARIANT_BOOL   ? value.boolValue
                                           : value.type == AMF_VARIANT_RATE ? value.rateValue.num
                                                                            : value.int64Value);
        return AMF_OK;
    }
    // Copies the stored variant out; a name never set yields AMF_NOT_FOUND_RESULT.
    AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const override {
        if (name == nullptr || value == nullptr) {
            return AMF_INVALID_POINTER;
        }
        auto it = properties_.find(Narrow(name));
        if (it == properties_.end()) {
            return AMF_NOT_FOUND_RESULT;
        }
        *value = it->second;
        return AMF_OK;
    }

    // Falls back when the key is missing or holds another type; for example, a TargetBitrate
    // stored as a bool gives the fallback.
    int64_t Int64Property(const std::string& key, int64_t fallback) const {
        auto it = properties_.find(key);
        return it != properties_.end() && it->second.type == AMF_VARIANT_INT64
                   ? it->second.int64Value
                   : fallback;
    }
    // False unless the key is present, bool-typed and true.
    bool BoolProperty(const std::string& key) const {
        auto it = properties_.find(key);
        return it != properties_.end() && it->second.type == AMF_VARIANT_BOOL &&
               it->second.boolValue;
    }

  protected:
    // Protected so that only Release destroys these objects.
    virtual ~Object() = default;
    // Lets a subclass tell its notes apart, e.g. "surface.ForcePictureType" for a property set on
    // a surface.
    virtual std::string NotePrefix() const { return ""; }
    static constexpr AMF_RESULT AMF_NOT_FOUND_RESULT = AMF_INVALID_ARG;
    std::map<std::string, AMFVariantStruct> properties_;

  private:
    // Starts at 1: whoever receives a new object holds its first reference.
    std::atomic<long> references_{1};
};

// Wraps the host's texture without copying pixels; the encoder reads them straight from it in
// SubmitInput.
class Surface : public Object<AMFSurface> {
  public:
    explicit Surface(const sk::Texture* texture) : texture_(texture) {}
    void SetPts(int64_t pts) override { pts_ = pts; }
    int64_t GetPts() const override { return pts_; }
    const sk::Texture* texture() const { return texture_; }

  private:
    std::string NotePrefix() const override { return "surface."; }
    const sk::Texture* texture_;  // borrowed: valid while the host's Encode call runs
    int64_t pts_ = 0;
};

// Owns one encoded packet; its picture type is fixed at construction as the OutputDataType
// property.
class Buffer : public Object<AMFBuffer> {
  public:
    Buffer(std::vector<uint8_t> bytes, int64_t pts, bool keyframe) : bytes_(std::move(bytes)) {
        pts_ = pts;
        properties_["OutputDataType"] =
            AMFVariantInt64(keyframe ? AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR
                                     : AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P);
    }
    // Answers for the buffer and data ids with an extra reference, which the caller must release
    // on top of the one it already holds.
    AMF_RESULT QueryInterface(AMF_INTERFACE_ID iid, void** out) override {
        if (out == nullptr) {
            return AMF_INVALID_POINTER;
        }
        if (iid != AMF_IID_BUFFER && iid != AMF_IID_DATA) {
            *out = nullptr;
            return AMF_NO_INTERFACE;
        }
        Acquire();
        *out = static_cast<AMFBuffer*>(this);
        return AMF_OK;
    }
    AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const override {
        // The injected fault is checked before the lookup, so a test can fail the read of
        // OutputDataType.
        if (const int fault = InjectedFault("Buffer.GetProperty")) {
            return fault;
        }
        return Object<AMFBuffer>::GetProperty(name, value);
    }
    void SetPts(int64_t pts) override { pts_ = pts; }
    int64_t GetPts() const override { return pts_; }
    size_t GetSize() override { return bytes_.size(); }
    // Points into bytes_, so it stays valid only while this buffer is alive.
    void* GetNative() override { return bytes_.data(); }

  private:
    std::vector<uint8_t> bytes_;
    int64_t pts_ = 0;
};

// Keeps the device pointer only as a flag that InitDX11 succeeded; surfaces are created without
// using it.
class Context : public Object<AMFContext> {
  public:
    // After this, CreateSurfaceFromDX11Native reports AMF_NOT_INITIALIZED until InitDX11 is called
    // again.
    AMF_RESULT Terminate() override {
        device_ = nullptr;
        return AMF_OK;
    }
    AMF_RESULT InitDX11(void* device, AMF_DX_VERSION) override {
        if (device == nullptr) {
            return AMF_INVALID_ARG;
        }
        if (const int fault = InjectedFault("InitDX11")) {
            return fault;
        }
        device_ = device;
        return AMF_OK;
    }
    // The native texture pointer is taken as an sk::Texture; the new surface's single reference
    // goes to the caller.
    AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface, void*) override {
        if (texture == nullptr || surface == nullptr) {
            return AMF_INVALID_POINTER;
        }
        if (device_ == nullptr) {
            return AMF_NOT_INITIALIZED;
        }
        if (const int fault = InjectedFault("CreateSurfaceFromDX11Native")) {
            return fault;
        }
        *surface = new Surface(static_cast<const sk::Texture*>(texture));
        return AMF_OK;
    }

  private:
    void* device_ = nullptr;
};

// Properties set before Init choose the encoder settings; each SubmitInput encodes at once and
// queues any packet, and QueryOutput hands the packets out in order.
class Encoder : public Object<AMFComponent> {
  public:
    AMF_RESULT Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) override {
        if (format != AMF_SURFACE_BGRA || width <= 0 || height <= 0) {
            return AMF_INVALID_FORMAT;
        }
        if (const int fault = InjectedFault("Component.Init")) {
            return fault;
        }
        sk::runtime::EncoderSettings settings;
        settings.codec = sk::runtime::VideoCodec::H264;
        settings.width = static_cast<uint32_t>(width);
        settings.height = static_cast<uint32_t>(height);
        // Integer division: 60000/1001 gives 59. A missing, non-rate or zero-denominator FrameRate
        // leaves the settings' default.
        auto rate = properties_.find("FrameRate");
        if (rate != properties_.end() && rate->second.type == AMF_VARIANT_RATE &&
            rate->second.rateValue.den != 0) {
            settings.fps = rate->second.rateValue.num / rate->second.rateValue.den;
        }
        // Unset TargetBitrate means 20,000,000; unset PeakBitrate then equals the target.
        targetBitrate_ = Int64Property("TargetBitrate", 20'000'000);
        peakBitrate_ = Int64Property("PeakBitrate", targetBitrate_);
        settings.bitrate = static_cast<uint32_t>(targetBitrate_);
        settings.maxBitrate = static_cast<uint32_t>(peakBitrate_);
        // An absent method counts as 1, which is then compared with the CBR constant.
        settings.constantBitrate =
            Int64Property("RateControlMethod", 1) == AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR;
        std::string error;
        // The error text is dropped; a null encoder makes Init return AMF_NOT_SUPPORTED.
        software_ = sk::runtime::SoftwareVideoEncoder::Create(settings, &error);
        width_ = settings.width;
        height_ = settings.height;
        return software_ ? AMF_OK : AMF_NOT_SUPPORTED;
    }
    // Later submits return AMF_NOT_INITIALIZED; packets still queued lose their reference here.
    AMF_RESULT Terminate() override {
        software_.reset();
        ReleaseOutputs();
        return AMF_OK;
    }
    AMF_RESULT SubmitInput(AMFData* data) override {
        if (data == nullptr) {
            return AMF_INVALID_POINTER;
        }
        if (!software_) {
            return AMF_NOT_INITIALIZED;
        }
        if (const int fault = InjectedFault("SubmitInput")) {
            return fault;
        }
        // Assumes the data is a Surface made by Context, with no interface check.
        auto* surface = static_cast<Surface*>(static_cast<AMFSurface*>(data));
        const sk::Texture* texture = surface->texture();
        // A larger texture is accepted and only its top-left width_ by height_ is read: a
        // 1920x1088 texture after Init at 1920x1080 passes, a 1280x720 one does not.
        if (texture->width() < width_ || texture->height() < height_) {
            return AMF_INVALID_ARG;
        }
        // Runs before encoding, so bitrate properties changed between submits take effect from
        // this picture on.
        ApplyBitrateChanges();
        // Set on the surface, not the encoder; an absent ForcePictureType reads as -1 and never
        // forces an IDR.
        const bool forceIdr =
            surface->Int64Property("ForcePictureType", -1) == AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
        sk::runtime::Picture picture;
        // BGRA is a single plane, so only plane 0 is filled.
        picture.planes[0] = texture->data();
        picture.pitches[0] = texture->rowPitch();
        const auto result = software_->Encode(picture, surface->GetPts(), forceIdr);
        if (result == sk::runtime::SoftwareVideoEncoder::Result::Failed) {
            return AMF_FAIL;
        }
        // NeedMoreInput still returns AMF_OK, with nothing queued for QueryOutput.
        if (result == sk::runtime::SoftwareVideoEncoder::Result::Packet) {
            outputs_.push_back(
                new Buffer(software_->packet(), software_->timestamp(), software_->keyframe()));
        }
        return AMF_OK;
    }
    // Hands the queued reference to the caller, who must release it; an empty queue answers
    // AMF_REPEAT.
    AMF_RESULT QueryOutput(AMFData** data) override {
        if (data == nullptr) {
            return AMF_INVALID_POINTER;
        }
        *data = nullptr;
        // Counts calls, so a test can see how often the host polled.
        Note("QueryOutput", 1);
        if (const int fault = InjectedFault("QueryOutput")) {
            return fault;
        }
        if (outputs_.empty()) {
            return AMF_REPEAT;
        }
        *data = outputs_.front();
        outputs_.pop_front();
        return AMF_OK;
    }

  protected:
    ~Encoder() override { ReleaseOutputs(); }

  private:
    // Outputs never collected by the caller still hold their reference.
    void ReleaseOutputs() {
        for (Buffer* buffer : outputs_) {
            buffer->Release();
        }
        outputs_.clear();
    }

    // An absent property keeps the last applied value, and the encoder is only told when target or
    // peak actually changed.
    void ApplyBitrateChanges() {
        const int64_t target = Int64Property("TargetBitrate", targetBitrate_);
        const int64_t peak = Int64Property("PeakBitrate", peakBitrate_);
        if (target != targetBitrate_ || peak != peakBitrate_) {
            targetBitrate_ = target;
            peakBitrate_ = peak;
            software_->SetBitrate(static_cast<uint32_t>(target), static_cast<uint32_t>(peak));
        }
    }

    std::unique_ptr<sk::runtime::SoftwareVideoEncoder> software_;
    std::deque<Buffer*> outputs_;  // each holds one reference until handed out
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    int64_t targetBitrate_ = 0;
    int64_t peakBitrate_ = 0;
};

// Not reference-counted: AMFInit hands out one static instance.
class Factory : public AMFFactory {
  public:
    AMF_RESULT CreateContext(AMFContext** context) override {
        if (context == nullptr) {
            return AMF_INVALID_POINTER;
        }
        // The out pointer is cleared only on this path; an earlier null argument leaves it
        // untouched.
        if (const int fault = InjectedFault("CreateContext")) {
            *context = nullptr;
            return fault;
        }
        *context = new Context();
        return AMF_OK;
    }
    AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id,
                               AMFComponent** component) override {
        if (context == nullptr || id == nullptr || component == nullptr) {
            return AMF_INVALID_POINTER;
        }
        *component = nullptr;
        // Only the AVC encoder id exists here; any other id fails before the fault check.
        if (std::wcscmp(id, AMFVideoEncoderVCE_AVC) != 0) {
            return AMF_ENCODER_NOT_PRESENT;
        }
        if (const int fault = InjectedFault("CreateComponent")) {
            return fault;
        }
        *component = new Encoder();
        return AMF_OK;
    }
};

}  // namespace

SK_EXPORT AMF_RESULT AMFInit(uint64_t version, AMFFactory** factory) {
    if (factory == nullptr) {
        return AMF_INVALID_POINTER;
    }
    *factory = nullptr;
    Note("AMFInit.version", static_cast<int64_t>(version));
    // Versions newer than AMF_FULL_VERSION are refused; any older one is accepted.
    if (version > AMF_FULL_VERSION) {
        return AMF_NOT_SUPPORTED;
    }
    if (const int fault = InjectedFault("AMFInit")) {
        return fault;
    }
    // Built once and shared by every successful call; the caller never frees it.
    static Factory theFactory;
    *factory = &theFactory;
    return AMF_OK;
}
