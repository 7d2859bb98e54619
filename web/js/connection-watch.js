// Decides when the player page gives up on a connection and when it tells the player why there
// is no picture. Pure: fed connection states, the answer it sent and packet counts, with the
// time; tested with node --test.

// A connection that is not up this long after the host let the player in has failed: ICE
// blocked, no route, or an answer the host refused. The same bound holds for a connection that
// dropped to "disconnected" and does not come back.
export const CONNECT_TIMEOUT_MS = 15000;
// Audio flowing this long after "connected" with not one video packet: the picture is not
// coming (the host sends keyframes for the first 1.6 s, and frames whenever the game draws).
export const NO_VIDEO_AFTER_MS = 6000;

// The m-line of `kind` in an SDP text is rejected (port 0) or absent.
export function sectionRejected(sdp, kind) {
  if (typeof sdp !== 'string') return true;
  const line = sdp.split(/\r?\n/).find((l) => l.startsWith(`m=${kind} `));
  if (!line) return true;
  return /^m=\S+ 0[ /]/.test(line) && !/a=bundle-only/.test(sectionOf(sdp, kind));
}

// The lines of the first `kind` media section.
function sectionOf(sdp, kind) {
  const lines = sdp.split(/\r?\n/);
  const start = lines.findIndex((l) => l.startsWith(`m=${kind} `));
  if (start < 0) return '';
  let end = lines.findIndex((l, i) => i > start && l.startsWith('m='));
  if (end < 0) end = lines.length;
  return lines.slice(start, end).join('\n');
}

// Verdicts of check(): `fail` ends the session (with a reason), `notice` is shown over the
// stage while audio and input go on (null clears it).
export const FAIL = Object.freeze({ TIMEOUT: 'timeout', FAILED: 'failed', LOST: 'lost' });
export const NOTICE = Object.freeze({ NO_CODEC: 'no-codec', NO_VIDEO: 'no-video' });

export class ConnectionWatch {
  constructor(now) {
    this.startedAt = now;
    this.state = 'new';
    this.connectedAt = null;
    this.downSince = null;      // left "connected" for "disconnected" at this time
    this.everConnected = false;
    this.videoRejected = false; // our own answer turned the video section down
    this.audioPackets = 0;
    this.videoPackets = 0;
  }

  onState(state, now) {
    this.state = state;
    if (state === 'connected') {
      this.everConnected = true;
      this.connectedAt ??= now;
      this.downSince = null;
    } else if (state === 'disconnected' && this.downSince === null) {
      this.downSince = now;
    }
  }

  // The answer this page sent.
  onAnswer(sdp) {
    this.videoRejected = sectionRejected(sdp, 'video');
  }

  // Packet counts so far, from getStats.
  onPackets({ audio = 0, video = 0 }) {
    this.audioPackets = audio;
    this.videoPackets = video;
  }

  // { fail: reason or null, notice: reason or null } at time `now`.
  check(now) {
    let fail = null;
    if (this.state === 'failed') fail = FAIL.FAILED;
    else if (this.state === 'closed') fail = FAIL.LOST;
    else if (!this.everConnected && now - this.startedAt >= CONNECT_TIMEOUT_MS) fail = FAIL.TIMEOUT;
    else if (this.downSince !== null && now - this.downSince >= CONNECT_TIMEOUT_MS) fail = FAIL.LOST;
    let notice = null;
    if (this.videoRejected) {
      notice = NOTICE.NO_CODEC;
    } else if (this.connectedAt !== null && this.videoPackets === 0 && this.audioPackets > 0 &&
               now - this.connectedAt >= NO_VIDEO_AFTER_MS) {
      notice = NOTICE.NO_VIDEO;
    }
    return { fail, notice };
  }
}
