// End to end: the demo game served by skylark-host to two Chromium players through
// skylark-signal, with the controllers recorded by skylark-bus. Run inside a network namespace
// with only loopback (scripts/in-netns), as e2e/serve.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from '../lib/browser.js';
import { FAKE_GAMEPAD_SCRIPT } from '../signal/harness.js';
import { DOMINANT_FREQUENCY, startWorld, waitFor } from './harness.js';

// The demo game's picture (demo/DemoPicture.h): eight bars across the top 55 %, read at 27.5 %
// of the height, and a 16-cell frame counter across the bottom 20 %, read at 90 %.
const BARS = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255], [0, 0, 0]];
const COLOUR_TOLERANCE = 48;  // H.264 and the YUV round trip move flat colours by a few steps
const TONE_HZ = 440;

const READ_PICTURE = () => {
  const video = document.getElementById('video');
  if (!video || video.readyState < 2 || video.videoWidth === 0) return null;
  const w = video.videoWidth;
  const h = video.videoHeight;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  g.drawImage(video, 0, 0, w, h);
  const at = (fx, fy) => Array.from(g.getImageData(Math.floor(fx * w), Math.floor(fy * h), 1, 1).data.slice(0, 3));
  const bars = Array.from({ length: 8 }, (_, i) => at((i + 0.5) / 8, 0.275));
  let counter = 0;
  for (let bit = 0; bit < 16; bit++) {
    const [r, gr, b] = at((bit + 0.5) / 16, 0.9);
    counter = counter * 2 + ((299 * r + 587 * gr + 114 * b) / 1000 > 128 ? 1 : 0);
  }
  return { width: w, height: h, bars, counter };
};

function barsMatch(bars, reversed) {
  return bars.every((colour, i) => {
    const want = BARS[reversed ? 7 - i : i];
    return colour.every((c, k) => Math.abs(c - want[k]) <= COLOUR_TOLERANCE);
  });
}

function standardPad({ pressed = [], axes = [0, 0, 0, 0], lt = 0, rt = 0 }) {
  const buttons = Array.from({ length: 17 }, (_, i) => {
    const value = i === 6 ? lt : i === 7 ? rt : pressed.includes(i) ? 1 : 0;
    return { pressed: value > 0.5, touched: value > 0, value };
  });
  return { id: 'Xbox 360 Controller (XInput STANDARD GAMEPAD)', index: 0, connected: true, mapping: 'standard', timestamp: 0, axes, buttons };
}

let world;
let browser;

before(async () => {
  world = await startWorld();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await world?.stop();
});

async function joinAs(device) {
  const page = await browser.context.newPage();
  await page.addInitScript(FAKE_GAMEPAD_SCRIPT);
  await page.goto(world.joinUrl);
  await page.fill('#device-name', device);
  await page.click('#join-button');
  return page;
}

async function picture(page, what) {
  return waitFor(() => page.evaluate(READ_PICTURE), { timeout: 20000, what });
}

// Report lines of the bus record for the controller plugged `seat`-th (seats fill in order).
function reportsOf(seat) {
  const events = world.busEvents();
  const plugs = events.filter((e) => e.op === 'plug');
  const pad = plugs[seat - 1];
  return pad ? events.filter((e) => e.op === 'report' && e.serial === pad.serial && e.client === pad.client) : [];
}

test('two players see and hear the game, play on their own seats, are kicked and follow a window switch', async () => {
  const host = await world.startHost();
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { what: 'the host to serve' });
  assert.match(host.log(), /Juego detectado: "Skylark Demo Game"/);

  const ana = await joinAs('Ana');
  await waitFor(async () => (await ana.locator('#seat').innerText()) === 'Mando 1', { timeout: 15000, what: 'Ana on seat 1' });
  const bea = await joinAs('Bea');
  await waitFor(async () => (await bea.locator('#seat').innerText()) === 'Mando 2', { timeout: 15000, what: 'Bea on seat 2' });
  assert.match(host.log(), /AUTO-APPROVE: Ana/);

  // Both decode the demo game's picture, and its counter moves.
  for (const [name, page] of [['Ana', ana], ['Bea', bea]]) {
    const first = await picture(page, `video at ${name}`);
    // The game's 1280x720, or a step of the rate control's size ladder (full, 3/4, 1/2, 1/3):
    // on a loaded machine the path estimate may dip while two players join.
    const ladder = [[1280, 720], [960, 540], [640, 360], [426, 240]].map(String);
    assert.ok(ladder.includes(String([first.width, first.height])), `${name}'s video size: ${first.width}x${first.height}`);
    await waitFor(async () => barsMatch((await page.evaluate(READ_PICTURE)).bars, false), { what: `the colour bars at ${name}` });
    const a = (await page.evaluate(READ_PICTURE)).counter;
    await new Promise((r) => setTimeout(r, 500));
    const b = (await page.evaluate(READ_PICTURE)).counter;
    assert.ok(b > a, `${name}'s frame counter moves (${a} -> ${b})`);
  }

  // Both hear the tone.
  for (const [name, page] of [['Ana', ana], ['Bea', bea]]) {
    const tone = await waitFor(async () => {
      const heard = await page.evaluate(DOMINANT_FREQUENCY);
      return heard && heard.db > -80 && Math.abs(heard.hz - TONE_HZ) < 12 ? heard : null;
    }, { timeout: 15000, what: `the ${TONE_HZ} Hz tone at ${name}` });
    assert.ok(Math.abs(tone.hz - TONE_HZ) < 12);
  }

  // Each gamepad drives its own seat's controller.
  await ana.evaluate((pad) => { window.__pad = pad; }, standardPad({ pressed: [0, 12], axes: [0.5, -1, 0, 0], lt: 1 }));
  await bea.evaluate((pad) => { window.__pad = pad; }, standardPad({ pressed: [1], axes: [0, 0, -1, 0], rt: 0.5 }));
  const anaReport = await waitFor(() => reportsOf(1).find((r) => r.buttons === (0x1000 | 0x0001)), { timeout: 10000, what: "Ana's report" });
  assert.equal(anaReport.leftTrigger, 255);
  assert.equal(anaReport.rightTrigger, 0);
  assert.ok(Math.abs(anaReport.thumbLX - 16384) <= 1, `thumbLX ${anaReport.thumbLX}`);
  assert.equal(anaReport.thumbLY, 32767);  // stick up is positive in the Xbox report
  const beaReport = await waitFor(() => reportsOf(2).find((r) => r.buttons === 0x2000), { timeout: 10000, what: "Bea's report" });
  assert.equal(beaReport.rightTrigger, 128);
  assert.equal(beaReport.thumbRX, -32768);
  assert.ok(!reportsOf(1).some((r) => r.buttons === 0x2000), "Bea's buttons never reach seat 1");

  // A kick from the host page removes Bea within a second; her seat goes neutral.
  const panel = await browser.context.newPage();
  await panel.goto(`${world.signal.base}/host`);
  const rows = panel.locator('#players tbody tr');
  await waitFor(async () => (await rows.count()) === 2, { what: 'two players on the host page' });
  const beaRow = rows.filter({ hasText: 'Bea' });
  panel.once('dialog', (dialog) => dialog.accept());
  const reportsBefore = reportsOf(2).length;
  const kickedAt = Date.now();
  await beaRow.locator('button.kick').click();
  await waitFor(() => /Peer \w+ desconectado \(Mando 2 liberado\)/.test(host.log()), { timeout: 3000, what: 'Bea removed' });
  assert.ok(Date.now() - kickedAt < 1500, `removed after ${Date.now() - kickedAt} ms`);
  const neutral = await waitFor(() => reportsOf(2).slice(reportsBefore).find((r) => r.buttons === 0 && r.leftTrigger === 0 &&
    r.rightTrigger === 0 && r.thumbLX === 0 && r.thumbLY === 0 && r.thumbRX === 0 && r.thumbRY === 0), { what: 'neutral report on seat 2' });
  assert.ok(neutral);

  // A window switch from the host page: the player follows to the new game.
  await world.startGame(['--reverse-bars', '--tone', '0'], 'Otro Juego');
  await waitFor(async () => (await panel.locator('#window-select option').allInnerTexts()).includes('Otro Juego'),
    { timeout: 5000, what: 'the new window on the host page' });
  await panel.selectOption('#window-select', 'Otro Juego');
  await panel.click('#capture-button');
  await waitFor(() => host.log().includes('Cambiando captura a: "Otro Juego"'), { what: 'the switch' });
  await waitFor(async () => {
    const now = await ana.evaluate(READ_PICTURE);
    return now && barsMatch(now.bars, true);
  }, { timeout: 10000, what: 'the new window at Ana' });

  // Ctrl+C: the host ends cleanly and unplugs the controllers.
  const code = await host.stop('SIGINT', 15000);
  assert.equal(code, 0, host.log());
  const unplugged = world.busEvents().filter((e) => e.op === 'unplug').length;
  assert.equal(unplugged, 2, 'both controllers unplugged');
});
