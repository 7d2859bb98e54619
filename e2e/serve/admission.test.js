// End to end: the host waits for its configured window, then the person at the PC answers
// the approval dialog (through xdotool): one player let in, one turned away, and one who gives
// up while waiting has the dialog taken away. Run inside a network namespace with only loopback
// (scripts/in-netns), as e2e/serve.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from '../lib/browser.js';
import { startWorld, waitFor, xdotool } from './harness.js';

let world;
let browser;

before(async () => {
  world = await startWorld({ startDemo: false });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await world?.stop();
});

async function joinAs(device) {
  const page = await browser.context.newPage();
  await page.goto(world.joinUrl);
  await page.fill('#device-name', device);
  await page.click('#join-button');
  return page;
}

// The approval dialogs on the display.
function dialogs() {
  try {
    return xdotool(world, ['search', '--name', 'Solicitud de acceso']).split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool exits 1 when it finds nothing
  }
}

// A key typed on the dialog as a person would: focus it, then press and release the key on the
// keyboard (XTest), so that the release goes wherever the focus is once the dialog is gone.
function pressKey(window, key) {
  xdotool(world, ['windowfocus', '--sync', window]);
  xdotool(world, ['key', key]);
}

test('the host waits for its window, then asks the person at the PC about each player', async () => {
  const host = await world.startHost({ autoApprove: false, window: 'Late Game' });
  await waitFor(() => host.log().includes('Esperando la ventana que contenga: "Late Game"  (abre el juego)'),
    { what: 'the wait for the window' });
  // The reminder comes while the host is still waiting: nothing is captured before the window exists.
  await waitFor(() => host.log().includes('...sigo esperando "Late Game" — abre el juego (o cambia en /host)'),
    { timeout: 20000, what: 'the reminder after 5 s' });
  assert.ok(!host.log().includes('Host serving.'), 'no capture before the window exists');
  await world.startGame(['--size', '800x450'], 'Late Game');
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 15000, what: 'capture to start once the window is there' });
  assert.match(host.log(), /WgcCapture: capturing window "Late Game"/);

  // Ana asks: a dialog appears; "s" lets her in.
  const ana = await joinAs('Ana');
  await waitFor(() => host.log().includes('ACCESS REQUEST from Ana (127.0.0.1) — esperando aprobación del host'), { what: 'the request' });
  const first = await waitFor(() => dialogs()[0], { what: "Ana's dialog" });
  pressKey(first, 's');
  await waitFor(async () => (await ana.locator('#seat').innerText()) === 'Mando 1', { timeout: 15000, what: 'Ana seated' });
  assert.match(host.log(), /Host GRANTED access to Ana\n/);
  await waitFor(() => ana.evaluate(() => document.getElementById('video').videoWidth === 800), { timeout: 15000, what: "Ana's video" });

  // Bea asks: Return on the dialog's default answer (No) turns her away.
  const bea = await joinAs('Bea');
  // Ana's dialog is gone; X may give Bea's the same window id.
  await waitFor(() => host.log().includes('ACCESS REQUEST from Bea'), { what: "Bea's request" });
  const second = await waitFor(() => dialogs()[0], { what: "Bea's dialog" });
  pressKey(second, 'Return');
  await waitFor(async () => (await bea.locator('#status-text').innerText()).includes('did not let you in'), { what: 'Bea turned away' });
  assert.match(host.log(), /Host DENIED access to Bea\n/);
  assert.equal(dialogs().length, 0, 'both dialogs closed');
  assert.ok(!/Cliente \w+ entra como Mando 2/.test(host.log()), 'nobody on seat 2');

  // Cid asks, then gives up and closes the page: the question is withdrawn, its dialog closes.
  const cid = await joinAs('Cid');
  await waitFor(() => host.log().includes('ACCESS REQUEST from Cid'), { what: "Cid's request" });
  await waitFor(() => dialogs()[0], { what: "Cid's dialog" });
  await cid.close();
  await waitFor(() => /Solicitud de acceso de \S+ retirada\n/.test(host.log()), { what: "Cid's request withdrawn" });
  await waitFor(() => dialogs().length === 0, { what: "Cid's dialog closed" });
  assert.ok(!/access to Cid/.test(host.log()), 'Cid was neither let in nor turned away');

  assert.equal(await host.stop('SIGINT', 15000), 0, host.log());
});
