// The player's latency figures (web/js/latency.js): run with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  MAX_PLAUSIBLE_LATENCY_MS, NTP_TO_UNIX_MS, captureLatencyMs, hostFrameMs, intervalAverageMs,
  latencyFigures, latencyLine, latestCaptureLatencyMs, networkMs,
} from '../../web/js/latency.js';

test('averages over the interval since the previous read, and over everything after a reset', () => {
  const cases = [
    // [name, previous, current, expected ms]
    ['first read: the average so far', null, { sum: 1.2, count: 60 }, 20],
    ['the interval only', { sum: 1.2, count: 60 }, { sum: 3.0, count: 90 }, 60],
    ['counters went backwards (a new receiver): what they hold now', { sum: 9, count: 300 }, { sum: 0.3, count: 30 }, 10],
    ['sum went backwards with the count up: the average since the reset', { sum: 9, count: 30 }, { sum: 0.5, count: 50 }, 10],
    ['no new frame: the average so far stands', { sum: 1.2, count: 60 }, { sum: 1.2, count: 60 }, 20],
    ['nothing counted yet', null, { sum: 0, count: 0 }, null],
    ['a missing field', { sum: 1, count: 10 }, { sum: undefined, count: 20 }, null],
    ['no current entry at all', { sum: 1, count: 10 }, null, null],
    ['a previous read without the fields', { sum: undefined, count: undefined }, { sum: 0.4, count: 20 }, 20],
  ];
  for (const [name, previous, current, expected] of cases) {
    const result = intervalAverageMs(previous, current);
    if (expected === null) assert.equal(result, null, name);
    else assert.ok(Math.abs(result - expected) < 1e-9, `${name}: ${result}`);
  }
});

test('the network part is the one-way delay when known, else half the round trip', () => {
  const cases = [[40, null, 20], [40, 12, 12], [null, null, null], [undefined, undefined, null], [-1, null, null], [NaN, null, null], [40, -3, 20]];
  for (const [rtt, oneWay, expected] of cases) assert.equal(networkMs(rtt, oneWay), expected, `rtt ${rtt} one-way ${oneWay}`);
});

test('the host figure counts only when present and believable', () => {
  const cases = [[null, null], [undefined, null], [4.5, 4.5], [0, 0], [-2, null], [5000, null], ['7', null], [Infinity, null]];
  for (const [value, expected] of cases) assert.equal(hostFrameMs(value), expected, String(value));
});

test('the total adds the known parts, says whether the host is in it, and prefers a believable capture clock', () => {
  const parts = { networkMs: 2, jitterBufferMs: 20, decodeMs: 3, displayMs: 16, hostMs: null };
  const cases = [
    // [name, parts, captureToFrameMs, totalMs, source, complete]
    ['host absent: left out of the total', parts, null, 41, 'sum', false],
    ['host present: counted', { ...parts, hostMs: 7 }, null, 48, 'sum', true],
    ['a part missing: the others still add up', { ...parts, decodeMs: undefined }, null, 38, 'sum', false],
    ['no browser part at all', { hostMs: 5 }, null, null, null, false],
    ['capture clock: its time plus display', parts, 40, 56, 'capture', true],
    ['capture clock below what the browser measured: clocks disagree, the sum stands', parts, 10, 41, 'sum', false],
    ['capture clock just under the floor, within the clocks\' tolerance', parts, 23, 39, 'capture', true],
    ['capture clock beyond any plausible latency', parts, MAX_PLAUSIBLE_LATENCY_MS, 41, 'sum', false],
    ['negative parts are unknown', { ...parts, networkMs: -5 }, null, 39, 'sum', false],
  ];
  for (const [name, input, capture, totalMs, source, complete] of cases) {
    const result = latencyFigures(input, capture);
    assert.equal(result.totalMs, totalMs, name);
    assert.equal(result.source, source, name);
    assert.equal(result.complete, complete, name);
  }
});

test('the capture-clock reading takes NTP or Unix stamps and drops what cannot be right', () => {
  const unix = 1_800_000_000_000;
  const cases = [
    // [name, source, expected ms]
    ['Unix stamp', { timestamp: unix + 45, captureTimestamp: unix }, 45],
    ['NTP stamp', { timestamp: unix + 45, captureTimestamp: unix + NTP_TO_UNIX_MS }, 45],
    ['a relay between capture and sender', { timestamp: unix + 45, captureTimestamp: unix, senderCaptureTimeOffset: -10 }, 55],
    ['no capture stamp (the host does not send the extension)', { timestamp: unix }, null],
    ['capture after delivery: clocks disagree', { timestamp: unix, captureTimestamp: unix + 30 }, null],
    ['hours apart: clocks disagree', { timestamp: unix + 3_600_000, captureTimestamp: unix }, null],
    ['zero stamp', { timestamp: unix, captureTimestamp: 0 }, null],
    ['not an object', 'garbage', null],
    ['no delivery time', { captureTimestamp: unix }, null],
  ];
  for (const [name, source, expected] of cases) assert.equal(captureLatencyMs(source), expected, name);
});

test('the latest believable source gives the capture-clock reading', () => {
  const unix = 1_800_000_000_000;
  const cases = [
    [undefined, null],
    [[], null],
    [[{ timestamp: unix, captureTimestamp: unix - 30 }, { timestamp: unix + 500, captureTimestamp: unix + 460 }], 40],
    [[{ timestamp: unix + 900, captureTimestamp: unix + 9000 }, { timestamp: unix, captureTimestamp: unix - 30 }], 30],
    [[{ timestamp: unix }, null], null],
  ];
  for (const [sources, expected] of cases) assert.equal(latestCaptureLatencyMs(sources), expected, JSON.stringify(sources));
});

test('the overlay line shows the total, each part, and "—" for the unknown host', () => {
  const cases = [
    [latencyFigures({ networkMs: 1.2, jitterBufferMs: 20, decodeMs: 2.6, displayMs: 16.9, hostMs: null }),
      'latency ≥41 ms = network 1 + buffer 20 + decode 3 + display 17 + host —'],
    [latencyFigures({ networkMs: 1, jitterBufferMs: 20, decodeMs: 3, displayMs: 17, hostMs: 6 }),
      'latency 47 ms = network 1 + buffer 20 + decode 3 + display 17 + host 6'],
    [latencyFigures({ networkMs: 1, jitterBufferMs: 20, decodeMs: 3, displayMs: 17 }, 50),
      'latency 67 ms (capture clock)  network 1 + buffer 20 + decode 3 + display 17 + host —'],
    [latencyFigures({}), 'latency —'],
    [null, 'latency —'],
  ];
  for (const [figures, expected] of cases) assert.equal(latencyLine(figures), expected);
});
