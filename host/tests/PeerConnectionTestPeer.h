#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sk::test {

// The browser's side of a peer connection for tests and benchmarks, on loopback: a receiving
// webrtcbin that answers an offer, counts the H.264 access units and Opus packets it gets
// (with their RTP timestamps), decodes the video with libavcodec, sends messages on the
// "input" channel the offerer opened, and can ask for a keyframe (PLI). Thread-safe.
class AnsweringPeer {
  public:
    struct Callbacks {
        std::function<void(const std::string& sdp)> onAnswer;
        std::function<void(const std::string& candidate, const std::string& mid)> onCandidate;
    };
    struct Options {
        bool decodeVideo = true;
    };

    AnsweringPeer(const Callbacks& callbacks, const Options& options);
    explicit AnsweringPeer(const Callbacks& callbacks) : AnsweringPeer(callbacks, Options{}) {}
    ~AnsweringPeer();
    AnsweringPeer(const AnsweringPeer&) = delete;
    AnsweringPeer& operator=(const AnsweringPeer&) = delete;

    void SetOffer(const std::string& sdp);
    void AddCandidate(const std::string& candidate, const std::string& mid);

    std::string connectionState() const;  // "new", ..., "connected"
    bool inputChannelOpen() const;
    std::string channelLabel() const;
    bool channelOrdered() const;
    int channelMaxRetransmits() const;

    int accessUnits() const;                             // H.264 access units received
    int decodedFrames() const;                           // of which libavcodec made a picture
    std::pair<int, int> frameSize() const;               // of the last decoded picture
    std::vector<std::uint32_t> videoTimestamps() const;  // RTP timestamp of each access unit
    // Video RTP packets received, and how many of them asked for no playout delay.
    std::pair<int, int> videoPackets() const;
    std::vector<std::uint32_t> audioTimestamps() const;  // RTP timestamp of each Opus packet

    void SendBinary(const std::vector<std::uint8_t>& bytes);
    void SendText(const std::string& text);
    // Asks the sender for a keyframe, as a browser does after a loss (RTCP PLI).
    void RequestKeyframe();

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// H.264 test pictures (libx264 through libavcodec): a moving pattern, Annex B access units.
class TestVideoEncoder {
  public:
    TestVideoEncoder(int width, int height);
    ~TestVideoEncoder();
    TestVideoEncoder(const TestVideoEncoder&) = delete;
    TestVideoEncoder& operator=(const TestVideoEncoder&) = delete;

    // The next access unit; a keyframe when asked for.
    std::vector<std::uint8_t> Next(bool keyframe);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace sk::test
