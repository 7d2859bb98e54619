// Debian's Firefox ESR as a player (driven over WebDriver BiDi by puppeteer-core) against a
// host that offers what Firefox decodes: the scripted host of the page tests, a Chromium page
// whose offer carries VP8 beside H.264. Firefox answers with VP8, decodes the video
// (framesDecoded from getStats: getVideoPlaybackQuality() counts 0 for WebRTC), receives the
// audio and sends its pad on "input". Run inside a network namespace of its own
// (scripts/in-netns).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { launchBrowser } from '../lib/browser.js';
import { launchFirefox } from '../lib/firefox.js';
import { FAKE_GAMEPAD_SCRIPT, PEER_SPY_SCRIPT, scriptedHost, startSignal, waitFor } from './harness.js';

// Firefox gathers candidates only on the interface of the default route (a namespace with only
// lo gives it none), so the test's namespace gets a veth pair with an address and a default
// route; no packet leaves the namespace. Its address is shown as it is (no mDNS name).
const VETH = ['skff0', 'skff1'];
const FIREFOX_PREFS = {
  'media.peerconnection.ice.obfuscate_host_addresses': false,
};

let signal;
let chromium;
let firefox;

before(async () => {
  execFileSync('ip', ['link', 'add', VETH[0], 'type', 'veth', 'peer', 'name', VETH[1]]);
  execFileSync('ip', ['addr', 'add', '10.78.0.1/24', 'dev', VETH[0]]);
  execFileSync('ip', ['addr', 'add', '10.78.0.2/24', 'dev', VETH[1]]);
  for (const dev of VETH) execFileSync('ip', ['link', 'set', dev, 'up']);
  execFileSync('ip', ['route', 'add', 'default', 'via', '10.78.0.2', 'dev', VETH[0]]);
  signal = await startSignal();
  chromium = await launchBrowser();
  firefox = await launchFirefox({ prefs: FIREFOX_PREFS });
});

after(async () => {
  await firefox?.close();
  await chromium?.close();
  await signal?.stop();
});

const FRAMES_DECODED = async () => {
  let frames = 0;
  for (const pc of window.__peers ?? []) {
    (await pc.getStats()).forEach((entry) => {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') frames += entry.framesDecoded ?? 0;
    });
  }
  return frames;
};

// Audio packets and bytes received so far. (The tone itself is not measured here: Firefox's
// AudioContext does not start without a sound server, which this test does not run.)
const AUDIO_RECEIVED = async () => {
  const counts = { packets: 0, bytes: 0 };
  for (const pc of window.__peers ?? []) {
    (await pc.getStats()).forEach((entry) => {
      if (entry.type === 'inbound-rtp' && entry.kind === 'audio') {
        counts.packets += entry.packetsReceived ?? 0;
        counts.bytes += entry.bytesReceived ?? 0;
      }
    });
  }
  return counts;
};

test('a Firefox player answers with VP8, decodes the video, receives the audio and sends its pad', async () => {
  const host = await scriptedHost(chromium.context, signal);
  const page = await firefox.newPage();
  await page.evaluateOnNewDocument(FAKE_GAMEPAD_SCRIPT);
  await page.evaluateOnNewDocument(PEER_SPY_SCRIPT);
  await page.goto(`${signal.base}${host.joinPath}`);
  await page.$eval('#device-name', (input) => { input.value = 'Firefox'; });
  await page.click('#join-button');
  const pending = await host.next('client:pending', 15000);
  assert.equal(pending.device, 'Firefox');
  await host.send({ type: 'host:grant', clientId: pending.clientId });
  assert.equal((await host.next('client:assigned')).slot, 1);

  await page.waitForFunction(() => document.getElementById('connecting').hidden, { timeout: 20000 });
  const answer = await page.evaluate(() => window.__peers[0].localDescription.sdp);
  assert.match(answer, /^m=video [1-9]\d* /m, 'Firefox accepts the video section');
  assert.match(answer, /a=rtpmap:\d+ VP8\/90000/, 'with VP8');
  await waitFor(async () => (await page.evaluate(FRAMES_DECODED)) >= 30, { timeout: 20000, what: 'decoded frames in Firefox' });
  assert.equal(await page.$eval('#video', (video) => video.videoWidth), 320);
  assert.equal(await page.$eval('#notice', (node) => node.hidden), true, 'no notice while the picture arrives');

  // Opus at 20 ms a packet: 100 packets are two seconds of the host's tone.
  const audio = await waitFor(async () => {
    const counts = await page.evaluate(AUDIO_RECEIVED);
    return counts.packets >= 100 ? counts : null;
  }, { timeout: 20000, what: 'audio in Firefox' });
  assert.ok(audio.bytes > audio.packets * 10, `audio packets carry sound: ${JSON.stringify(audio)}`);
  assert.equal(await page.$eval('#video', (video) => video.srcObject.getAudioTracks()[0]?.readyState), 'live');

  // Y held, left stick fully left, right stick fully down.
  await page.evaluate(() => {
    window.__pad = {
      id: 'Xbox 360 Controller (STANDARD GAMEPAD)', index: 0, connected: true, mapping: 'standard', timestamp: 0,
      axes: [-1, 0, 0, 1], buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: i === 3, touched: i === 3, value: i === 3 ? 1 : 0 })),
    };
  });
  const expected = [0x53, 1, 0x08, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0x00, 0x80, 0, 0].join();
  await waitFor(async () => (await host.input(pending.clientId)).some((m) => m.length === 16 && [m[0], m[1], ...m.slice(4)].join() === expected),
    { what: "Firefox's pad message at the host" });
  await page.close();
});
