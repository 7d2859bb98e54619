// How evenly the player's frames reach the screen: the times at which frames are shown (from
// HTMLVideoElement.requestVideoFrameCallback) over a sliding window, and two figures from their
// intervals: the share of intervals longer than 1.5 frames of the stream (a frame shown late, or
// one that never came), and their spread (95th percentile minus median, in ms). Pure: fed times,
// no DOM, so that it runs under `node --test`. Used from the page's main thread only.

export const WINDOW_MS = 2000;       // the window: the last two seconds...
export const WINDOW_FRAMES = 120;    // ...or the last 120 frames, whichever is shorter
export const LONG_FACTOR = 1.5;      // an interval beyond 1.5 frames is a frame late or missing
export const MIN_INTERVALS = 10;     // fewer intervals than this say nothing about smoothness

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// The p-th percentile (0..1) of sorted values, nearest rank.
export function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1));
  return sorted[rank];
}

// Frame times over a bounded window (at most WINDOW_FRAMES + 1 entries are kept).
export class FrameTimes {
  constructor({ windowMs = WINDOW_MS, maxFrames = WINDOW_FRAMES } = {}) {
    this.windowMs = windowMs;
    this.maxFrames = maxFrames;
    this.frames = [];  // { at, presented }, oldest first
  }

  reset() {
    this.frames = [];
  }

  // One frame shown at `atMs` (the callback's presentation time). `presented` is the browser's
  // count of frames shown so far (metadata.presentedFrames), when it gives one: a jump of more
  // than one means the callback missed frames that were shown, so the interval is shared among
  // them rather than read as a stall. A clock or a count that goes backwards starts over.
  add(atMs, presented = null) {
    if (!isNumber(atMs)) return;
    const last = this.frames.at(-1);
    const count = isNumber(presented) ? presented : null;
    if (last && (atMs < last.at || (count !== null && last.presented !== null && count < last.presented))) this.reset();
    else if (last && atMs === last.at) return;  // the same frame reported twice
    this.frames.push({ at: atMs, presented: count });
    while (this.frames.length > this.maxFrames + 1) this.frames.shift();
  }

  // The intervals between frames inside the window ending at `nowMs`, in ms.
  intervals(nowMs) {
    const start = nowMs - this.windowMs;
    const kept = this.frames.filter((frame) => frame.at >= start);
    const result = [];
    for (let i = 1; i < kept.length; i += 1) {
      const gap = kept[i].at - kept[i - 1].at;
      const shown = kept[i].presented !== null && kept[i - 1].presented !== null ? kept[i].presented - kept[i - 1].presented : 1;
      const parts = Math.max(1, Math.min(shown, this.maxFrames));
      for (let k = 0; k < parts; k += 1) result.push(gap / parts);
    }
    return { intervals: result, lastAt: kept.at(-1)?.at ?? null };
  }

  // { longPercent, spreadMs, expectedMs, intervals } over the window ending at `nowMs`, or null
  // while there are too few frames to tell. `fps` is the stream's frame rate (inbound
  // framesPerSecond); without one, the median interval stands for the stream's. A stream that
  // stopped counts the time since its last frame as one more (long) interval.
  summary(nowMs, fps = null) {
    const { intervals, lastAt } = this.intervals(nowMs);
    if (intervals.length < MIN_INTERVALS) return null;
    const sorted = [...intervals].sort((a, b) => a - b);
    const median = percentile(sorted, 0.5);
    const expectedMs = isNumber(fps) && fps > 0 ? 1000 / fps : median;
    if (!(expectedMs > 0)) return null;
    const limit = LONG_FACTOR * expectedMs;
    const all = [...intervals];
    if (lastAt !== null && nowMs - lastAt > limit) all.push(nowMs - lastAt);
    const long = all.filter((interval) => interval > limit).length;
    const allSorted = all.length === intervals.length ? sorted : [...all].sort((a, b) => a - b);
    return {
      longPercent: (100 * long) / all.length,
      spreadMs: percentile(allSorted, 0.95) - percentile(allSorted, 0.5),
      expectedMs,
      intervals: all.length,
    };
  }
}

// The overlay's smoothness line.
export function smoothnessLine(smoothness) {
  if (!smoothness) return 'frames late —  spread —';
  return `frames late ${smoothness.longPercent.toFixed(1)} %  spread ${smoothness.spreadMs.toFixed(1)} ms (p95−p50)`;
}
