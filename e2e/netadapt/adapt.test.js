// Streaming to a friend over a constrained link: the busy demo game (fine detail in motion, far
// more than 4 Mbit/s unconstrained) served to Chromium in a player namespace behind a token
// bucket or a lossy link (e2e/lib/netlab.js). The host must fit its stream to the link; the
// picture must keep moving, and when it steps down a size the page must not show it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { startRemoteWorld } from '../lib/remote.js';
import { framesSince, playback, videoStats } from '../lib/playback.js';
import { waitFor } from '../serve/harness.js';

// The host's line when it changes its video rate or size (at most once a second), e.g.
// "RateControl: 3400 kbit/s, 1280x720 at 60 fps (path of ab12cd: 3800 kbit/s)".
const RATE_LINE = /RateControl: (\d+) kbit\/s/g;
const OBSERVE_MS = 10000;
// Continuous video: the picture never stands still for a second and keeps a playable frame
// rate. Frame-rate and freeze goals proper belong to the benchmark (bench/netadapt): a test
// machine shared with other jobs presents frames unevenly.
const MAX_GAP_MS = 1000;
const MIN_FPS = 5;

function lastRateKbps(log) {
  const rates = [...log.matchAll(RATE_LINE)].map((m) => Number(m[1]));
  return rates.length ? rates[rates.length - 1] : null;
}

// Frames the page presents from now on for OBSERVE_MS (the observation window, not a wait
// for a condition).
async function observe(page) {
  const from = Date.now();
  await new Promise((r) => setTimeout(r, OBSERVE_MS));
  const to = Date.now();
  const list = await framesSince(page, from);
  return { list, ...playback(list, from, to) };
}

function continuous(seen) {
  return seen.longestGapMs < MAX_GAP_MS && seen.fps >= MIN_FPS;
}

function describe(seen) {
  return `${seen.frames} frames, ${seen.fps.toFixed(1)} fps, frozen ${(100 * seen.frozenShare).toFixed(1)} %, ` +
    `longest gap ${seen.longestGapMs.toFixed(0)} ms`;
}

let remote;
let page = null;

before(async () => {
  remote = await startRemoteWorld({ demoArgs: ['--busy'] });
});

after(async () => {
  await remote?.stop();
});

test('on a 4 Mbit/s uplink the player gets continuous video and the host settles below the link', async () => {
  remote.lab.limit(4);
  page = await remote.joinPlayer(0, 'Lejos', { timeout: 20000 });
  const host = remote.world.host;
  await waitFor(() => (lastRateKbps(host.log()) ?? Infinity) < 4000,
    { timeout: 20000, what: `the host's rate below 4000 kbit/s (last: ${lastRateKbps(host.log())})` });
  const logAtStart = host.log().length;
  const seen = await observe(page);
  assert.ok(continuous(seen), describe(seen));
  const counters = seen.list.map((f) => f[1]);
  assert.ok(counters[counters.length - 1] > counters[0], `the frame counter moves (${counters[0]} -> ${counters.at(-1)})`);
  // The estimator keeps probing upwards and backs off when the queue grows, so single lines may
  // go past the link; settled means the rates it chose while the picture was watched sit below it.
  const rates = [...host.log().slice(logAtStart).matchAll(RATE_LINE)].map((m) => Number(m[1]));
  if (rates.length === 0) rates.push(lastRateKbps(host.log()));
  const median = [...rates].sort((a, b) => a - b)[Math.floor(rates.length / 2)];
  assert.ok(median < 4000, `the host's rate settles below the link: ${rates.join(', ')} kbit/s`);
  await page.close();
  page = null;
});

test('on 2 % random loss the picture keeps moving', async () => {
  remote.lab.limit(null);
  remote.lab.loss(0.02);
  page = await remote.joinPlayer(0, 'Perdidas', { timeout: 20000 });
  // Past the start: the page has shown a second's worth of frames.
  await waitFor(async () => (await framesSince(page, 0)).length >= 60, { timeout: 20000, what: 'a second of video' });
  const before = await videoStats(page);
  const seen = await observe(page);
  const afterStats = await videoStats(page);
  assert.ok(continuous(seen), describe(seen));
  // The link really lost packets on the way.
  assert.ok(remote.lab.lossCounters(0).dropped > 0, 'the loss rule dropped packets');
  assert.ok(afterStats.packetsReceived > before.packetsReceived, 'video kept arriving');
  await page.close();
  page = null;
});

// Page function: records each presented frame as [shownAtMs, width, height, mean luma (0-255),
// box width, box height] (the picture scaled to 16x9 for the luma; the video element's box on
// the page).
const WATCH_PICTURE = () => {
  const seen = [];
  window.__skPictures = seen;
  const video = document.getElementById('video');
  const canvas = document.createElement('canvas');
  canvas.width = 16;
  canvas.height = 9;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const onFrame = (now) => {
    g.drawImage(video, 0, 0, 16, 9);
    const pixels = g.getImageData(0, 0, 16, 9).data;
    let luma = 0;
    for (let i = 0; i < pixels.length; i += 4) luma += (299 * pixels[i] + 587 * pixels[i + 1] + 114 * pixels[i + 2]) / 1000;
    const box = video.getBoundingClientRect();
    if (seen.length < 6000) seen.push([performance.timeOrigin + now, video.videoWidth, video.videoHeight, luma / 144, box.width, box.height]);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
};

test('when the rate falls the picture steps down a size in the same box, without a black frame', async () => {
  remote.lab.loss(0);
  remote.lab.limit(null);
  page = await remote.joinPlayer(0, 'Menguante', { timeout: 20000 });
  const full = await waitFor(async () => {
    const frames = await framesSince(page, 0);
    const last = frames.at(-1);
    return frames.length >= 60 && last ? { width: last[2], height: last[3] } : null;
  }, { timeout: 20000, what: 'a second of video' });
  await page.evaluate(WATCH_PICTURE);
  await waitFor(() => page.evaluate(() => window.__skPictures.length >= 30), { timeout: 10000, what: 'pictures watched' });

  // 1 Mbit/s does not carry the full size of a busy picture.
  remote.lab.limit(1);
  const smaller = await waitFor(async () => (await page.evaluate(() => window.__skPictures))
    .find((p) => p[1] * p[2] < full.width * full.height && p[1] > 0), { timeout: 25000, what: `a picture smaller than ${full.width}x${full.height}` });
  await waitFor(async () => (await page.evaluate(() => window.__skPictures)).filter((p) => p[0] > smaller[0]).length >= 30,
    { timeout: 10000, what: 'pictures after the size change' });
  const pictures = await page.evaluate(() => window.__skPictures);

  const before = pictures.filter((p) => p[0] < smaller[0]);
  const usualLuma = before.map((p) => p[3]).sort((a, b) => a - b)[Math.floor(before.length / 2)];
  const dark = pictures.filter((p) => p[3] < Math.max(24, usualLuma / 3));
  assert.equal(dark.length, 0, `black frames around the size change (usual mean luma ${usualLuma.toFixed(0)}): ` +
    JSON.stringify(dark.slice(0, 5)));
  const box = before[0];
  const moved = pictures.filter((p) => Math.abs(p[4] - box[4]) > 1 || Math.abs(p[5] - box[5]) > 1);
  assert.equal(moved.length, 0, `the video box changed from ${box[4]}x${box[5]}: ${JSON.stringify(moved.slice(0, 5))}`);
  await page.close();
  page = null;
});
