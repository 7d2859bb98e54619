#!/usr/bin/python3
"""The serve benchmark's reference: a plain GStreamer host streaming one X window the textbook
way, ximagesrc -> videoconvert -> x264enc (ultrafast, zerolatency, the same bitrate as ours)
-> rtph264pay -> webrtcbin, to the same player page through the same signaling server. It is
the e2e tests' webrtcbin host (e2e/signal/webrtcbin_host.py: registration, admission, offer,
candidates) with the window's picture instead of a test pattern, and silence for sound.

Usage: reference_host.py XID KBPS ws://127.0.0.1:PORT/ws   (DISPLAY names the X server)
"""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e",
                                "signal"))
import webrtcbin_host  # noqa: E402


def pipeline(xid, kbps):
    return (
        "webrtcbin name=webrtc bundle-policy=max-bundle "
        f"ximagesrc xid={xid} use-damage=false show-pointer=false "
        "! video/x-raw,framerate=60/1 ! videoconvert ! video/x-raw,format=I420 "
        f"! x264enc tune=zerolatency speed-preset=ultrafast bitrate={kbps} key-int-max=0 "
        "! video/x-h264,profile=constrained-baseline "
        "! rtph264pay config-interval=-1 aggregate-mode=zero-latency "
        "! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 "
        "! webrtc. "
        "audiotestsrc is-live=true wave=silence ! audioconvert ! audioresample "
        "! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay "
        "! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 "
        "! webrtc. "
    )


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    xid, kbps, url = int(sys.argv[1], 0), int(sys.argv[2]), sys.argv[3]
    webrtcbin_host.PIPELINE = pipeline(xid, kbps)
    sys.argv = [sys.argv[0], url]
    webrtcbin_host.main()


if __name__ == "__main__":
    main()
