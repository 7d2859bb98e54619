/*
 * Captures frames and feeds them to an encoder, if one can be made, with no network until
 * g_running turns false. Failure to create the device or to start the capture ends the run with 1.
 */
#include <chrono>
#include <memory>
#include <thread>

#include "app/Modes.h"
#include "app/Running.h"
#include "capture/GpuDevice.h"
#include "capture/WgcCapture.h"
#include "encode/EncoderFactory.h"
#include "log/Log.h"

namespace sk {
namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(50);

EncoderConfig LocalRunConfig() {
    EncoderConfig config;
    config.codec = static_cast<uint32_t>(EncoderCodec::H264);
    config.width = 1920;
    config.height = 1080;
    config.fps = 60;
    config.bitrateKbps = 20000;
    config.rateControl = 0;
    config.lowLatency = true;
    return config;
}

}  // namespace

int RunLocal() {
    Log(LogLevel::Info, "Skylark host starting (Fase 1)");
    GpuDevicePtr device = CreateGpuDevice(true);
    if (!device) {
        return 1;
    }
    // Without any encoder runtime the run still captures: frames are simply not encoded.
    std::unique_ptr<IEncoder> encoder = EncoderFactory::Create();
    if (encoder) {
        encoder->Init(device.get(), LocalRunConfig());
        // Packets are discarded: the run only exercises capture and encode.
        encoder->SetPacketCallback([](const EncodedPacket&) {});
    }
    {
        WgcCapture capture;
        // A capture that cannot run would leave nothing to do until Ctrl+C: a set-up failure.
        const bool started = capture.Initialize(device.get()) &&
                             capture.Start([&encoder](const CapturedFrame& frame) {
                                 if (encoder) {
                                     encoder->Encode(frame);
                                 }
                             });
        if (!started) {
            return 1;
        }
        Log(LogLevel::Info, "Host running. Ctrl+C to quit.");
        // Polls the flag every 50 ms while the capture thread does the work.
        while (g_running.load()) {
            std::this_thread::sleep_for(kIdlePause);
        }
        // Capture stops inside this scope, before the encoder is reset, so the capture callback
        // never touches a freed encoder.
        capture.Stop();
        Log(LogLevel::Info, "Skylark host stopped");
    }
    encoder.reset();
    // The encoder is released before the device it was initialised with.
    device.reset();
    return 0;
}

}  // namespace sk
