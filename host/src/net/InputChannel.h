#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/HandlerGuard.h"

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GBytes GBytes;

namespace sk {

// The data channel "input" on which the browser sends its gamepad messages: unordered and
// never retransmitted (a late gamepad state is worth less than the next one). Binary messages
// go to the owner; text is ignored.
//
// Threads: Open and Close on the connection's owner thread; the handlers run on the data
// channel's threads under the connection's HandlerGuard.
class InputChannel : public std::enable_shared_from_this<InputChannel> {
  public:
    using OnMessage = std::function<void(const std::uint8_t* data, std::size_t size)>;

    InputChannel(std::shared_ptr<HandlerGuard> guard, OnMessage onMessage);

    // Creates the channel on `webrtc` (READY or later, before the offer). False after an ERROR
    // line.
    bool Open(GstElement* webrtc);
    // Drops the channel; call once no handler can run.
    void Close();

    HandlerGuard& guard() { return *guard_; }

  private:
    using Box = HandlerGuard::Box<InputChannel>;

    static void OnChannelOpen(GstWebRTCDataChannel*, void* box);
    static void OnChannelData(GstWebRTCDataChannel*, GBytes* bytes, void* box);
    static void OnChannelText(GstWebRTCDataChannel* channel, const char* text, void* box);
    void Connect(const char* signal, void (*handler)());

    const std::shared_ptr<HandlerGuard> guard_;
    const OnMessage onMessage_;
    struct Unref {
        void operator()(GstWebRTCDataChannel* channel) const;
    };
    std::unique_ptr<GstWebRTCDataChannel, Unref> channel_;  // the owner's thread only
};

}  // namespace sk
