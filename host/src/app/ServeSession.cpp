// Serve mode: owns every long-lived object of a streaming session, wires them together with
// callbacks, runs the 100 ms loop on the main thread until Ctrl+C, and tears down in order.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/AdaptiveStream.h"
#include "app/Admission.h"
#include "app/ApprovalPrompt.h"
#include "app/CaptureTargetSelection.h"
#include "app/EncodeStage.h"
#include "app/IceConfig.h"
#include "app/KeyframeGate.h"
#include "app/Modes.h"
#include "app/Running.h"
#include "app/ServeLoop.h"
#include "app/VideoGroups.h"
#include "app/VideoPath.h"
#include "audio/AudioCapture.h"
#include "audio/OpusAudioEncoder.h"
#include "capture/GpuDevice.h"
#include "capture/PerformanceCounter.h"
#include "capture/Scaler.h"
#include "capture/WgcCapture.h"
#include "capture/WindowEnumeration.h"
#include "encode/NvencEncoder.h"
#include "encode/Vp8Encoder.h"
#include "input/InputHandler.h"
#include "input/ViGEmHub.h"
#include "log/Log.h"
#include "net/PeerConnection.h"
#include "net/SignalingClient.h"

namespace sk {
namespace {

// Serve mode's rates: 15 Mbit/s is the ceiling (and the fixed rate without adaptation); a new
// player starts from an estimate of 3 Mbit/s, which a 4 Mbit/s link carries at once.
constexpr uint32_t kCeilingKbps = 15000;
constexpr uint32_t kStartEstimateKbps = 3000;

// The encoder settings of serve mode: H.264 at the start rate (15 Mbit/s without adaptation),
// constant bitrate, lowest latency. The size is nominal: the encoder takes the size of the
// first frame.
EncoderConfig ServeEncoderConfig(bool adaptive) {
    EncoderConfig config;
    config.codec = static_cast<uint32_t>(EncoderCodec::H264);
    config.width = 1920;
    config.height = 1080;
    config.fps = 60;
    config.bitrateKbps = adaptive ? kStartEstimateKbps : kCeilingKbps;
    config.rateControl = 0;
    config.lowLatency = true;
    return config;
}

constexpr int32_t kOpusBitrateKbps = 128;

// A player's sk::PeerConnection as the session's peer table holds it.
class PeerConnectionLink : public IPeerLink {
  public:
    bool Start(const std::vector<std::string>& relays, PeerEvents events) {
        connection_.SetIceServers(relays);
        PeerConnection::Callbacks callbacks;
        callbacks.onLocalDescription = std::move(events.onLocalDescription);
        callbacks.onLocalCandidate = std::move(events.onLocalCandidate);
        callbacks.onInputMessage = std::move(events.onInputMessage);
        callbacks.onStateChange = std::move(events.onStateChange);
        callbacks.onKeyframeNeeded = std::move(events.onKeyframeNeeded);
        return connection_.Start(callbacks);
    }
    void SetRemoteDescription(const std::string& sdp, const std::string& type) override {
        connection_.SetRemoteDescription(sdp, type);
    }
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid) override {
        connection_.AddRemoteCandidate(candidate, mid);
    }
    void SendVideo(const uint8_t* data, size_t size, uint32_t rtpTimestamp) override {
        connection_.SendVideo(data, size, rtpTimestamp);
    }
    void SendCodedVideo(VideoCodec codec, const uint8_t* data, size_t size,
                        uint32_t rtpTimestamp) override {
        connection_.SendVideo(codec, data, size, rtpTimestamp);
    }
    void SendAudio(const uint8_t* data, size_t size, uint32_t rtpTimestamp) override {
        connection_.SendAudio(data, size, rtpTimestamp);
    }
    // Not wired yet: the connection still paces at its own estimate.
    void SetPacingRate(uint32_t) override {}
    void Close() override { connection_.Close(); }
    BandwidthEstimate LinkEstimate() override { return connection_.LinkEstimate(); }

  private:
    PeerConnection connection_;
};

void LogRelays(const std::vector<std::string>& relays) {
    if (relays.empty()) {
        Log(LogLevel::Info, "ICE: solo STUN (sin TURN)");
    } else {
        Log(LogLevel::Info, "ICE: TURN configurado (" + std::to_string(relays.size()) +
                                " relay) para juego por internet");
    }
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int RunServe(const ServeConfig& config) {
    const bool autoApprove = config.autoApprove;
    const std::string& window = config.target.title;
    // Declared in the reverse of the order they are destroyed in: capture first, device last.
    const GpuDevicePtr device = CreateGpuDevice(true);
    if (!device) {
        return 1;
    }
    Scaler scaler;
    SignalingClient signaling;
    ViGEmHub hub;
    const std::vector<std::string>& relays = config.relays;
    LogRelays(relays);

    Admission::Ports admissionPorts;
    admissionPorts.sendGrant = [&](const std::string& id) { signaling.SendGrant(id); };
    admissionPorts.sendDeny = [&](const std::string& id) { signaling.SendDeny(id); };
    admissionPorts.sendDescription = [&](const std::string& sdp, const std::string& type,
                                         const std::string& id) {
        signaling.SendDescription(sdp, type, id);
    };
    admissionPorts.sendCandidate = [&](const std::string& candidate, const std::string& mid,
                                       const std::string& id) {
        signaling.SendCandidate(candidate, mid, id);
    };
    admissionPorts.hubConnected = [&] { return hub.connected(); };
    admissionPorts.hubConnect = [&] { return hub.Connect(); };
    admissionPorts.hubPlug = [&](int seat) { return hub.Plug(seat); };
    admissionPorts.hubRelease = [&](int seat) { hub.Release(seat); };
    admissionPorts.createLink = [&](const std::string&, PeerEvents events) {
        auto link = std::make_shared<PeerConnectionLink>();
        link->Start(relays, std::move(events));  // a failed start is logged by the connection
        return std::shared_ptr<IPeerLink>(std::move(link));
    };
    admissionPorts.makeInputHandler = [&](std::weak_ptr<PeerInput> input) {
        return MakeInputHandler(std::move(input), hub);
    };
    // One encoder per codec group: H.264 (made below, always ready) and VP8 (made while a
    // player takes VP8). Keyframe requests come later.
    std::unique_ptr<NvencEncoder> encoder;
    std::unique_ptr<OnDemandEncoder> vp8;
    const bool adaptive = config.adaptive;
    // Keyframe requests from players, new connections and capture switches: a burst of them
    // makes one keyframe per encoder (a keyframe is large, and each one more would load a slow
    // link again).
    KeyframeGate keyframes;
    KeyframeGate vp8Keyframes;
    const auto requestCodecKeyframe = [&](VideoCodec codec, KeyframeGate::Kind kind) {
        const bool isVp8 = codec == VideoCodec::VP8;
        if (!adaptive || (isVp8 ? vp8Keyframes : keyframes).Request(NowMs(), kind)) {
            if (isVp8) {
                vp8->RequestKeyframe();
            } else {
                encoder->RequestKeyframe();
            }
        }
    };
    const auto requestKeyframe = [&] {
        requestCodecKeyframe(VideoCodec::H264, KeyframeGate::Kind::Urgent);
        requestCodecKeyframe(VideoCodec::VP8, KeyframeGate::Kind::Urgent);
    };
    admissionPorts.requestKeyframe = requestKeyframe;
    admissionPorts.requestCodecKeyframe = [&](VideoCodec codec) {
        requestCodecKeyframe(codec, KeyframeGate::Kind::Urgent);
    };
    Admission admission(std::move(admissionPorts), autoApprove,
                        autoApprove ? nullptr : CreateApprovalPrompt(), config.url);

    encoder = std::make_unique<NvencEncoder>();
    if (!encoder->Init(device.get(), ServeEncoderConfig(adaptive))) {
        return 1;
    }
    // Both encoders run on the encode thread, which alone reads this clock.
    RtpVideoClock videoClock(PerformanceFrequency());
    encoder->SetPacketCallback([&](const EncodedPacket& packet) {
        const uint32_t rtpTimestamp = videoClock.ToRtp(packet.timestamp);
        SendVideoToGroup(admission.SnapshotPeers(), VideoCodec::H264, packet.data, packet.size,
                         rtpTimestamp);
    });
    OnDemandEncoder::Ports vp8Ports;
    vp8Ports.make = [&](int32_t kbps) -> std::unique_ptr<IEncoder> {
        EncoderConfig config = ServeEncoderConfig(adaptive);
        config.codec = static_cast<uint32_t>(EncoderCodec::VP8);
        config.bitrateKbps = static_cast<uint32_t>(kbps);
        auto made = std::make_unique<Vp8Encoder>();
        if (!made->Init(device.get(), config)) {
            Log(LogLevel::Error, "VP8: el codificador no arranca");
            return nullptr;
        }
        made->SetPacketCallback([&](const EncodedPacket& packet) {
            const uint32_t rtpTimestamp = videoClock.ToRtp(packet.timestamp);
            SendVideoToGroup(admission.SnapshotPeers(), VideoCodec::VP8, packet.data, packet.size,
                             rtpTimestamp);
        });
        return made;
    };
    vp8 = std::make_unique<OnDemandEncoder>(
        "VP8", static_cast<int32_t>(adaptive ? kStartEstimateKbps : kCeilingKbps),
        std::move(vp8Ports));

    OpusAudioEncoder opus;
    const bool opusReady = opus.Init(kOpusBitrateKbps);
    if (opusReady) {
        opus.SetPacketCallback([&](const uint8_t* data, size_t size, uint32_t timestamp) {
            SendAudioToAll(admission.SnapshotPeers(), data, size, timestamp);
        });
    }
    AudioCapture audio;
    const PcmCallback onPcm = [&](const int16_t* samples, uint32_t frames) {
        if (admission.peerCount() >= 1) {
            opus.Push(samples, frames);  // nobody listening: no encoding
        }
    };

    // Capture and scaling run on the capture thread, encoding (and the video fan-out inside
    // it) on the encode stage's thread: a slow encode drops the older frame instead of
    // holding up capture. Declared after the encoder so that its thread ends first.
    EncodeStage::Ports stagePorts;
    // Each group's encoder takes the frame while the group has players; H.264 also while
    // answers are awaited (its players are the common case).
    stagePorts.encode = [&](const CapturedFrame& frame) {
        const VideoGroupSizes groups = CountVideoGroups(admission.SnapshotPeers());
        bool encoded = false;
        if (groups.h264 > 0 || groups.pending > 0) {
            encoded = encoder->Encode(frame);
        }
        return vp8->Encode(frame) || encoded;
    };
    stagePorts.createTexture = [&](uint32_t width, uint32_t height) {
        return device->CreateTexture(width, height);
    };
    EncodeStage encodeStage(std::move(stagePorts));

    VideoPath::Ports videoPorts;
    videoPorts.configureScaler = [&](uint32_t width, uint32_t height) {
        return scaler.Configure(device.get(), width, height);
    };
    videoPorts.scale = [&](const TexturePtr& source) -> TexturePtr {
        TexturePtr target = encodeStage.AcquireTarget(scaler.outputWidth(), scaler.outputHeight());
        if (!target || !scaler.ProcessInto(source.get(), *target)) {
            return nullptr;
        }
        return target;
    };
    videoPorts.encode = [&](const CapturedFrame& frame) {
        encodeStage.Submit(frame);
        return true;
    };
    // Players without video (no codec in common) need no frames.
    videoPorts.peerCount = [&] {
        const VideoGroupSizes groups = CountVideoGroups(admission.SnapshotPeers());
        return static_cast<int>(groups.h264 + groups.vp8 + groups.pending);
    };
    videoPorts.resetEncoder = [&] {
        encodeStage.Drain();  // a new stream size: reset only while the encoder is idle
        encoder->ResetForNewCaptureSize();
    };
    videoPorts.ticksPerSecond = PerformanceFrequency();
    VideoPath videoPath(std::move(videoPorts));

    AdaptiveStream::Ports adaptPorts;
    adaptPorts.snapshotPeers = [&] { return admission.SnapshotPeers(); };
    adaptPorts.setBitrate = [&](int32_t kbps) { encoder->SetBitrate(kbps); };
    adaptPorts.setVp8Bitrate = [&](int32_t kbps) { vp8->SetBitrate(kbps); };
    adaptPorts.setShape = [&](const StreamShape& shape) { videoPath.SetShape(shape); };
    adaptPorts.fullSize = [&] { return videoPath.fullSize(); };
    adaptPorts.publishEstimates = [&](const std::vector<ClientEstimate>& players,
                                      uint32_t encoderKbps) {
        signaling.SendStats(players, encoderKbps);
    };
    StreamRateController::Limits rateLimits;
    rateLimits.startKbps = kStartEstimateKbps;
    rateLimits.ceilingKbps = kCeilingKbps;
    AdaptiveStream adaptation(std::move(adaptPorts), rateLimits);
    const auto onFrame = [&](const CapturedFrame& frame) { videoPath.OnFrame(frame); };

    WgcCapture capture;
    if (!capture.Initialize(device.get())) {
        return 1;
    }
    capture.SetTarget(window);

    CaptureTargetSelection::Ports targetPorts;
    targetPorts.targetWindowExists = [&] { return capture.TargetWindowExists(); };
    targetPorts.setTarget = [&](const std::string& title) { capture.SetTarget(title); };
    targetPorts.stopCapture = [&] { capture.Stop(); };
    targetPorts.startCapture = [&] { return capture.Start(onFrame); };
    targetPorts.resetVideo = [&] {
        encodeStage.Drain();  // the encoder is reset only while it is idle
        videoPath.MarkUnconfigured();
        encoder->ResetForNewCaptureSize();
    };
    targetPorts.requestKeyframe = requestKeyframe;
    targetPorts.detectGame = [] { return DetectGameWindowTitle(); };
    targetPorts.findProcessId = [](const std::string& title) {
        return FindProcessIdByWindowTitle(title);
    };
    targetPorts.listWindows = [] { return ListVisibleWindowTitles(); };
    targetPorts.stopAudio = [&] { audio.Stop(); };
    targetPorts.resetAudioEncoder = [&] { opus.Reset(); };
    targetPorts.startAudio = [&](uint32_t processId) { return audio.Start(processId, onPcm); };
    targetPorts.audioReady = opusReady;
    targetPorts.sendWindows = [&](const std::vector<std::string>& windows,
                                  const std::string& current) {
        signaling.SendWindows(windows, current);
    };
    targetPorts.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    targetPorts.running = [] { return g_running.load(); };
    CaptureTargetSelection target(std::move(targetPorts), window, config.target.autoDetect);

    SignalingClient::Callbacks callbacks;
    callbacks.onHostCreated = [&](const std::string& token, const std::string& joinPath) {
        admission.OnHostCreated(token, joinPath);
    };
    callbacks.onClientPending = [&](const ClientInfo& info, const std::string& clientId) {
        admission.OnClientPending(info.device, info.ip, clientId);
    };
    callbacks.onSetWindow = [&](const std::string& title) { target.OnSetWindow(title); };
    callbacks.onKick = [&](const std::string& clientId) { admission.OnKick(clientId); };
    callbacks.onClientDescription = [&](const std::string& clientId, const std::string& sdp,
                                        const std::string& type) {
        admission.OnClientDescription(clientId, sdp, type);
    };
    callbacks.onClientCandidate = [&](const std::string& clientId, const std::string& candidate,
                                      const std::string& mid) {
        admission.OnClientCandidate(clientId, candidate, mid);
    };
    callbacks.onClientAssigned = [&](const std::string& clientId, int slot) {
        admission.OnClientAssigned(clientId, slot);
    };
    callbacks.onClientLeft = [&](const std::string& clientId) { admission.OnClientLeft(clientId); };
    callbacks.onClientAnswer = [&](const std::string& clientId, bool approved) {
        admission.OnClientAnswer(clientId, approved);
    };
    signaling.Connect(config.url, callbacks, config.hostSecret);  // registers once it opens

    int result = 0;
    if (target.Settle()) {  // false: Ctrl+C while waiting for the window
        if (capture.Start(onFrame)) {
            target.RestartAudio(target.currentTitle());
            Log(LogLevel::Info, "Host serving. Ctrl+C to quit.");
            // The connect burst's keyframes are routine: dropped while a recent one stands.
            const auto burstKeyframe = [&] {
                requestCodecKeyframe(VideoCodec::H264, KeyframeGate::Kind::Routine);
                requestCodecKeyframe(VideoCodec::VP8, KeyframeGate::Kind::Routine);
            };
            for (uint64_t tick = 0; g_running.load(); ++tick) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kServeTickMilliseconds));
                ServeTick(tick, admission, target, burstKeyframe);
                // The VP8 encoder runs while a player takes VP8.
                vp8->Update(CountVideoGroups(admission.SnapshotPeers()).vp8);
                if (adaptive) {
                    const int64_t now = NowMs();
                    if (keyframes.Tick(now)) {
                        encoder->RequestKeyframe();  // held back by the gate, due now
                    }
                    if (vp8Keyframes.Tick(now)) {
                        vp8->RequestKeyframe();
                    }
                    adaptation.Tick(now);
                }
            }
        } else {
            // Players may already be seated: close them and unplug their pads all the same.
            result = 1;
        }
    }

    audio.Stop();
    capture.Stop();
    encodeStage.Stop();
    Log(LogLevel::Info, "Video: " + std::to_string(encodeStage.encoded()) + " frames encoded, " +
                            std::to_string(encodeStage.dropped()) +
                            " dropped while the encoder was busy");
    signaling.Close();
    admission.CloseAll();
    hub.UnplugAll();
    return result;
}

}  // namespace sk
