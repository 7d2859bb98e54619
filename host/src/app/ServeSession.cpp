// Serve mode: owns every long-lived object of a streaming session, wires them together with
// callbacks, runs the 100 ms loop on the main thread until Ctrl+C, and tears down in order.
// RunServe declares the objects in order; the steps above it build each one's ports.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AdaptiveStream.h"
#include "app/Admission.h"
#include "app/ApprovalPrompt.h"
#include "app/CaptureTargetSelection.h"
#include "app/CodecGroup.h"
#include "app/EncodeStage.h"
#include "app/IceConfig.h"
#include "app/Modes.h"
#include "app/PeerConnectionLink.h"
#include "app/Running.h"
#include "app/ServeLoop.h"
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
#include "net/RateLimits.h"
#include "net/SignalingClient.h"

namespace sk {
namespace {

// Serve mode's rates: 15 Mbit/s is the ceiling (and the fixed rate without adaptation); a new
// player starts from an estimate of 3 Mbit/s, which a 4 Mbit/s link carries at once.
constexpr uint32_t kCeilingKbps = rate_limits::kCeilingKbps;
constexpr uint32_t kStartEstimateKbps = rate_limits::kStartKbps;

// The codec groups of a session, in order: H.264 is the common group (its encoder always ready,
// players whose answer is not known yet count with it), VP8 runs while a player takes it.
constexpr std::array<VideoCodec, 2> kServeCodecs = {VideoCodec::H264, VideoCodec::VP8};

using FrameCallback = std::function<void(const CapturedFrame&)>;

// The encoder settings of serve mode: `codec` at `kbps` (the start rate, 15 Mbit/s without
// adaptation), constant bitrate, lowest latency, and a short rate buffer only while rates adapt.
// The size is nominal: the encoder takes the size of the first frame.
EncoderConfig ServeEncoderConfig(VideoCodec codec, int32_t kbps, bool adaptive) {
    EncoderConfig config;
    config.codec =
        static_cast<uint32_t>(codec == VideoCodec::VP8 ? EncoderCodec::VP8 : EncoderCodec::H264);
    config.width = 1920;
    config.height = 1080;
    config.fps = 60;
    config.bitrateKbps = static_cast<uint32_t>(kbps);
    config.rateControl = 0;
    config.lowLatency = true;
    config.rateBufferMs = adaptive ? rate_limits::kAdaptiveRateBufferMs : 0;
    return config;
}

// H.264 on the hardware encoder, VP8 in software.
std::unique_ptr<IEncoder> MakeEncoder(VideoCodec codec) {
    if (codec == VideoCodec::VP8) {
        return std::make_unique<Vp8Encoder>();
    }
    return std::make_unique<NvencEncoder>();
}

// The hardware encoder must be told of a new captured size; the VP8 encoder starts a new stream
// by itself when the frame size changes.
std::function<void(IEncoder&)> RestartFor(VideoCodec codec) {
    if (codec == VideoCodec::VP8) {
        return nullptr;
    }
    return [](IEncoder& encoder) {
        static_cast<NvencEncoder&>(encoder).ResetForNewCaptureSize();  // made by MakeEncoder
    };
}

constexpr int32_t kOpusBitrateKbps = 128;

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

// Makes the session's codec groups and starts the common one (false, after its encoder's error
// line, when it cannot start). Every group's encoder runs on the encode thread, which alone reads
// `videoClock`, and sends its packets to the group's players only.
bool StartCodecGroups(CodecGroups& groups, bool adaptive, GpuDevice* device,
                      RtpVideoClock& videoClock, Admission& admission) {
    for (const VideoCodec codec : kServeCodecs) {
        const bool common = groups.empty();
        CodecGroup::Config groupConfig;
        groupConfig.codec = codec;
        groupConfig.takesPending = common;
        groupConfig.onDemand = !common;
        groupConfig.gateKeyframes = adaptive;
        groupConfig.startKbps = static_cast<int32_t>(adaptive ? kStartEstimateKbps : kCeilingKbps);
        OnDemandEncoder::Ports encoderPorts;
        encoderPorts.make = [codec, common, adaptive, device, clock = &videoClock,
                             players = &admission](int32_t kbps) -> std::unique_ptr<IEncoder> {
            std::unique_ptr<IEncoder> made = MakeEncoder(codec);
            if (!made->Init(device, ServeEncoderConfig(codec, kbps, adaptive))) {
                // The common encoder's failure ends the session after the encoder's own line.
                if (!common) {
                    Log(LogLevel::Error,
                        std::string(VideoCodecName(codec)) + ": el codificador no arranca");
                }
                return nullptr;
            }
            made->SetPacketCallback([codec, clock, players](const EncodedPacket& packet) {
                const uint32_t rtpTimestamp = clock->ToRtp(packet.timestamp);
                SendVideoToGroup(players->SnapshotPeers(), codec, packet.data, packet.size,
                                 rtpTimestamp);
            });
            return made;
        };
        encoderPorts.restart = RestartFor(codec);
        groups.push_back(std::make_unique<CodecGroup>(groupConfig, std::move(encoderPorts)));
        if (!groups.back()->Start()) {
            return false;
        }
    }
    return true;
}

// A keyframe from the encoder of every group (of `codec` only, when given).
void RequestKeyframes(const CodecGroups& groups, KeyframeGate::Kind kind,
                      std::optional<VideoCodec> codec = std::nullopt) {
    for (const auto& group : groups) {
        if (!codec || group->codec() == *codec) {
            group->RequestKeyframe(NowMs(), kind);
        }
    }
}

// Each group's encoder takes the frame while the group has players; the common group also
// while answers are awaited (its players are the common case).
bool EncodeForGroups(const CodecGroups& groups, const std::vector<std::shared_ptr<Peer>>& peers,
                     const CapturedFrame& frame) {
    bool encoded = false;
    for (const auto& group : groups) {
        const bool submitted = group->Encode(frame, group->CountPlayers(peers));
        encoded = submitted || encoded;
    }
    return encoded;
}

// A new captured size: every encoder starts a stream of that size (the encode stage drained).
void RestartEncoders(const CodecGroups& groups) {
    for (const auto& group : groups) {
        group->Restart();
    }
}

EncodeStage::Ports EncodePorts(const CodecGroups& groups, Admission& admission, GpuDevice& device) {
    EncodeStage::Ports ports;
    ports.encode = [groups = &groups, players = &admission](const CapturedFrame& frame) {
        return EncodeForGroups(*groups, players->SnapshotPeers(), frame);
    };
    ports.createTexture = [device = &device](uint32_t width, uint32_t height) {
        return device->CreateTexture(width, height);
    };
    return ports;
}

VideoPath::Ports VideoPorts(Scaler& scaler, GpuDevice& device, EncodeStage& encodeStage,
                            const CodecGroups& groups, Admission& admission) {
    VideoPath::Ports ports;
    ports.configureScaler = [scaler = &scaler, device = &device](uint32_t width, uint32_t height) {
        return scaler->Configure(device, width, height);
    };
    ports.scale = [scaler = &scaler, stage = &encodeStage](const TexturePtr& source) -> TexturePtr {
        TexturePtr target = stage->AcquireTarget(scaler->outputWidth(), scaler->outputHeight());
        if (!target || !scaler->ProcessInto(source.get(), *target)) {
            return nullptr;
        }
        return target;
    };
    ports.encode = [stage = &encodeStage](const CapturedFrame& frame) {
        stage->Submit(frame);
        return true;
    };
    // Players without video (no codec in common) need no frames.
    ports.peerCount = [groups = &groups, players = &admission] {
        return static_cast<int>(CountVideoPlayers(*groups, players->SnapshotPeers()));
    };
    ports.resetEncoder = [stage = &encodeStage, groups = &groups] {
        stage->Drain();  // a new stream size: reset only while the encoder is idle
        RestartEncoders(*groups);
    };
    ports.ticksPerSecond = PerformanceFrequency();
    return ports;
}

AdaptiveStream::Ports AdaptPorts(Admission& admission, VideoPath& videoPath,
                                 SignalingClient& signaling) {
    AdaptiveStream::Ports ports;
    ports.snapshotPeers = [players = &admission] { return players->SnapshotPeers(); };
    ports.setBitrate = [](CodecGroup& group, int32_t kbps) { group.SetBitrate(kbps); };
    ports.setShape = [path = &videoPath](const StreamShape& shape) { path->SetShape(shape); };
    ports.fullSize = [path = &videoPath] { return path->fullSize(); };
    ports.publishEstimates = [signaling = &signaling](const std::vector<ClientEstimate>& players,
                                                      uint32_t encoderKbps) {
        signaling->SendStats(players, encoderKbps);
    };
    return ports;
}

// The capture target's ports for the window list, detection and the pauses of its waits.
CaptureTargetSelection::Ports TargetPorts(SignalingClient& signaling,
                                          std::function<void()> requestKeyframe) {
    CaptureTargetSelection::Ports ports;
    ports.requestKeyframe = std::move(requestKeyframe);
    ports.detectGame = [] { return DetectGameWindowTitle(); };
    ports.findProcessId = [](const std::string& title) {
        return FindProcessIdByWindowTitle(title);
    };
    ports.listWindows = [] { return ListVisibleWindowTitles(); };
    ports.sendWindows = [signaling = &signaling](const std::vector<std::string>& windows,
                                                 const std::string& current) {
        signaling->SendWindows(windows, current);
    };
    ports.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    ports.running = [] { return g_running.load(); };
    return ports;
}

// What a switch of the captured window does to the video: capture stops and starts, and the
// encoders start over at the new size.
void AddVideoTargetPorts(CaptureTargetSelection::Ports& ports, WgcCapture& capture,
                         EncodeStage& encodeStage, VideoPath& videoPath, const CodecGroups& groups,
                         const FrameCallback& onFrame) {
    ports.targetWindowExists = [capture = &capture] { return capture->TargetWindowExists(); };
    ports.setTarget = [capture = &capture](const std::string& title) { capture->SetTarget(title); };
    ports.stopCapture = [capture = &capture] { capture->Stop(); };
    ports.startCapture = [capture = &capture, onFrame = &onFrame] {
        return capture->Start(*onFrame);
    };
    ports.resetVideo = [stage = &encodeStage, path = &videoPath, groups = &groups] {
        stage->Drain();  // the encoder is reset only while it is idle
        path->MarkUnconfigured();
        RestartEncoders(*groups);
    };
}

// ... and to the sound: the game's process is captured anew.
void AddAudioTargetPorts(CaptureTargetSelection::Ports& ports, AudioCapture& audio,
                         OpusAudioEncoder& opus, bool opusReady, const PcmCallback& onPcm) {
    ports.stopAudio = [audio = &audio] { audio->Stop(); };
    ports.resetAudioEncoder = [opus = &opus] { opus->Reset(); };
    ports.startAudio = [audio = &audio, onPcm = &onPcm](uint32_t processId) {
        return audio->Start(processId, *onPcm);
    };
    ports.audioReady = opusReady;
}

SignalingClient::Callbacks SignalingCallbacksFor(Admission& admission,
                                                 CaptureTargetSelection& target) {
    Admission* const players = &admission;
    SignalingClient::Callbacks callbacks;
    callbacks.onHostCreated = [players](const std::string& token, const std::string& joinPath) {
        players->OnHostCreated(token, joinPath);
    };
    callbacks.onClientPending = [players](const ClientInfo& info, const std::string& clientId) {
        players->OnClientPending(info.device, info.ip, clientId);
    };
    callbacks.onSetWindow = [target = &target](const std::string& title) {
        target->OnSetWindow(title);
    };
    callbacks.onKick = [players](const std::string& clientId) { players->OnKick(clientId); };
    callbacks.onClientDescription = [players](const std::string& clientId, const std::string& sdp,
                                              const std::string& type) {
        players->OnClientDescription(clientId, sdp, type);
    };
    callbacks.onClientCandidate = [players](const std::string& clientId,
                                            const std::string& candidate, const std::string& mid) {
        players->OnClientCandidate(clientId, candidate, mid);
    };
    callbacks.onClientAssigned = [players](const std::string& clientId, int slot) {
        players->OnClientAssigned(clientId, slot);
    };
    callbacks.onClientLeft = [players](const std::string& clientId) {
        players->OnClientLeft(clientId);
    };
    callbacks.onClientAnswer = [players](const std::string& clientId, bool approved) {
        players->OnClientAnswer(clientId, approved);
    };
    return callbacks;
}

// The 100 ms loop on the main thread until Ctrl+C: the serve loop's tick, the on-demand encoders
// following their players, and (with adaptation) held keyframes and the rate control.
void ServeUntilStopped(Admission& admission, CaptureTargetSelection& target,
                       const CodecGroups& groups, AdaptiveStream& adaptation, bool adaptive) {
    // The connect burst's keyframes are routine: dropped while a recent one stands.
    const auto burstKeyframe = [&] { RequestKeyframes(groups, KeyframeGate::Kind::Routine); };
    for (uint64_t tick = 0; g_running.load(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kServeTickMilliseconds));
        ServeTick(tick, admission, target, burstKeyframe);
        // An on-demand encoder runs while a player takes its codec.
        const auto peers = admission.SnapshotPeers();
        for (const auto& group : groups) {
            group->Update(group->CountPlayers(peers));
        }
        if (adaptive) {
            const int64_t now = NowMs();
            for (const auto& group : groups) {
                group->TickKeyframes(now);
            }
            adaptation.Tick(now);
        }
    }
}

// Ends the session in order: sources first, then the encoder, the server, the players, the pads.
void Shutdown(AudioCapture& audio, WgcCapture& capture, EncodeStage& encodeStage,
              SignalingClient& signaling, Admission& admission, ViGEmHub& hub) {
    audio.Stop();
    capture.Stop();
    encodeStage.Stop();
    Log(LogLevel::Info, "Video: " + std::to_string(encodeStage.encoded()) + " frames encoded, " +
                            std::to_string(encodeStage.dropped()) +
                            " dropped while the encoder was busy");
    signaling.Close();
    admission.CloseAll();
    hub.UnplugAll();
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
    admissionPorts.createLink = [&](const std::string&,
                                    PeerEvents events) -> std::shared_ptr<IPeerLink> {
        PeerConnection::Settings settings;
        settings.loopbackOnly = config.iceLoopbackOnly;
        settings.paced = config.adaptive;
        auto link = std::make_shared<PeerConnectionLink>(settings);
        if (!link->Start(relays, std::move(events))) {
            return nullptr;  // the connection logged why; admission fails the player
        }
        return link;
    };
    admissionPorts.makeInputHandler = [&](std::weak_ptr<PeerInput> input) {
        return MakeInputHandler(std::move(input), hub);
    };
    // One group per codec (kServeCodecs), made once the admission is there; keyframe requests
    // from players, new connections and capture switches reach each group's gate, so that a
    // burst of them makes one keyframe per encoder (a keyframe is large, and each one more
    // would load a slow link again).
    CodecGroups groups;
    const bool adaptive = config.adaptive;
    const auto requestKeyframe = [&] { RequestKeyframes(groups, KeyframeGate::Kind::Urgent); };
    admissionPorts.requestKeyframe = requestKeyframe;
    admissionPorts.requestCodecKeyframe = [&](VideoCodec codec) {
        RequestKeyframes(groups, KeyframeGate::Kind::Urgent, codec);
    };
    admissionPorts.followLinkEstimates = adaptive;
    Admission admission(std::move(admissionPorts), autoApprove,
                        autoApprove ? nullptr : CreateApprovalPrompt(), config.url);

    RtpVideoClock videoClock(PerformanceFrequency());
    if (!StartCodecGroups(groups, adaptive, device.get(), videoClock, admission)) {
        return 1;
    }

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
    // holding up capture. Declared after the encoders so that its thread ends first.
    EncodeStage encodeStage(EncodePorts(groups, admission, *device));
    VideoPath videoPath(VideoPorts(scaler, *device, encodeStage, groups, admission));
    AdaptiveStream adaptation(AdaptPorts(admission, videoPath, signaling), groups);
    const FrameCallback onFrame = [&](const CapturedFrame& frame) { videoPath.OnFrame(frame); };

    WgcCapture capture;
    if (!capture.Initialize(device.get())) {
        return 1;
    }
    capture.SetTarget(window);

    CaptureTargetSelection::Ports targetPorts = TargetPorts(signaling, requestKeyframe);
    AddVideoTargetPorts(targetPorts, capture, encodeStage, videoPath, groups, onFrame);
    AddAudioTargetPorts(targetPorts, audio, opus, opusReady, onPcm);
    CaptureTargetSelection target(std::move(targetPorts), window, config.target.autoDetect);

    // registration follows when the socket opens
    signaling.Connect(config.url, SignalingCallbacksFor(admission, target), config.hostSecret);

    int result = 0;
    if (target.Settle()) {  // false: Ctrl+C while waiting for the window
        if (capture.Start(onFrame)) {
            target.RestartAudio(target.currentTitle());
            Log(LogLevel::Info, "Host serving. Ctrl+C to quit.");
            ServeUntilStopped(admission, target, groups, adaptation, adaptive);
        } else {
            // Players may already be seated: close them and unplug their pads all the same.
            result = 1;
        }
    }

    Shutdown(audio, capture, encodeStage, signaling, admission, hub);
    return result;
}

}  // namespace sk
