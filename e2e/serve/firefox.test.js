// End to end with Debian's Firefox ESR as the player (driven over WebDriver BiDi): with H.264
// switched on it sees the demo game, hears its tone and drives its seat; with its default
// preferences (no H.264 to WebRTC) its page says why there is no picture. Run inside a network
// namespace with only loopback (scripts/in-netns), as e2e/serve.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchFirefox } from '../lib/firefox.js';
import { FAKE_GAMEPAD_SCRIPT, PEER_SPY_SCRIPT } from '../signal/harness.js';
import { startWorld, waitFor } from './harness.js';

const TONE_HZ = 440;
// Firefox on loopback: gather 127.0.0.1 and show it as it is (no mDNS name), as Chromium's
// --allow-loopback-in-peer-connection does for the Chromium tests.
const LOOPBACK_PREFS = {
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
};

let world;
let host;
const browsers = [];

before(async () => {
  world = await startWorld();
  host = await world.startHost();
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 20000, what: 'the host to serve' });
});

after(async () => {
  for (const browser of browsers) await browser.close();
  await world?.stop();
});

async function joinInFirefox(prefs, device) {
  const firefox = await launchFirefox({ prefs: { ...LOOPBACK_PREFS, ...prefs } });
  browsers.push(firefox);
  const page = await firefox.newPage();
  await page.evaluateOnNewDocument(FAKE_GAMEPAD_SCRIPT);
  await page.evaluateOnNewDocument(PEER_SPY_SCRIPT);
  await page.goto(world.joinUrl);
  await page.$eval('#device-name', (input, name) => { input.value = name; }, device);
  await page.click('#join-button');
  return page;
}

const text = (page, selector) => page.$eval(selector, (node) => node.textContent);
const visible = (page, selector) => page.$eval(selector, (node) => !node.hidden && node.offsetParent !== null);

// Video frames decoded so far (Firefox's getVideoPlaybackQuality() counts 0 for WebRTC).
const FRAMES_DECODED = async () => {
  const pc = window.__peers?.[0];
  if (!pc) return 0;
  let frames = 0;
  (await pc.getStats()).forEach((entry) => {
    if (entry.type === 'inbound-rtp' && entry.kind === 'video') frames += entry.framesDecoded ?? 0;
  });
  return frames;
};

const DOMINANT_FREQUENCY = async () => {
  const stream = document.getElementById('video').srcObject;
  if (!stream || stream.getAudioTracks().length === 0) return null;
  const context = new AudioContext();
  await context.resume();
  const analyser = context.createAnalyser();
  analyser.fftSize = 8192;
  context.createMediaStreamSource(new MediaStream(stream.getAudioTracks())).connect(analyser);
  await new Promise((r) => setTimeout(r, 1500));
  const levels = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(levels);
  let best = 1;
  for (let i = 2; i < levels.length; i++) if (levels[i] > levels[best]) best = i;
  const result = { hz: (best * context.sampleRate) / analyser.fftSize, db: levels[best] };
  await context.close();
  return result;
};

function reportsOf(seat) {
  const events = world.busEvents();
  const pad = events.filter((e) => e.op === 'plug')[seat - 1];
  return pad ? events.filter((e) => e.op === 'report' && e.serial === pad.serial && e.client === pad.client) : [];
}

test('Firefox with H.264 switched on sees the game, hears it and drives its seat', async () => {
  const page = await joinInFirefox({ 'media.webrtc.hw.h264.enabled': true }, 'Firefox');
  await waitFor(async () => (await text(page, '#seat')) === 'Mando 1', { timeout: 20000, what: 'Firefox on seat 1' });
  await page.waitForFunction(() => document.getElementById('connecting').hidden, { timeout: 20000 });
  await waitFor(async () => (await page.evaluate(FRAMES_DECODED)) >= 30, { timeout: 20000, what: 'decoded frames in Firefox' });
  await waitFor(() => page.evaluate(() => document.getElementById('video').videoWidth === 1280), { timeout: 10000, what: 'the picture size' });
  assert.equal(await visible(page, '#notice'), false, 'no notice while the picture arrives');
  const tone = await waitFor(async () => {
    const heard = await page.evaluate(DOMINANT_FREQUENCY);
    return heard && heard.db > -80 && Math.abs(heard.hz - TONE_HZ) < 12 ? heard : null;
  }, { timeout: 20000, what: `the ${TONE_HZ} Hz tone in Firefox` });
  assert.ok(Math.abs(tone.hz - TONE_HZ) < 12);

  await page.evaluate(() => {
    window.__pad = {
      id: 'Xbox 360 Controller (STANDARD GAMEPAD)', index: 0, connected: true, mapping: 'standard', timestamp: 0,
      axes: [-1, 0, 0, 1], buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: i === 3, touched: i === 3, value: i === 3 ? 1 : 0 })),
    };
  });
  const report = await waitFor(() => reportsOf(1).find((r) => r.buttons === 0x8000), { timeout: 10000, what: "Firefox's Y on seat 1" });
  assert.equal(report.thumbLX, -32768);
  assert.equal(report.thumbRY, -32768);  // browser down is controller down
  await page.close();
});

test('Firefox as shipped, without H.264, is told why there is no picture', async () => {
  const page = await joinInFirefox({}, 'Firefox ESR');
  await waitFor(async () => /^Mando \d$/.test(await text(page, '#seat')), { timeout: 20000, what: 'Firefox seated' });
  // Its own answer turns the video down: the reason shows at once, before any timeout.
  await waitFor(() => visible(page, '#notice'), { timeout: 10000, what: 'the notice' });
  assert.match(await text(page, '#notice-text'), /shares no video format with the host/);
  assert.equal(await visible(page, '#notice-retry'), true);
  await waitFor(() => /Jugador \w+ \(Firefox ESR\): sin códec de vídeo en común/.test(host.log()), { what: "the host's line about the codec" });
  await page.close();
});
