#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/BandwidthEstimator.h"

namespace sk {

// What a sk::PeerConnection reports to its owner. Every callback runs on a thread of the WebRTC
// engine (GStreamer's), never under one of the connection's locks; none runs after Close has
// returned.
struct PeerCallbacks {
    // The offer is ready to go to the browser; candidates follow it.
    std::function<void(const std::string& sdp, const std::string& type)> onLocalDescription;
    std::function<void(const std::string& candidate, const std::string& mid)> onLocalCandidate;
    // A binary message on "input" (text messages are ignored). `data` is valid during the
    // call only; an empty message arrives with size 0.
    std::function<void(const std::uint8_t* data, std::size_t size)> onInputMessage;
    // "new", "connecting", "connected", "disconnected", "failed" or "closed".
    std::function<void(const std::string& state)> onStateChange;
    // The browser asked for a picture refresh, or the video track has just opened.
    std::function<void()> onKeyframeNeeded;
    // The estimate of the player's path, from the moment the connection first comes up: after
    // the browser's transport-wide feedback, and about every 100 ms (with the newest receiver
    // report), so that an outage without feedback still lowers it.
    std::function<void(const BandwidthEstimate& estimate)> onLinkEstimate;
};

}  // namespace sk
