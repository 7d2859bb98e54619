#!/usr/bin/python3
"""A scripted host for the page tests that offers what skylark-host offers, from GStreamer's
webrtcbin: send-only H.264 (payload type 96) and Opus (111) and a data channel "input"
(unordered, no retransmissions). It registers with skylark-signal, admits every player and
reports what happens as JSON lines on standard output:
  {"event": "created", "token": ..., "joinPath": ...}
  {"event": "pending", "clientId": ..., "device": ..., "ip": ...}
  {"event": "state", "clientId": ..., "state": "connected"}
  {"event": "input", "clientId": ..., "bytes": [...]}

Usage: webrtcbin_host.py ws://127.0.0.1:PORT/ws
Run it with Debian's /usr/bin/python3; it needs GStreamer's Python bindings with their
overrides (python3-gst-1.0), without which the offer in a promise reply reads as empty.
"""
import json
import re
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("Soup", "3.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Nice, Soup  # noqa: E402

PIPELINE = (
    "webrtcbin name=webrtc bundle-policy=max-bundle "
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 "
    "! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 "
    "! video/x-h264,profile=constrained-baseline "
    "! rtph264pay config-interval=-1 aggregate-mode=zero-latency "
    "! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 "
    "! webrtc. "
    "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample "
    "! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay "
    "! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! webrtc. "
)


FIXED_MIDS = ["video", "audio"]


def report(**fields):
    print(json.dumps(fields), flush=True)


class Peer:
    """One player's webrtcbin pipeline."""

    def __init__(self, host, client_id):
        self.host = host
        self.client_id = client_id
        self.mids = []
        self.pipeline = Gst.parse_launch(PIPELINE)
        self.webrtc = self.pipeline.get_by_name("webrtc")
        # Neither side gathers loopback candidates by default; the test's namespace has only lo.
        # Held for the pipeline's life: the binding may drop a reference it does not own.
        self.ice = self.webrtc.get_property("ice-agent")
        self.agent = self.ice.get_property("agent")
        address = Nice.Address()
        address.set_from_string("127.0.0.1")
        self.agent.add_local_address(address)
        self.agent.set_property("ice-tcp", False)
        self.pipeline.set_state(Gst.State.READY)
        for index in range(2):
            transceiver = self.webrtc.emit("get-transceiver", index)
            transceiver.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
            if index == 0:
                transceiver.set_property("do-nack", True)
        options = Gst.Structure.new_from_string(
            "application/data-channel,ordered=(boolean)false,max-retransmits=(int)0")
        self.channel = self.webrtc.emit("create-data-channel", "input", options)
        self.channel.connect("on-message-data", self.on_input)
        self.webrtc.connect("on-negotiation-needed", self.on_negotiation_needed)
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("notify::connection-state", self.on_state)
        self.pipeline.set_state(Gst.State.PLAYING)

    def on_negotiation_needed(self, _webrtc):
        GLib.timeout_add(20, self.offer_when_caps_known)

    def offer_when_caps_known(self):
        # The offer takes its codecs from the caps on webrtcbin's sink pads: wait for the
        # encoders' first output.
        if not all(pad.get_current_caps() for pad in self.webrtc.sinkpads):
            return True
        promise = Gst.Promise.new_with_change_func(self.on_offer, None)
        self.webrtc.emit("create-offer", None, promise)
        return False

    def on_offer(self, promise, _):
        reply = promise.get_reply()  # owns the offer: keep it alive while the offer is used
        offer = reply.get_value("offer")
        self.webrtc.emit("set-local-description", offer, Gst.Promise.new())
        text = offer.sdp.as_text()
        self.mids = re.findall(r"^a=mid:(\S+)", text, re.MULTILINE)
        self.host.send({"type": "sdp", "clientId": self.client_id,
                        "sdp": {"type": "offer", "sdp": text}})

    def on_ice_candidate(self, _webrtc, mline, candidate):
        # skylark-host names its media "video" and "audio", which need not be the ids in
        # webrtcbin's offer ("video0"): the page must cope with that.
        mid = FIXED_MIDS[mline] if mline < len(FIXED_MIDS) else ""
        self.host.send({"type": "ice", "clientId": self.client_id,
                        "candidate": {"candidate": candidate, "sdpMid": mid}})

    def on_state(self, webrtc, _spec):
        state = webrtc.get_property("connection-state").value_nick
        GLib.idle_add(lambda: report(event="state", clientId=self.client_id, state=state) and False)

    def on_input(self, _channel, data):
        payload = list(data.get_data()) if data is not None else []
        GLib.idle_add(lambda: report(event="input", clientId=self.client_id, bytes=payload) and False)

    def set_answer(self, sdp):
        _, message = GstSdp.SDPMessage.new_from_text(sdp)
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, message)
        self.webrtc.emit("set-remote-description", answer, Gst.Promise.new())

    def add_candidate(self, candidate):
        line = candidate.get("candidate", "")
        index = candidate.get("sdpMLineIndex")
        if not isinstance(index, int):
            mid = candidate.get("sdpMid", "")
            index = self.mids.index(mid) if mid in self.mids else 0
        if line:
            self.webrtc.emit("add-ice-candidate", index, line)

    def close(self):
        self.pipeline.set_state(Gst.State.NULL)


class Host:
    def __init__(self, url, loop):
        self.loop = loop
        self.peers = {}
        self.connection = None
        self.session = Soup.Session()
        message = Soup.Message.new("GET", url)
        self.session.websocket_connect_async(message, None, None, GLib.PRIORITY_DEFAULT, None,
                                             self.on_connected, None)

    def on_connected(self, session, result, _):
        try:
            self.connection = session.websocket_connect_finish(result)
        except GLib.Error as error:
            print(f"cannot connect: {error.message}", file=sys.stderr)
            self.loop.quit()
            return
        self.connection.connect("message", self.on_message)
        self.connection.connect("closed", lambda *_: self.loop.quit())
        self.send({"type": "host:create", "source": "native"})

    def send(self, message):
        # webrtcbin calls from its own threads; the socket belongs to the main loop.
        text = json.dumps(message)
        GLib.idle_add(lambda: self.connection.send_text(text) and False)

    def on_message(self, _connection, kind, data):
        if kind != Soup.WebsocketDataType.TEXT:
            return
        message = json.loads(data.get_data().decode("utf-8"))
        kind = message.get("type")
        client_id = message.get("clientId", "")
        if kind == "host:created":
            report(event="created", token=message["token"], joinPath=message["joinPath"])
        elif kind == "client:pending":
            report(event="pending", clientId=client_id, device=message.get("device"),
                   ip=message.get("ip"))
            self.send({"type": "host:grant", "clientId": client_id})
        elif kind == "client:assigned" and client_id not in self.peers:
            self.peers[client_id] = Peer(self, client_id)
        elif kind == "sdp" and client_id in self.peers:
            self.peers[client_id].set_answer(message["sdp"]["sdp"])
        elif kind == "ice" and client_id in self.peers:
            self.peers[client_id].add_candidate(message["candidate"])
        elif kind in ("client:left", "client:kick") and client_id in self.peers:
            self.peers.pop(client_id).close()


def main():
    Gst.init(None)
    loop = GLib.MainLoop()
    host = Host(sys.argv[1], loop)
    try:
        loop.run()
    finally:
        for peer in host.peers.values():
            peer.close()


if __name__ == "__main__":
    main()
