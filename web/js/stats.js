// Figures for the player's statistics overlay, from RTCPeerConnection.getStats().
export class StatsReader {
  constructor(pc) {
    this.pc = pc;
    this.previous = null;  // { at, videoBytes, audioBytes }
  }

  async read() {
    let report;
    try {
      report = await this.pc.getStats();
    } catch {
      return null;
    }
    const figures = {
      width: 0, height: 0, fps: 0, videoKbps: 0, audioKbps: 0, rttMs: null, jitterMs: 0,
      framesDropped: 0, packetsLost: 0,
    };
    let videoBytes = 0;
    let audioBytes = 0;
    let selectedPair = null;
    const pairs = [];
    report.forEach((entry) => {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
        figures.width = entry.frameWidth ?? 0;
        figures.height = entry.frameHeight ?? 0;
        figures.fps = entry.framesPerSecond ?? 0;
        figures.framesDropped = entry.framesDropped ?? 0;
        figures.packetsLost += entry.packetsLost ?? 0;
        videoBytes = entry.bytesReceived ?? 0;
        if (entry.jitterBufferEmittedCount > 0) {
          figures.jitterMs = (1000 * entry.jitterBufferDelay) / entry.jitterBufferEmittedCount;
        }
      } else if (entry.type === 'inbound-rtp' && entry.kind === 'audio') {
        figures.packetsLost += entry.packetsLost ?? 0;
        audioBytes = entry.bytesReceived ?? 0;
      } else if (entry.type === 'transport' && entry.selectedCandidatePairId) {
        selectedPair = entry.selectedCandidatePairId;
      } else if (entry.type === 'candidate-pair') {
        pairs.push(entry);
      }
    });
    const pair = pairs.find((p) => p.id === selectedPair) ?? pairs.find((p) => p.nominated && p.state === 'succeeded');
    if (pair && typeof pair.currentRoundTripTime === 'number') figures.rttMs = pair.currentRoundTripTime * 1000;
    const now = performance.now();
    if (this.previous) {
      const seconds = (now - this.previous.at) / 1000;
      if (seconds > 0) {
        figures.videoKbps = Math.max(0, (8 * (videoBytes - this.previous.videoBytes)) / 1000 / seconds);
        figures.audioKbps = Math.max(0, (8 * (audioBytes - this.previous.audioBytes)) / 1000 / seconds);
      }
    }
    this.previous = { at: now, videoBytes, audioBytes };
    return figures;
  }
}
