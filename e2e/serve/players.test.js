// End to end, with players on another machine of a LAN (a network lab: the whole system in the
// host namespace, Chromium as a friend's browser in a player namespace):
// - players who come and go leave nothing behind in the host: its threads and open descriptors
//   return to where they were (read from /proc);
// - a player who joined late keeps hearing the game across a window switch, which restarts
//   the audio encoder's clock.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';

import { launchBrowser } from '../lib/browser.js';
import { createLab } from '../lib/netlab.js';
import { startWorld, waitFor } from './harness.js';

const SOAK_CYCLES = 8;
const FIRST_TONE_HZ = 440;  // the demo game's
const SECOND_TONE_HZ = 660;  // the window switched to
const TONE_TOLERANCE_HZ = 12;  // 5.9 Hz per bin at 48 kHz with 8192 points
const AUDIBLE_DB = -80;
const SWITCH_HEARD_WITHIN_MS = 1000;

let lab;
let world;
let browser;

before(async () => {
  lab = createLab({ players: 1 });
  world = await startWorld({ lab });
  browser = await launchBrowser({ lab, player: 0 });
});

after(async () => {
  await browser?.close();
  await world?.stop();
  lab?.destroy();
});

function hostProcess(host) {
  const pid = host.child.pid;
  const count = (what) => readdirSync(`/proc/${pid}/${what}`).length;
  const rssKb = () => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)?.[1] ?? 0);
  return { now: () => ({ threads: count('task'), descriptors: count('fd'), rssKb: rssKb() }) };
}

async function join(name) {
  const page = await browser.context.newPage();
  await page.goto(world.joinUrlFor(0));
  await page.fill('#device-name', name);
  await page.click('#join-button');
  return page;
}

async function videoPlays(page, what) {
  await waitFor(() => page.evaluate(() => {
    const video = document.getElementById('video');
    return Boolean(video && video.readyState >= 2 && video.videoWidth > 0);
  }), { timeout: 20000, what });
}

function departures(host) {
  return (host.log().match(/Peer \w+ desconectado/g) || []).length;
}

test('players who join, watch and leave give back the host\'s threads and descriptors', async () => {
  const host = await world.startHost();
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 20000, what: 'the host to serve' });
  const proc = hostProcess(host);

  // One player first: what the host keeps for the whole session (encoder, audio capture,
  // GStreamer's own threads) is made then.
  const cycle = async (index) => {
    const page = await join(`Soak ${index}`);
    await videoPlays(page, `video for player ${index}`);
    const before = departures(host);
    await page.close();
    await waitFor(() => departures(host) > before, { timeout: 15000, what: `player ${index} to be removed` });
  };
  await cycle(0);
  const settle = async () => {
    let last = proc.now();
    await waitFor(() => {
      const now = proc.now();
      const same = now.threads === last.threads && now.descriptors === last.descriptors;
      last = now;
      return same;
    }, { timeout: 10000, interval: 500, what: 'the host to settle' }).catch(() => {});
    return last;
  };
  const baseline = await settle();

  for (let i = 1; i <= SOAK_CYCLES; i++) await cycle(i);

  let now = proc.now();
  const released = await waitFor(() => {
    now = proc.now();
    return now.threads <= baseline.threads && now.descriptors <= baseline.descriptors;
  }, { timeout: 20000, interval: 250, what: 'threads and descriptors back at the baseline' }).then(() => true, () => false);
  // Figures for the record (memory is reported, not judged: the allocator keeps what it got).
  console.log(`after ${SOAK_CYCLES} players: threads ${now.threads} (baseline ${baseline.threads}), ` +
    `descriptors ${now.descriptors} (baseline ${baseline.descriptors}), RSS ${now.rssKb} kB (baseline ${baseline.rssKb} kB)`);
  assert.ok(released, `after ${SOAK_CYCLES} players left the host holds ${now.threads - baseline.threads} more threads ` +
    `and ${now.descriptors - baseline.descriptors} more descriptors than after the first`);
  assert.equal(departures(host), SOAK_CYCLES + 1);
  const code = await host.stop('SIGINT', 15000);
  assert.equal(code, 0, host.log());
});

// Samples the dominant frequency of the page's audio every 100 ms into window.__tones, with the
// time of each sample on the wall clock (the host's log lines carry the same clock).
const LISTEN = async () => {
  const stream = document.getElementById('video').srcObject;
  const context = new AudioContext();
  await context.resume();
  const analyser = context.createAnalyser();
  analyser.fftSize = 8192;
  analyser.smoothingTimeConstant = 0;  // each sample on its own: no lag behind a change
  context.createMediaStreamSource(new MediaStream(stream.getAudioTracks())).connect(analyser);
  const levels = new Float32Array(analyser.frequencyBinCount);
  window.__tones = [];
  window.__listening = setInterval(() => {
    analyser.getFloatFrequencyData(levels);
    let best = 1;
    for (let i = 2; i < levels.length; i++) if (levels[i] > levels[best]) best = i;
    window.__tones.push({ at: Date.now(), hz: (best * context.sampleRate) / analyser.fftSize, db: levels[best] });
    if (window.__tones.length > 1200) window.__tones.shift();  // two minutes at most
  }, 100);
};

function heard(sample, hz) {
  return sample.db > AUDIBLE_DB && Math.abs(sample.hz - hz) < TONE_TOLERANCE_HZ;
}

test('a player who joined late keeps hearing a tone through a window switch, then the new window', async () => {
  const host = await world.startHost();
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 20000, what: 'the host to serve' });
  // Started after the host has settled on the demo game, which it then keeps.
  await world.startGame(['--reverse-bars', '--tone', String(SECOND_TONE_HZ)], 'Otro Juego');

  const ana = await join('Ana');
  await videoPlays(ana, 'video at Ana');
  // Five seconds of audio go by before Bea joins: her first packet carries a large count.
  await new Promise((r) => setTimeout(r, 5000));
  const bea = await join('Bea');
  await videoPlays(bea, 'video at Bea');
  await bea.evaluate(LISTEN);
  await waitFor(async () => (await bea.evaluate(() => window.__tones.slice(-3))).some((s) => heard(s, FIRST_TONE_HZ)),
    { timeout: 15000, what: `the ${FIRST_TONE_HZ} Hz tone at Bea` });

  // The host page on the game PC switches the window.
  const pcBrowser = await launchBrowser({ lab, player: 'host' });
  try {
    await switchAndListen(host, bea, pcBrowser);
  } finally {
    await pcBrowser.close();  // a browser left open would keep this test process alive
  }
  const code = await host.stop('SIGINT', 15000);
  assert.equal(code, 0, host.log());
});

async function switchAndListen(host, bea, pcBrowser) {
  const panel = await pcBrowser.context.newPage();
  await panel.goto(`http://127.0.0.1:${world.signal.port}/host`);
  await waitFor(async () => (await panel.locator('#window-select option').allInnerTexts()).includes('Otro Juego'),
    { timeout: 10000, what: 'the new window on the host page' });
  await panel.selectOption('#window-select', 'Otro Juego');
  await panel.click('#capture-button');
  const switchLine = await waitFor(() => host.log().match(/\[(\d+)\]\[INFO \] Cambiando captura a: "Otro Juego"/),
    { timeout: 10000, what: 'the switch' });
  const switchedAt = Number(switchLine[1]);

  const tone = await waitFor(async () => (await bea.evaluate(() => window.__tones))
    .find((s) => s.at > switchedAt && heard(s, SECOND_TONE_HZ)), { timeout: 15000, what: `the ${SECOND_TONE_HZ} Hz tone at Bea` })
    .catch(() => null);
  const after = (await bea.evaluate(() => window.__tones)).filter((s) => s.at > switchedAt);
  assert.ok(tone, `Bea never heard ${SECOND_TONE_HZ} Hz after the switch: ${JSON.stringify(after.slice(0, 40))}`);
  console.log(`Bea heard the new window ${tone.at - switchedAt} ms after the switch`);
  // Her audio never stalls: every sample of the first second after the switch carries a tone,
  // the old window's until the new one's arrives.
  // The page samples every 100 ms when it gets the time; a busy machine gives it fewer turns,
  // so the allowance for one unlucky sample scales with how many there were.
  const firstSecond = after.filter((s) => s.at <= switchedAt + SWITCH_HEARD_WITHIN_MS);
  assert.ok(firstSecond.length >= 2, `too few samples in the second after the switch: ${firstSecond.length}`);
  const silent = firstSecond.filter((s) => !heard(s, FIRST_TONE_HZ) && !heard(s, SECOND_TONE_HZ));
  assert.ok(silent.length <= Math.floor(firstSecond.length / 8),
    `Bea's audio stalls after the switch: ${JSON.stringify(firstSecond)}`);
  // And it stays: no gap of silence once it is there.
  await waitFor(async () => (await bea.evaluate(() => window.__tones)).filter((s) => s.at > tone.at).length >= 20,
    { timeout: 5000, what: 'two more seconds of samples' });
  const later = (await bea.evaluate(() => window.__tones)).filter((s) => s.at > tone.at).slice(0, 20);
  const missing = later.filter((s) => !heard(s, SECOND_TONE_HZ));
  assert.ok(missing.length <= 2, `the tone drops out after the switch: ${JSON.stringify(missing)}`);

  await bea.evaluate(() => clearInterval(window.__listening));
}
