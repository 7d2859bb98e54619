// End to end: the host waits for its configured window, then the person at the PC answers
// the approval dialog (through xdotool): one player let in, one turned away, and one who gives
// up while waiting has the dialog taken away. The host page answers the same question, and
// the first answer closes the other prompt. Run inside a network namespace with only loopback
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

test('the host page answers the same question as the dialog, and the first answer wins', async () => {
  const host = await world.startHost({ autoApprove: false, window: 'Late Game' });
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 15000, what: 'the host serving' });
  const panel = await browser.context.newPage();
  await panel.goto(`${world.signal.base}/host`);
  const row = (device) => panel.locator('#players tbody tr', { hasText: device });

  const cases = [
    // who joins, how it is answered, what the player then sees
    { device: 'Dan', answer: 'page:Let in', seated: true },
    { device: 'Eve', answer: 'page:Turn away', seated: false },
    { device: 'Fay', answer: 'dialog:s', seated: true },
  ];
  for (const { device, answer, seated } of cases) {
    const player = await joinAs(device);
    const dialog = await waitFor(() => dialogs()[0], { what: `${device}'s dialog` });
    await row(device).getByRole('button', { name: `Let in: ${device}` }).waitFor({ timeout: 10000 });
    const [where, what] = answer.split(':');
    if (where === 'page') {
      await row(device).getByRole('button', { name: `${what}: ${device}` }).click();
    } else {
      pressKey(dialog, what);
    }
    // Whichever answered, the other prompt closes at once.
    await waitFor(() => dialogs().length === 0, { what: `${device}'s dialog closed after "${answer}"` });
    await waitFor(async () => (await row(device).locator('button.let-in, button.turn-away').count()) === 0
      || (await row(device).count()) === 0, { what: `${device}'s buttons gone from the page` });
    if (seated) {
      await waitFor(async () => /^Mando \d$/.test(await player.locator('#seat').innerText()), { timeout: 15000, what: `${device} seated` });
      assert.match(host.log(), new RegExp(`Host GRANTED access to ${device}\\n`));
    } else {
      await waitFor(async () => (await player.locator('#status-text').innerText()).includes('did not let you in'), { what: `${device} turned away` });
      assert.match(host.log(), new RegExp(`Host DENIED access to ${device}\\n`));
      assert.equal(await row(device).count(), 0, `${device} is off the list`);
    }
    if (where === 'page') assert.match(host.log(), /La página del host respondió por /);
  }
  assert.equal(await host.stop('SIGINT', 15000), 0, host.log());
});
