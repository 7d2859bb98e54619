#pragma once

typedef struct _GstPad GstPad;

namespace sk {

// The playout-delay RTP header extension (libwebrtc's "playout-delay": the least and the most
// time a receiver may hold a frame before showing it, 12 bits each in units of 10 ms), sent as
// zero and zero: show every frame as soon as it is decoded. Chromium then takes its low-latency
// path and renders without the smoothing delay it otherwise keeps; for a game played through the
// picture the newest frame matters more than an even pace. Receivers that did not take the
// extension in their answer ignore it (RFC 8285).
class PlayoutDelay {
  public:
    static constexpr const char* kUri =
        "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
    // The extension's id in the offer's video section (transport-wide feedback has 1).
    static constexpr int kId = 2;
    static constexpr int kBytes = 3;

    // Writes the extension (zero, zero) into every RTP packet that leaves `pad`.
    static void InstallZeroDelay(GstPad* pad);
};

}  // namespace sk
