// The host's end of the browser peer test: one sk::PeerConnection streaming generated H.264
// and Opus, driven over stdin/stdout with one JSON object a line.
//
// In:  {"type":"answer","sdp":...}  {"type":"candidate","candidate":...,"mid":...}
//      {"type":"stop"} (or end of input)
// Out: {"type":"offer","sdp":...}   {"type":"candidate","candidate":...,"mid":...}
//      {"type":"state","state":...} {"type":"input","bytes":[...]}  {"type":"keyframe"}
//      {"type":"done","videoSent":N,"audioSent":N,"receivedKbps":N,"estimateKbps":N}
// Log lines go to stderr so that standard output carries only the protocol.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "PeerConnectionTestPeer.h"
#include "net/PeerConnection.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr std::uint32_t kVideoTicksPerFrame = 3000;  // 90 kHz at 30 frames per second
constexpr std::uint32_t kAudioTicksPerPacket = 960;  // 20 ms at 48 kHz
// One 20 ms Opus frame (stereo, silence) that any decoder accepts.
const std::vector<std::uint8_t> kOpusPacket = {0xfc, 0xff, 0xfe};

// Writes protocol lines; the callbacks run on several threads.
class ProtocolOut {
  public:
    explicit ProtocolOut(std::FILE* stream) : stream_(stream) {}
    void Write(const Json& message) {
        const std::string line = message.dump() + "\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stream_);
        std::fflush(stream_);
    }

  private:
    std::FILE* stream_;
    // Guards writes to stream_, so that lines never interleave.
    std::mutex mutex_;
};

// Keeps the original standard output for the protocol and sends everything else printed
// there (the log) to stderr.
std::FILE* TakeStandardOutput() {
    const int protocolFd = dup(STDOUT_FILENO);
    if (protocolFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return nullptr;
    return fdopen(protocolFd, "w");
}

}  // namespace

int main() {
    std::FILE* protocolStream = TakeStandardOutput();
    if (protocolStream == nullptr) {
        std::perror("sk-peer-host: standard output");
        return 1;
    }
    ProtocolOut out(protocolStream);
    std::atomic<bool> keyframeNeeded{true};

    sk::PeerConnection::Callbacks callbacks;
    callbacks.onLocalDescription = [&](const std::string& sdp, const std::string& type) {
        out.Write({{"type", type}, {"sdp", sdp}});
    };
    callbacks.onLocalCandidate = [&](const std::string& candidate, const std::string& mid) {
        out.Write({{"type", "candidate"}, {"candidate", candidate}, {"mid", mid}});
    };
    callbacks.onStateChange = [&](const std::string& state) {
        out.Write({{"type", "state"}, {"state", state}});
    };
    callbacks.onInputMessage = [&](const std::uint8_t* data, std::size_t size) {
        out.Write({{"type", "input"}, {"bytes", std::vector<std::uint8_t>(data, data + size)}});
    };
    // What the browser's transport-wide feedback told the bandwidth estimate, as last pushed.
    sk::BandwidthEstimate estimate;
    std::mutex estimateMutex;  // guards estimate
    callbacks.onLinkEstimate = [&](const sk::BandwidthEstimate& update) {
        std::lock_guard lock(estimateMutex);
        estimate = update;
    };
    callbacks.onKeyframeNeeded = [&] {
        keyframeNeeded = true;
        out.Write({{"type", "keyframe"}});
    };

    // The test runs browser and host on one machine and sets SK_ICE_LOOPBACK=1.
    const char* loopback = std::getenv("SK_ICE_LOOPBACK");
    sk::PeerConnection connection(
        {.loopbackOnly = loopback != nullptr && std::string(loopback) == "1"});
    if (!connection.Start(callbacks))
        return 1;

    std::atomic<bool> stopping{false};
    int videoSent = 0;
    int audioSent = 0;
    std::thread media([&] {
        sk::test::TestVideoEncoder encoder(kWidth, kHeight);
        std::uint32_t videoClock = 0;
        std::uint32_t audioClock = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stopping) {
            const std::vector<std::uint8_t> unit = encoder.Next(keyframeNeeded.exchange(false));
            connection.SendVideo(sk::VideoCodec::H264, unit.data(), unit.size(), videoClock);
            connection.SendAudio(kOpusPacket.data(), kOpusPacket.size(), audioClock);
            videoClock += kVideoTicksPerFrame;
            audioClock += kAudioTicksPerPacket;
            ++videoSent;
            ++audioSent;
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        const Json message = Json::parse(line, nullptr, false);
        if (!message.is_object())
            continue;
        const std::string type = message.value("type", "");
        if (type == "answer") {
            connection.SetRemoteDescription(message.value("sdp", ""), "answer");
        } else if (type == "candidate") {
            connection.AddRemoteCandidate(message.value("candidate", ""), message.value("mid", ""));
        } else if (type == "stop") {
            break;
        }
    }
    stopping = true;
    media.join();
    connection.Close();
    std::lock_guard lock(estimateMutex);
    out.Write({{"type", "done"},
               {"videoSent", videoSent},
               {"audioSent", audioSent},
               {"receivedKbps", estimate.receivedKbps},
               {"estimateKbps", estimate.kbps}});
    return 0;
}
