import {
  frameIntervalMs, hostFrameMs, intervalAverageMs, latencyFigures, latencyLine, latestCaptureLatencyMs, networkMs,
} from './latency.js';
import { smoothnessLine } from './smoothness.js';

// Figures for the player's statistics overlay, from RTCPeerConnection.getStats(): the size and
// frame rate of the picture, the bitrate received, the share of packets lost, the round-trip
// time, the latency and its parts, each over the time since the previous read (the first read
// has no rates yet), and the smoothness of the frames shown (from `frameTimes`, a FrameTimes the
// page feeds, when it has one). Used from the page's main thread only.
export class StatsReader {
  constructor(pc, { frameTimes = null } = {}) {
    this.pc = pc;
    this.frameTimes = frameTimes;
    // The host's own time per frame (capture to send, in ms), for when the host reports it: the
    // page sets it from the host's message. Null until then: shown as "—", left out of the total.
    this.hostFrameMs = null;
    this.previous = null;  // { at, videoBytes, audioBytes, received, lost, buffer, decode }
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
      framesDropped: 0, packetsLost: 0, lossPercent: null, freezeCount: 0, decodeMs: null,
      latency: null, smoothness: null,
    };
    let buffer = null;  // the cumulative counters behind the jitter buffer and decode averages
    let decode = null;
    let videoBytes = 0;
    let audioBytes = 0;
    let received = 0;
    let selectedPair = null;
    const pairs = [];
    report.forEach((entry) => {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
        figures.width = entry.frameWidth ?? 0;
        figures.height = entry.frameHeight ?? 0;
        figures.fps = entry.framesPerSecond ?? 0;
        figures.framesDropped = entry.framesDropped ?? 0;
        figures.freezeCount = entry.freezeCount ?? 0;
        figures.packetsLost += Math.max(0, entry.packetsLost ?? 0);
        received += entry.packetsReceived ?? 0;
        videoBytes = entry.bytesReceived ?? 0;
        buffer = { sum: entry.jitterBufferDelay, count: entry.jitterBufferEmittedCount };
        decode = { sum: entry.totalDecodeTime, count: entry.framesDecoded };
      } else if (entry.type === 'inbound-rtp' && entry.kind === 'audio') {
        figures.packetsLost += Math.max(0, entry.packetsLost ?? 0);
        received += entry.packetsReceived ?? 0;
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
    const previous = this.previous;
    if (previous) {
      const seconds = (now - previous.at) / 1000;
      if (seconds > 0) {
        figures.videoKbps = Math.max(0, (8 * (videoBytes - previous.videoBytes)) / 1000 / seconds);
        figures.audioKbps = Math.max(0, (8 * (audioBytes - previous.audioBytes)) / 1000 / seconds);
      }
      const lost = Math.max(0, figures.packetsLost - previous.lost);
      const arrived = Math.max(0, received - previous.received);
      if (lost + arrived > 0) figures.lossPercent = (100 * lost) / (lost + arrived);
    }
    const jitterBufferMs = intervalAverageMs(previous?.buffer, buffer);
    figures.jitterMs = jitterBufferMs ?? 0;
    figures.decodeMs = intervalAverageMs(previous?.decode, decode);
    figures.smoothness = this.frameTimes?.summary(now, figures.fps) ?? null;
    figures.latency = latencyFigures({
      networkMs: networkMs(figures.rttMs),
      jitterBufferMs,
      decodeMs: figures.decodeMs,
      displayMs: frameIntervalMs(figures.fps) ?? figures.smoothness?.expectedMs ?? null,
      hostMs: hostFrameMs(this.hostFrameMs),
    }, this.captureToFrameMs());
    this.previous = { at: now, videoBytes, audioBytes, received, lost: figures.packetsLost, buffer, decode };
    return figures;
  }

  // Capture to decoded frame on the capture clock, where the host stamps its packets with the
  // absolute capture time and the browser hands it over (Chromium's getSynchronizationSources()
  // then carries captureTimestamp); null everywhere else.
  captureToFrameMs() {
    try {
      const receiver = this.pc.getReceivers?.().find((r) => r.track?.kind === 'video');
      if (typeof receiver?.getSynchronizationSources !== 'function') return null;
      return latestCaptureLatencyMs(receiver.getSynchronizationSources());
    } catch {
      return null;
    }
  }
}

// The overlay's text, one figure group a line.
export function overlayLines(figures) {
  const rtt = figures.rttMs === null ? '–' : `${figures.rttMs.toFixed(0)} ms`;
  const loss = figures.lossPercent === null ? '–' : `${figures.lossPercent.toFixed(1)} %`;
  return [
    `${figures.width}×${figures.height}  ${figures.fps.toFixed(0)} fps`,
    `video ${(figures.videoKbps / 1000).toFixed(2)} Mb/s  audio ${figures.audioKbps.toFixed(0)} kb/s`,
    `loss ${loss}  rtt ${rtt}`,
    `jitter buffer ${figures.jitterMs.toFixed(0)} ms  dropped ${figures.framesDropped}  lost ${figures.packetsLost}`,
    latencyLine(figures.latency),
    smoothnessLine(figures.smoothness),
  ];
}
