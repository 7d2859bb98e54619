// The statistics overlay's reader (web/js/stats.js) over scripted getStats() reports: run with
// `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { StatsReader, overlayLines } from '../../web/js/stats.js';

// A report as Chromium gives one: the video's inbound RTP entry (with `video` over its fields),
// the transport and its selected candidate pair.
function report(video, { rtt = 0.004 } = {}) {
  const entries = [
    { id: 'IV', type: 'inbound-rtp', kind: 'video', frameWidth: 1280, frameHeight: 720, framesPerSecond: 50, bytesReceived: 0, packetsReceived: 0, packetsLost: 0, ...video },
    { id: 'T', type: 'transport', selectedCandidatePairId: 'CP' },
    { id: 'CP', type: 'candidate-pair', currentRoundTripTime: rtt, state: 'succeeded', nominated: true },
  ];
  return new Map(entries.map((entry) => [entry.id, entry]));
}

// A peer connection whose getStats() hands out the given reports in turn, and whose video
// receiver gives `sources` from getSynchronizationSources() when that is given.
function fakePeer(reports, sources) {
  let next = 0;
  const receiver = { track: { kind: 'video' } };
  if (sources) receiver.getSynchronizationSources = () => sources;
  return { getStats: async () => reports[Math.min(next++, reports.length - 1)], getReceivers: () => [receiver] };
}

const counters = (buffer, emitted, decode, decoded) => ({
  jitterBufferDelay: buffer, jitterBufferEmittedCount: emitted, totalDecodeTime: decode, framesDecoded: decoded,
});

test('the latency parts over the interval since the previous read', async () => {
  const now = Date.now();
  const cases = [
    // [name, reports, host figure, sources, expected latency fields of the last read]
    ['two reads: interval averages, host absent', [report(counters(1, 50, 0.1, 50)), report(counters(2, 100, 0.25, 100))], null, null,
      { networkMs: 2, jitterBufferMs: 20, decodeMs: 3, displayMs: 20, hostMs: null, totalMs: 45, source: 'sum', complete: false }],
    ['counters reset between reads: what they hold now', [report(counters(50, 1000, 5, 1000)), report(counters(0.3, 10, 0.04, 10))], null, null,
      { jitterBufferMs: 30, decodeMs: 4, totalMs: 56, source: 'sum' }],
    ['the host figure counts when the host gives one', [report(counters(1, 50, 0.1, 50))], 6, null,
      { hostMs: 6, totalMs: 50, complete: true }],
    ['a host figure that cannot be right is dropped', [report(counters(1, 50, 0.1, 50))], 5000, null,
      { hostMs: null, totalMs: 44 }],
    ['no decode counters, no round trip', [report({ ...counters(1, 50), totalDecodeTime: undefined }, { rtt: null })], null, null,
      { networkMs: null, decodeMs: null, totalMs: 40 }],
    ['no frame rate: display unknown without frame times', [report({ ...counters(1, 50, 0.1, 50), framesPerSecond: undefined })], null, null,
      { displayMs: null, totalMs: 24 }],
    ['a capture stamp from the host: the total on its clock', [report(counters(1, 50, 0.1, 50))], null, [{ timestamp: now, captureTimestamp: now - 35 }],
      { totalMs: 55, source: 'capture', complete: true }],
    ['a capture stamp from a clock far off: the sum stands', [report(counters(1, 50, 0.1, 50))], null, [{ timestamp: now, captureTimestamp: now + 800 }],
      { totalMs: 44, source: 'sum' }],
  ];
  for (const [name, reports, host, sources, expected] of cases) {
    const reader = new StatsReader(fakePeer(reports, sources));
    reader.hostFrameMs = host;
    let figures = null;
    for (let i = 0; i < reports.length; i += 1) figures = await reader.read();
    for (const [field, value] of Object.entries(expected)) {
      const actual = figures.latency[field];
      if (typeof value === 'number') assert.ok(Math.abs(actual - value) < 1e-9, `${name}: ${field} ${actual}, not ${value}`);
      else assert.equal(actual, value, `${name}: ${field}`);
    }
  }
});

test('the overlay shows latency and smoothness lines, with smoothness from the frame times', async () => {
  const frameTimes = { summary: (now, fps) => ({ longPercent: 2.5, spreadMs: 3, expectedMs: 1000 / fps, intervals: 40 }) };
  const reader = new StatsReader(fakePeer([report(counters(1, 50, 0.1, 50))]), { frameTimes });
  const lines = overlayLines(await reader.read());
  assert.equal(lines.at(-2), 'latency ≥44 ms = network 2 + buffer 20 + decode 2 + display 20 + host —');
  assert.equal(lines.at(-1), 'frames late 2.5 %  spread 3.0 ms (p95−p50)');

  const without = overlayLines(await new StatsReader(fakePeer([report(counters(1, 50, 0.1, 50))])).read());
  assert.equal(without.at(-1), 'frames late —  spread —');
});

test('a report that fails gives no figures', async () => {
  const reader = new StatsReader({ getStats: async () => { throw new Error('closed'); } });
  assert.equal(await reader.read(), null);
});
