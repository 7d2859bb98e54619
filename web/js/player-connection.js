// The browser's end of the WebRTC connection to the host: the host offers video and audio
// (send-only on its side) and creates the data channel "input"; we answer and play.
const INPUT_CHANNEL = 'input';
// What this page sends when it has no more candidates: everything rides the first transport.
export const END_OF_CANDIDATES = Object.freeze({ candidate: '', sdpMid: '', sdpMLineIndex: 0 });

// Asks the browser for the smallest playout delay it accepts. Chromium takes
// `jitterBufferTarget` (ms) and the older `playoutDelayHint` (s); others ignore both.
function minimiseLatency(receiver) {
  try { receiver.jitterBufferTarget = 0; } catch { /* not supported */ }
  try { receiver.playoutDelayHint = 0; } catch { /* not supported */ }
}

// A candidate as the host sent it, in the shape addIceCandidate takes. The host may give the
// media id, the line index, or both; bundling puts everything on the first transport anyway.
export function candidateInit(candidate) {
  if (!candidate || typeof candidate.candidate !== 'string') return null;
  const init = { candidate: candidate.candidate.replace(/^a=/, '') };
  const mid = typeof candidate.sdpMid === 'string' && candidate.sdpMid !== '' ? candidate.sdpMid : null;
  const index = Number.isInteger(candidate.sdpMLineIndex) ? candidate.sdpMLineIndex : null;
  if (mid !== null) init.sdpMid = mid;
  if (index !== null) init.sdpMLineIndex = index;
  if (mid === null && index === null) init.sdpMLineIndex = 0;
  return init;
}

export class PlayerConnection {
  // `onAnswer(sdp)` gets the answer this page sends (the page reads from it whether video
  // was turned down).
  constructor({ iceServers, video, send, onConnectionState, onNeedsUnmute, onAnswer }) {
    this.video = video;
    this.send = send;
    this.onConnectionState = onConnectionState;
    this.onNeedsUnmute = onNeedsUnmute;
    this.onAnswer = onAnswer;
    this.inputChannel = null;
    this.stream = new MediaStream();
    this.pendingCandidates = [];
    this.closed = false;
    // Descriptions and candidates are applied strictly in arrival order.
    this.queue = Promise.resolve();

    this.pc = new RTCPeerConnection({ iceServers, bundlePolicy: 'max-bundle' });
    this.sentEndOfCandidates = false;
    this.pc.addEventListener('icecandidate', (event) => {
      if (event.candidate && event.candidate.candidate) {
        this.send({ type: 'ice', candidate: event.candidate.toJSON() });
      } else if (!this.sentEndOfCandidates) {
        // An empty candidate (or none) ends our gathering: the host's agent then stops waiting
        // for more before it gives a failed connection up.
        this.sentEndOfCandidates = true;
        this.send({ type: 'ice', candidate: END_OF_CANDIDATES });
      }
    });
    this.pc.addEventListener('track', (event) => this.addTrack(event));
    this.pc.addEventListener('datachannel', (event) => {
      if (event.channel.label !== INPUT_CHANNEL) return;
      event.channel.binaryType = 'arraybuffer';
      this.inputChannel = event.channel;
    });
    this.pc.addEventListener('connectionstatechange', () => {
      this.onConnectionState?.(this.pc.connectionState);
    });
  }

  addTrack(event) {
    minimiseLatency(event.receiver);
    // The host's stream ids are its own business: gather both tracks into one stream.
    if (!this.stream.getTracks().includes(event.track)) this.stream.addTrack(event.track);
    event.track.addEventListener('ended', () => this.stream.removeTrack(event.track));
    if (this.video.srcObject !== this.stream) this.video.srcObject = this.stream;
    this.play();
  }

  // Plays with sound when the browser allows it, else muted with a button to turn sound on.
  play() {
    this.video.muted = false;
    this.video.play().then(() => this.onNeedsUnmute?.(false)).catch(() => {
      this.video.muted = true;
      this.video.play().catch(() => {});
      this.onNeedsUnmute?.(true);
    });
  }

  unmute() {
    this.video.muted = false;
    this.video.play().then(() => this.onNeedsUnmute?.(false)).catch(() => {});
  }

  handleDescription(description) {
    if (!description || typeof description.sdp !== 'string' || typeof description.type !== 'string') return;
    this.enqueue(async () => {
      if (description.type !== 'offer') return;  // the host always offers
      await this.pc.setRemoteDescription({ type: 'offer', sdp: description.sdp });
      for (const init of this.pendingCandidates.splice(0)) await this.addCandidate(init);
      const answer = await this.pc.createAnswer();
      await this.pc.setLocalDescription(answer);
      this.onAnswer?.(answer.sdp);
      this.send({ type: 'sdp', sdp: { type: answer.type, sdp: answer.sdp } });
    });
  }

  handleCandidate(candidate) {
    const init = candidateInit(candidate);
    if (!init) return;
    this.enqueue(async () => {
      if (!this.pc.remoteDescription) {
        this.pendingCandidates.push(init);  // candidates may overtake the offer
        return;
      }
      await this.addCandidate(init);
    });
  }

  async addCandidate(init) {
    try {
      await this.pc.addIceCandidate(init);
    } catch (error) {
      // A media id the offer does not know: with bundling every candidate belongs to the
      // first transport, so try that before giving up on the candidate.
      if (init.sdpMid !== undefined || init.sdpMLineIndex !== 0) {
        try {
          await this.pc.addIceCandidate({ candidate: init.candidate, sdpMLineIndex: 0 });
          return;
        } catch { /* reported below */ }
      }
      console.warn('skylark: candidate refused', init.candidate, error);
    }
  }

  // RTP packets received so far per kind, or null when the browser gives no statistics.
  async packetCounts() {
    let report;
    try {
      report = await this.pc.getStats();
    } catch {
      return null;
    }
    const counts = { audio: 0, video: 0 };
    report.forEach((entry) => {
      if (entry.type === 'inbound-rtp' && (entry.kind === 'audio' || entry.kind === 'video')) {
        counts[entry.kind] += entry.packetsReceived ?? 0;
      }
    });
    return counts;
  }

  enqueue(step) {
    this.queue = this.queue.then(() => (this.closed ? undefined : step())).catch((error) => {
      console.warn('skylark: negotiation step failed', error);
    });
  }

  close() {
    this.closed = true;
    this.inputChannel = null;
    this.pc.close();
    for (const track of this.stream.getTracks()) track.stop();
  }
}
