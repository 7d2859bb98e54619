#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "app/Modes.h"
#include "capture/GpuDevice.h"
#include "capture/WgcCapture.h"
#include "encode/NvencEncoder.h"
#include "log/Log.h"

namespace sk {
namespace {

// How long the test waits for its packets: 400 checks, 25 ms apart (about 10 s).
constexpr int kPacketChecks = 400;
constexpr auto kPacketCheckPause = std::chrono::milliseconds(25);

EncoderConfig EncodeTestConfig() {
    EncoderConfig config;
    config.codec = static_cast<uint32_t>(EncoderCodec::HEVC);
    config.width = 1920;  // nominal: the encoder takes the size of the first frame
    config.height = 1080;
    config.fps = 60;
    config.bitrateKbps = 20000;
    config.rateControl = 0;
    config.lowLatency = true;
    return config;
}

}  // namespace

int RunEncodeTest(const std::string& outPath, int frames) {
    GpuDevicePtr device = CreateGpuDevice(true);
    if (!device) {
        return 1;
    }
    NvencEncoder encoder;
    if (!encoder.Init(device.get(), EncodeTestConfig())) {
        Log(LogLevel::Error, "encode-test: encoder init failed");
        return 1;
    }
    std::ofstream file(outPath, std::ios::binary | std::ios::trunc);
    if (!file) {
        Log(LogLevel::Error, "encode-test: cannot open output file");
        return 1;
    }

    // Touched only by the capture thread until the capture has stopped.
    uint64_t byteTotal = 0;
    bool keyframeSeen = false;
    std::atomic<int32_t> packetCount{0};
    encoder.SetPacketCallback([&](const EncodedPacket& packet) {
        file.write(reinterpret_cast<const char*>(packet.data),
                   static_cast<std::streamsize>(packet.size));
        byteTotal += packet.size;
        keyframeSeen = keyframeSeen || packet.keyframe;
        packetCount.fetch_add(1);
    });

    {
        WgcCapture capture;
        if (!capture.Initialize(device.get())) {
            return 1;
        }
        // A capture that does not start shows as no packets after the full wait.
        capture.Start([&](const CapturedFrame& frame) {
            if (packetCount.load() < frames) {
                encoder.Encode(frame);
            }
        });
        for (int check = 0; check < kPacketChecks && packetCount.load() < frames; ++check) {
            std::this_thread::sleep_for(kPacketCheckPause);
        }
        capture.Stop();
    }
    file.close();

    Log(LogLevel::Info, "encode-test: wrote " + std::to_string(packetCount.load()) + " frames, " +
                            std::to_string(byteTotal) +
                            " bytes, keyframe=" + (keyframeSeen ? "yes" : "no"));
    return packetCount.load() > 0 ? 0 : 2;
}

}  // namespace sk
