// End to end with every common browser: Debian's Firefox ESR with its default preferences
// (driven over WebDriver BiDi; it decodes no H.264, so it takes the host's VP8) and Chromium
// (which takes H.264) join the same session as friends do, each from a machine of its own (a
// network lab namespace joined by a veth pair, no camera or microphone permission). Both see
// the demo game, hear its tone and drive their own pad. A player whose answer turns the video
// down still gets sound and input, and its page says why there is no picture. Started through
// scripts/in-netns, as e2e/serve.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from '../lib/browser.js';
import { launchFirefox } from '../lib/firefox.js';
import { createLab } from '../lib/netlab.js';
import { FAKE_GAMEPAD_SCRIPT, PEER_SPY_SCRIPT } from '../signal/harness.js';
import { DOMINANT_FREQUENCY, startWorld, waitFor } from './harness.js';

const TONE_HZ = 440;  // the demo game's

let lab;
let world;
let host;
const browsers = [];

before(async () => {
  lab = createLab({ players: 3, subnet: '10.79' });
  // A friend's machine has a default route; Firefox as shipped gathers candidates only there.
  // Firefox players are 0 and 2; Chromium (player 1) stays as in the other lab tests.
  lab.defaultRoute(0);
  lab.defaultRoute(2);
  world = await startWorld({ lab });
  host = await world.startHost();
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 20000, what: 'the host to serve' });
});

after(async () => {
  for (const browser of browsers) await browser.close();
  await world?.stop();
  lab?.destroy();
});

// Page functions, the same in both browsers.
const INBOUND = async () => {
  const counts = { framesDecoded: 0, frameWidth: 0, audioPackets: 0, audioBytes: 0, videoPackets: 0, videoLost: 0, keyFrames: 0, plis: 0, nacks: 0 };
  for (const pc of window.__peers ?? []) {
    (await pc.getStats()).forEach((entry) => {
      if (entry.type !== 'inbound-rtp') return;
      if (entry.kind === 'video') {
        counts.framesDecoded += entry.framesDecoded ?? 0;
        counts.videoPackets += entry.packetsReceived ?? 0;
        counts.videoLost += entry.packetsLost ?? 0;
        counts.keyFrames += entry.keyFramesDecoded ?? 0;
        counts.plis += entry.pliCount ?? 0;
        counts.nacks += entry.nackCount ?? 0;
        counts.frameWidth = entry.frameWidth ?? counts.frameWidth;
      } else if (entry.kind === 'audio') {
        counts.audioPackets += entry.packetsReceived ?? 0;
        counts.audioBytes += entry.bytesReceived ?? 0;
      }
    });
  }
  return counts;
};

const ANSWER = () => window.__peers?.[0]?.localDescription?.sdp ?? '';

// A player that shares no video codec with the host: its video transceiver prefers only codecs
// the host does not offer, so its answer rejects the video section (port 0) and leaves it out of
// the bundle, as Firefox did before the host offered VP8. (Chromium cannot answer so: it keeps
// the rejected section as the bundle's tag and then fails its own answer.)
const NO_COMMON_VIDEO_SCRIPT = () => {
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    async createAnswer(...args) {
      const others = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => /VP9|AV1/i.test(c.mimeType));
      for (const transceiver of this.getTransceivers()) {
        if (transceiver.receiver.track.kind === 'video') transceiver.setCodecPreferences(others);
      }
      return super.createAnswer(...args);
    }
  };
};

// A pad holding one button (standard mapping index) with the left stick fully left.
function padPressing(button) {
  return {
    id: 'Xbox 360 Controller (XInput STANDARD GAMEPAD)', index: 0, connected: true, mapping: 'standard', timestamp: 0,
    axes: [-1, 0, 0, 0],
    buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: i === button, touched: i === button, value: i === button ? 1 : 0 })),
  };
}

// The bus reports of the controller of `seat` (seats are plugged in order).
function reportsOf(seat) {
  const events = world.busEvents();
  const pad = events.filter((e) => e.op === 'plug')[seat - 1];
  return pad ? events.filter((e) => e.op === 'report' && e.serial === pad.serial) : [];
}

async function heardTone(page, name) {
  return waitFor(async () => {
    const heard = await page.evaluate(DOMINANT_FREQUENCY);
    return heard && heard.db > -80 && Math.abs(heard.hz - TONE_HZ) < 12 ? heard : null;
  }, { timeout: 20000, what: `the ${TONE_HZ} Hz tone at ${name}` });
}

async function joinFirefox(player, device, scripts = []) {
  // Its AudioContext needs a sound server: the world's (a path, reachable from any namespace).
  const firefox = await launchFirefox({ lab, player, env: { PULSE_SERVER: world.env.PULSE_SERVER } });
  browsers.push(firefox);
  const page = await firefox.newPage();
  for (const script of [FAKE_GAMEPAD_SCRIPT, PEER_SPY_SCRIPT, ...scripts]) await page.evaluateOnNewDocument(script);
  await page.goto(world.joinUrlFor(player));
  await page.$eval('#device-name', (input, name) => { input.value = name; }, device);
  await page.click('#join-button');
  return page;
}

async function joinChromium(player, device, scripts = []) {
  const chromium = await launchBrowser({ lab, player });
  browsers.push(chromium);
  const page = await chromium.context.newPage();
  for (const script of [FAKE_GAMEPAD_SCRIPT, PEER_SPY_SCRIPT, ...scripts]) await page.addInitScript(script);
  await page.goto(world.joinUrlFor(player));
  await page.fill('#device-name', device);
  await page.click('#join-button');
  return page;
}

test('a Firefox player with default preferences and a Chromium player share the session: both see, hear and play', async () => {
  const fox = await joinFirefox(0, 'Firefox');
  await waitFor(async () => (await fox.$eval('#seat', (n) => n.textContent)) === 'Mando 1', { timeout: 20000, what: 'Firefox on seat 1' });
  const chrome = await joinChromium(1, 'Chromium');
  await waitFor(async () => (await chrome.locator('#seat').innerText()) === 'Mando 2', { timeout: 20000, what: 'Chromium on seat 2' });

  // Each takes the codec it decodes: VP8 for Firefox, H.264 for Chromium.
  for (const page of [fox, chrome]) await waitFor(async () => (await page.evaluate(ANSWER)).length > 0, { what: 'the answers' });
  assert.match(await fox.evaluate(ANSWER), /^m=video [1-9]\d* [A-Z/]+ 97\b/m, 'Firefox takes VP8 (payload type 97)');
  assert.match(await chrome.evaluate(ANSWER), /^m=video [1-9]\d* [A-Z/]+ 96\b/m, 'Chromium takes H.264 (payload type 96)');
  await waitFor(() => /Jugador \w+ \(Firefox\): vídeo VP8/.test(host.log()), { what: "the host's line about Firefox's VP8" });

  // Both decode the demo game (1280 wide). Firefox counts WebRTC frames only in getStats.
  for (const [name, page, player] of [['Firefox', fox, 0], ['Chromium', chrome, 1]]) {
    const video = await waitFor(async () => {
      const counts = await page.evaluate(INBOUND);
      return counts.framesDecoded >= 60 ? counts : null;
    }, { timeout: 30000, what: `decoded frames at ${name}` }).catch(async (e) => {
      console.log(name, JSON.stringify(await page.evaluate(INBOUND)));
      // Datagrams the player's kernel dropped (a full receive buffer) against the host's drops.
      console.log(lab.exec(player, 'cat', ['/proc/net/snmp']).toString().split('\n').filter((l) => l.startsWith('Udp:')).join('\n'));
      console.log(host.log().split('\n').slice(-60).join('\n'));
      throw e;
    });
    assert.ok(video.frameWidth >= 320, `${name}'s picture width: ${video.frameWidth}`);
    assert.equal(await page.$eval('#notice', (n) => n.hidden), true, `no notice at ${name}`);
  }
  assert.match(host.log(), /VP8: codificador en marcha para 1 jugador/);

  // Both hear the tone.
  for (const [name, page] of [['Firefox', fox], ['Chromium', chrome]]) await heardTone(page, name);

  // Each drives its own pad: A from Firefox on seat 1, B from Chromium on seat 2.
  await fox.evaluate((pad) => { window.__pad = pad; }, padPressing(0));
  await chrome.evaluate((pad) => { window.__pad = pad; }, padPressing(1));
  await waitFor(() => reportsOf(1).some((r) => r.buttons === 0x1000), { timeout: 15000, what: "Firefox's A on seat 1" });
  await waitFor(() => reportsOf(2).some((r) => r.buttons === 0x2000), { timeout: 15000, what: "Chromium's B on seat 2" });
  assert.ok(!reportsOf(1).some((r) => r.buttons === 0x2000), 'seat 1 never got B');
  assert.ok(!reportsOf(2).some((r) => r.buttons === 0x1000), 'seat 2 never got A');

  // The VP8 encoder stops with the last VP8 player; H.264 goes on for Chromium.
  await fox.close();
  await waitFor(() => host.log().includes('VP8: codificador detenido (sin jugadores)'), { timeout: 20000, what: 'the VP8 encoder to stop' });
  const before = (await chrome.evaluate(INBOUND)).framesDecoded;
  await waitFor(async () => (await chrome.evaluate(INBOUND)).framesDecoded > before + 30, { what: 'Chromium still decoding' });
  await chrome.close();
});

test('a player whose answer rejects the video gets sound and input, and its page says why there is no picture', async () => {
  const page = await joinFirefox(2, 'Sin video', [NO_COMMON_VIDEO_SCRIPT]);
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  await waitFor(async () => /^Mando \d$/.test(await text('#seat')), { timeout: 20000, what: 'seated' });
  await waitFor(async () => /^m=video 0 /m.test(await page.evaluate(ANSWER)), { what: 'an answer that rejects the video' });
  await waitFor(() => page.$eval('#notice', (n) => !n.hidden && n.offsetParent !== null), { timeout: 15000, what: 'the notice' });
  assert.match(await text('#notice-text'), /shares no video format with the host/);
  await waitFor(() => /Jugador \w+ \(Sin video\): sin códec de vídeo en común/.test(host.log()), { what: "the host's line" });

  const audio = await waitFor(async () => {
    const counts = await page.evaluate(INBOUND);
    return counts.audioPackets >= 100 ? counts : null;
  }, { timeout: 20000, what: 'audio at the player without video' });
  assert.ok(audio.audioBytes > audio.audioPackets * 10, `audio packets carry sound: ${JSON.stringify(audio)}`);
  assert.equal(audio.framesDecoded, 0);
  await heardTone(page, 'the player without video');

  const seat = Number((await text('#seat')).slice(-1));
  await page.evaluate((pad) => { window.__pad = pad; }, padPressing(3));
  await waitFor(() => reportsOf(seat).some((r) => r.buttons === 0x8000), { timeout: 15000, what: 'Y on the seat of the player without video' });
  assert.match(host.log(), /input channel open/);
  await page.close();
});
