// End to end: a friend on another machine (a network lab namespace, Chromium as a friend's,
// without camera or microphone permission) opens the https:// join link of the certificate
// skylark-signal made for this PC. Their page is a secure context with the Gamepad API, and a
// gamepad drives their seat; the same page over plain http:// is not a secure context. Started through
// scripts/in-netns, as e2e/serve.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from '../lib/browser.js';
import { createLab } from '../lib/netlab.js';
import { FAKE_GAMEPAD_SCRIPT } from '../signal/harness.js';
import { startWorld, waitFor } from './harness.js';

let lab;
let world;
let friend;

before(async () => {
  lab = createLab({ players: 1, subnet: '10.78' });
  world = await startWorld({ lab });
  const host = await world.startHost();
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 20000, what: 'the host to serve' });
  // The friend accepted the one-time warning about the PC's own certificate.
  friend = await launchBrowser({ lab, player: 0, contextOptions: { ignoreHTTPSErrors: true } });
});

after(async () => {
  await friend?.close();
  await world?.stop();
  lab?.destroy();
});

test('a remote player over the generated HTTPS is a secure context and its gamepad drives its seat', async () => {
  assert.match(world.signal.log(), /certificate SHA-256 fingerprint: ([0-9A-F]{2}:){31}[0-9A-F]{2}/);
  const https = world.joinUrlFor(0).replace(/^http:/, 'https:');
  const cases = [
    { url: world.joinUrlFor(0).replace(/^https:/, 'http:'), secure: false },
    { url: https, secure: true },
  ];
  for (const { url, secure } of cases) {
    const page = await friend.context.newPage();
    // Whether the browser itself offers gamepads here, before the test's stand-in pad replaces it.
    await page.addInitScript(() => { window.__gamepadApi = typeof navigator.getGamepads === 'function'; });
    await page.addInitScript(FAKE_GAMEPAD_SCRIPT);
    await page.goto(url);
    assert.equal(await page.evaluate(() => window.isSecureContext), secure, url);
    // (Chromium still lists the API on plain pages; what matters is that it is there over HTTPS.)
    if (secure) assert.equal(await page.evaluate(() => window.__gamepadApi), true, url);
    if (!secure) {
      await page.close();
      continue;
    }
    await page.fill('#device-name', 'Remote');
    await page.click('#join-button');
    await waitFor(async () => /^Mando \d$/.test(await page.locator('#seat').innerText()), { timeout: 20000, what: 'seated over HTTPS' });
    const plugs = () => world.busEvents().filter((e) => e.op === 'plug');
    await waitFor(() => plugs().length > 0, { what: 'a pad plugged for the seat' });
    const pad = plugs()[0];
    await page.evaluate(() => {
      window.__pad = {
        id: 'Xbox 360 Controller (XInput STANDARD GAMEPAD)', index: 0, connected: true, mapping: 'standard', timestamp: 0,
        axes: [0, 0, 0, 0], buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: i === 0, touched: i === 0, value: i === 0 ? 1 : 0 })),
      };
    });
    // A on the gamepad reaches the seat's virtual pad.
    await waitFor(() => world.busEvents().some((e) => e.op === 'report' && e.serial === pad.serial && e.buttons === 0x1000),
      { timeout: 15000, what: 'A from the gamepad on the seat' });
    await page.close();
  }
});
