// What a player sees, measured in its page: every presented video frame with the demo game's
// frame counter read from it (requestVideoFrameCallback), and the page's own WebRTC statistics.
// From these: frame rate, the share of time frozen, loss, received bitrate, size, and the
// glass-to-glass time against the demo's frame log (--frame-log). For the end-to-end tests and
// the benchmarks of streaming over constrained links.
import { readFileSync } from 'node:fs';

const MAX_FRAMES = 60 * 600;  // ten minutes at 60 fps: the page never grows without bound

// Page function: starts recording presented frames into window.__skFrames as
// [shownAtMs, counter, width, height]. Reads only the counter strip, scaled down, so that
// recording costs little CPU.
export const WATCH_FRAMES = (maxFrames) => {
  if (window.__skFrames) return;
  const frames = [];
  window.__skFrames = frames;
  const video = document.getElementById('video');
  const canvas = document.createElement('canvas');
  canvas.width = 128;
  canvas.height = 4;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const onFrame = (now) => {
    const w = video.videoWidth;
    const h = video.videoHeight;
    if (w > 0 && h > 0) {
      // The counter's 16 cells span the width of the bottom 20 %; read a band at 88-92 %.
      g.drawImage(video, 0, Math.floor(0.88 * h), w, Math.max(1, Math.floor(0.04 * h)), 0, 0, 128, 4);
      const row = g.getImageData(0, 2, 128, 1).data;
      let counter = 0;
      for (let bit = 0; bit < 16; bit++) {
        const x = bit * 8 + 4;
        const luma = (299 * row[4 * x] + 587 * row[4 * x + 1] + 114 * row[4 * x + 2]) / 1000;
        counter = counter * 2 + (luma > 128 ? 1 : 0);
      }
      if (frames.length >= maxFrames) frames.splice(0, frames.length >> 1);
      frames.push([performance.timeOrigin + now, counter, w, h]);
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
};

// Page function: the cumulative inbound video figures of the page's peer connection.
export const VIDEO_STATS = async () => {
  const pc = window.__skPeerConnections?.find((p) => p.connectionState !== 'closed');
  if (!pc) return null;
  const report = await pc.getStats();
  let video = null;
  report.forEach((entry) => {
    if (entry.type === 'inbound-rtp' && entry.kind === 'video') video = entry;
  });
  if (!video) return null;
  return {
    at: Date.now(),
    packetsLost: Math.max(0, video.packetsLost ?? 0),
    packetsReceived: video.packetsReceived ?? 0,
    bytesReceived: video.bytesReceived ?? 0,
    framesDecoded: video.framesDecoded ?? 0,
    width: video.frameWidth ?? 0,
    height: video.frameHeight ?? 0,
  };
};

// Init script: keeps every RTCPeerConnection the page makes, so that VIDEO_STATS can find it
// without the page's code exposing it.
export const KEEP_PEER_CONNECTIONS = () => {
  const kept = [];
  window.__skPeerConnections = kept;
  window.RTCPeerConnection = class extends window.RTCPeerConnection {
    constructor(...args) {
      super(...args);
      kept.push(this);
    }
  };
};

// Prepares a page (before it loads the join link) for measuring.
export async function instrumentPage(page) {
  await page.addInitScript(KEEP_PEER_CONNECTIONS);
}

// Starts recording frames once the page shows video.
export async function watchFrames(page) {
  await page.evaluate(WATCH_FRAMES, MAX_FRAMES);
}

export async function framesSince(page, fromMs) {
  return page.evaluate((from) => (window.__skFrames ?? []).filter((f) => f[0] >= from), fromMs);
}

export async function videoStats(page) {
  return page.evaluate(VIDEO_STATS);
}

export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// A freeze, as WebRTC counts it: a gap between presented frames longer than three average
// frame intervals and longer than the average plus 150 ms.
export function freezeThreshold(averageIntervalMs) {
  return Math.max(3 * averageIntervalMs, averageIntervalMs + 150);
}

// Frame rate and frozen time of the frames presented in [fromMs, toMs]. Time before the first
// frame and after the last counts as a gap too (a picture that never came is frozen).
export function playback(frames, fromMs, toMs) {
  const times = frames.map((f) => f[0]).filter((t) => t >= fromMs && t <= toMs);
  const seconds = (toMs - fromMs) / 1000;
  const fps = times.length / seconds;
  const average = times.length > 1 ? (times[times.length - 1] - times[0]) / (times.length - 1) : 1000 / 60;
  const threshold = freezeThreshold(average);
  const edges = [fromMs, ...times, toMs];
  let frozenMs = 0;
  let longestGapMs = 0;
  for (let i = 1; i < edges.length; i++) {
    const gap = edges[i] - edges[i - 1];
    longestGapMs = Math.max(longestGapMs, gap);
    if (gap > threshold) frozenMs += gap;
  }
  return { frames: times.length, fps, frozenShare: Math.min(1, frozenMs / (toMs - fromMs)), longestGapMs };
}

// Seconds from `stepMs` until the picture is fluid again: the start of the first run of
// `run` whole seconds that each present at least `share` of `referenceFps` frames without a
// freeze. Null when that never happens before `toMs`.
export function recoverySeconds(frames, stepMs, toMs, referenceFps, { share = 0.9, run = 3 } = {}) {
  const times = frames.map((f) => f[0]).filter((t) => t >= stepMs && t <= toMs);
  const threshold = freezeThreshold(1000 / referenceFps);
  const good = [];
  for (let start = stepMs; start + 1000 <= toMs; start += 1000) {
    const inside = times.filter((t) => t >= start && t < start + 1000);
    const edges = [start, ...inside, start + 1000];
    let fluid = inside.length >= share * referenceFps;
    for (let i = 1; i < edges.length && fluid; i++) fluid = edges[i] - edges[i - 1] <= threshold;
    good.push(fluid);
  }
  for (let i = 0; i + run <= good.length; i++) {
    if (good.slice(i, i + run).every(Boolean)) return i;
  }
  return null;
}

// Loss, received bitrate and size between two VIDEO_STATS readings.
export function linkFigures(before, after) {
  const lost = after.packetsLost - before.packetsLost;
  const received = after.packetsReceived - before.packetsReceived;
  const seconds = (after.at - before.at) / 1000;
  return {
    lossShare: lost + received > 0 ? lost / (lost + received) : 0,
    mbps: (8 * (after.bytesReceived - before.bytesReceived)) / 1e6 / seconds,
  };
}

// Sizes seen among the frames, most frequent first: "1280x720" or "960x540 (and 1280x720)".
export function sizes(frames) {
  const counts = new Map();
  for (const f of frames) counts.set(`${f[2]}x${f[3]}`, (counts.get(`${f[2]}x${f[3]}`) ?? 0) + 1);
  const ordered = [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([size]) => size);
  if (ordered.length === 0) return '-';
  return ordered.length === 1 ? ordered[0] : `${ordered[0]} (and ${ordered.slice(1).join(', ')})`;
}

// Glass-to-glass times in ms: each presented frame against the time the demo drew it
// (its frame log: "<counter> <ms since 1970>" a line). Counters wrap at 65536; a counter seen
// again after wrapping matches the latest drawing before it was shown.
export function glassToGlass(frames, frameLogPath) {
  const drawn = new Map();
  for (const line of readFileSync(frameLogPath, 'utf8').split('\n')) {
    const [counter, ms] = line.split(' ').map(Number);
    if (Number.isFinite(counter) && Number.isFinite(ms)) {
      const key = counter % 65536;
      if (!drawn.has(key)) drawn.set(key, []);
      drawn.get(key).push(ms);
    }
  }
  const latencies = [];
  for (const [shownAt, counter] of frames) {
    const candidates = drawn.get(counter);
    if (!candidates) continue;
    let best = null;
    for (const ms of candidates) if (ms <= shownAt && (best === null || ms > best)) best = ms;
    // A read that matched a far older frame is a misread counter, not a latency.
    if (best !== null && shownAt - best < 5000) latencies.push(shownAt - best);
  }
  return latencies;
}
