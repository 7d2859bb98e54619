// How evenly frames reach the screen (web/js/smoothness.js): run with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { FrameTimes, MIN_INTERVALS, WINDOW_FRAMES, WINDOW_MS, percentile, smoothnessLine } from '../../web/js/smoothness.js';

// Frames at the given intervals (ms) from time 1000, with the browser's count of frames shown
// (`skips[i]` frames more than one shown before the i-th callback, default none).
function framesAt(intervals, { skips = {}, counts = true } = {}) {
  const times = new FrameTimes();
  let at = 1000;
  let presented = 1;
  times.add(at, counts ? presented : null);
  intervals.forEach((interval, i) => {
    at += interval;
    presented += 1 + (skips[i] ?? 0);
    times.add(at, counts ? presented : null);
  });
  return { times, last: at };
}

const even = (n, interval) => Array(n).fill(interval);

test('smoothness over the window: late frames and spread', () => {
  const cases = [
    // [name, intervals, options, now after the last frame, fps, longPercent, spreadMs]
    ['even 60 fps', even(60, 1000 / 60), {}, 0, 60, 0, 0],
    ['one stall of five frames in sixty', [...even(30, 1000 / 60), 5000 / 60, ...even(29, 1000 / 60)], {}, 0, 60, 100 / 60, 0],
    ['every fourth frame at twice the interval', Array.from({ length: 40 }, (_, i) => (i % 4 === 3 ? 40 : 20)), {}, 0, 50, 25, 20],
    ['frames shown but missed by the callback are not a stall', [...even(30, 20), 40, ...even(29, 20)], { skips: { 30: 1 } }, 0, 50, 0, 0],
    ['without a count from the browser, the same gap is a late frame', [...even(30, 20), 40, ...even(29, 20)], { counts: false }, 0, 50, 100 / 60, 0],
    ['no frame rate from the stats: the median stands for it', Array.from({ length: 40 }, (_, i) => (i % 4 === 3 ? 40 : 20)), {}, 0, null, 25, 20],
    ['the stream stopped: the open gap counts as a late frame', even(30, 20), {}, 500, 50, 100 / 31, 0],
    ['the stream stopped for longer than the window: nothing left to tell', even(30, 20), {}, WINDOW_MS + 100, 50, null, null],
    ['too few frames yet', even(MIN_INTERVALS - 1, 20), {}, 0, 50, null, null],
  ];
  for (const [name, intervals, options, after, fps, longPercent, spreadMs] of cases) {
    const { times, last } = framesAt(intervals, options);
    const result = times.summary(last + after, fps);
    if (longPercent === null) {
      assert.equal(result, null, name);
      continue;
    }
    assert.ok(Math.abs(result.longPercent - longPercent) < 1e-9, `${name}: ${result.longPercent}`);
    assert.ok(Math.abs(result.spreadMs - spreadMs) < 1e-9, `${name}: spread ${result.spreadMs}`);
  }
});

test('the window keeps at most its frames, and starts over when time or the count goes backwards', () => {
  const cases = [
    // [name, frames as [at, presented], now, intervals expected]
    ['bounded by frames', Array.from({ length: 500 }, (_, i) => [i * 2, i]), 1000, WINDOW_FRAMES],
    ['bounded by time', Array.from({ length: 100 }, (_, i) => [i * 50, i]), 4950, WINDOW_MS / 50],
    ['time goes backwards', [[1000, 1], [1020, 2], [1040, 3], [500, 4], [520, 5]], 520, 1],
    ['the count goes backwards (a new stream)', [[1000, 10], [1020, 11], [1040, 12], [1060, 1], [1080, 2]], 1080, 1],
    ['the same frame twice', [[1000, 1], [1020, 2], [1020, 2], [1040, 3]], 1040, 2],
    ['times that are not numbers are ignored', [[1000, 1], [NaN, 2], [undefined, 3], [1020, 2]], 1020, 1],
  ];
  for (const [name, frames, now, expected] of cases) {
    const times = new FrameTimes();
    for (const [at, presented] of frames) times.add(at, presented);
    assert.ok(times.frames.length <= WINDOW_FRAMES + 1, name);
    assert.equal(times.intervals(now).intervals.length, expected, name);
  }
});

test('percentiles by nearest rank', () => {
  const cases = [[[], 0.5, null], [[7], 0.95, 7], [[1, 2, 3, 4], 0.5, 2], [[1, 2, 3, 4], 0.95, 4], [Array.from({ length: 100 }, (_, i) => i + 1), 0.95, 95]];
  for (const [sorted, p, expected] of cases) assert.equal(percentile(sorted, p), expected, `${p} of ${sorted.length}`);
});

test('the overlay line shows both figures, or "—" without frame times', () => {
  assert.equal(smoothnessLine(null), 'frames late —  spread —');
  assert.equal(smoothnessLine({ longPercent: 1.666, spreadMs: 4.25 }), 'frames late 1.7 %  spread 4.3 ms (p95−p50)');
});
