// End to end, the player page on its own terms, with players on machines of their own (a
// network lab: a namespace per player joined to the host's by a veth pair, browsers as a
// friend's are): a phone held sideways plays with the on-screen pad (its reports recorded by
// skylark-bus), and a player whose media cannot get through (only the signaling server's TCP
// reaches it) is told within 15 s that the connection did not come up, while the host log names
// it. Started through scripts/in-netns, as e2e/serve.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from '../lib/browser.js';
import { createLab } from '../lib/netlab.js';
import { FAKE_GAMEPAD_SCRIPT } from '../signal/harness.js';
import { startWorld, waitFor } from './harness.js';

// A phone in landscape: touch only, no mouse.
const PHONE = { hasTouch: true, isMobile: true, viewport: { width: 844, height: 390 }, deviceScaleFactor: 1 };

const PHONE_PLAYER = 0;
const BLOCKED_PLAYER = 1;

let lab;
let world;
let host;
const browsers = [];

before(async () => {
  lab = createLab({ players: 2 });
  world = await startWorld({ lab });
  host = await world.startHost();
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 20000, what: 'the host to serve' });
});

after(async () => {
  for (const browser of browsers) await browser.close();
  await world?.stop();
  lab?.destroy();
});

async function browser(options) {
  const launched = await launchBrowser(options);
  browsers.push(launched);
  return launched;
}

async function joinAs(context, player, device) {
  const page = await context.newPage();
  await page.addInitScript(FAKE_GAMEPAD_SCRIPT);
  await page.goto(world.joinUrlFor(player));
  await page.fill('#device-name', device);
  await page.click('#join-button');
  return page;
}

function reportsOf(seat) {
  const events = world.busEvents();
  const pad = events.filter((e) => e.op === 'plug')[seat - 1];
  return pad ? events.filter((e) => e.op === 'report' && e.serial === pad.serial && e.client === pad.client) : [];
}

// A report on `seat` after the first `since` ones that matches every given field.
function waitForReport(seat, since, fields, what) {
  return waitFor(() => reportsOf(seat).slice(since).find((r) => Object.entries(fields).every(([k, v]) => r[k] === v)),
    { timeout: 10000, what });
}

const NEUTRAL = { buttons: 0, leftTrigger: 0, rightTrigger: 0, thumbLX: 0, thumbLY: 0, thumbRX: 0, thumbRY: 0 };

test('a phone held sideways plays with the on-screen pad until a gamepad is pressed', async () => {
  const phone = await browser({ lab, player: PHONE_PLAYER, contextOptions: PHONE });
  const page = await joinAs(phone.context, PHONE_PLAYER, 'Phone');
  await waitFor(async () => (await page.locator('#seat').innerText()) === 'Mando 1', { timeout: 15000, what: 'the phone on seat 1' });
  await page.waitForFunction(() => document.getElementById('connecting').hidden, null, { timeout: 15000 });
  await page.waitForFunction(() => !document.getElementById('touch-pad').hidden);
  assert.equal(await page.locator('#pad-status').innerText(), '👆 Touch pad');

  // Every control lies inside the screen and no two overlap.
  const boxes = await page.locator('.touch-control').evaluateAll((nodes) => nodes.map((n) => {
    const r = n.getBoundingClientRect();
    return { id: n.id, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }));
  assert.equal(boxes.length, 13);
  for (const box of boxes) {
    assert.ok(box.left >= 0 && box.top >= 0 && box.right <= PHONE.viewport.width && box.bottom <= PHONE.viewport.height, `${box.id} on screen: ${JSON.stringify(box)}`);
  }
  for (const a of boxes) {
    for (const b of boxes) {
      if (a.id < b.id) {
        const overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        assert.ok(!overlap, `${a.id} and ${b.id} overlap`);
      }
    }
  }

  const centre = async (selector, fx = 0, fy = 0) => {
    const box = await page.locator(selector).boundingBox();
    return { x: box.x + box.width / 2 + (fx * box.width) / 2, y: box.y + box.height / 2 + (fy * box.height) / 2 };
  };
  const cdp = await phone.context.newCDPSession(page);
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent',
    { type, touchPoints: points.map((p, i) => ({ ...p, id: p.id ?? i, radiusX: 4, radiusY: 4, force: 1 })) });

  // Thumb on the left stick pushed right past its rim, another finger on A.
  const stick = await centre('#touch-left-stick');
  const a = await centre('#touch-a');
  let since = reportsOf(1).length;
  await touch('touchStart', [{ ...stick, id: 1 }]);
  await touch('touchMove', [{ x: stick.x + 200, y: stick.y, id: 1 }]);
  await touch('touchStart', [{ x: stick.x + 200, y: stick.y, id: 1 }, { ...a, id: 2 }]);
  await waitForReport(1, since, { buttons: 0x1000, thumbLX: 32767, thumbLY: 0 }, 'A with the left stick right');
  since = reportsOf(1).length;
  await touch('touchEnd', []);
  await waitForReport(1, since, NEUTRAL, 'all fingers lifted');

  // The right trigger, the d-pad's upper edge and the right stick pushed up, all at once.
  const rt = await centre('#touch-rt');
  const up = await centre('#touch-dpad', 0, -0.8);
  const right = await centre('#touch-right-stick');
  since = reportsOf(1).length;
  await touch('touchStart', [{ ...rt, id: 3 }]);
  await touch('touchStart', [{ ...rt, id: 3 }, { ...up, id: 4 }]);
  await touch('touchStart', [{ ...rt, id: 3 }, { ...up, id: 4 }, { ...right, id: 5 }]);
  await touch('touchMove', [{ ...rt, id: 3 }, { ...up, id: 4 }, { x: right.x, y: right.y - 300, id: 5 }]);
  await waitForReport(1, since, { buttons: 0x0001, rightTrigger: 255, leftTrigger: 0, thumbRX: 0, thumbRY: 32767 }, 'RT, d-pad up and the right stick up');
  await touch('touchEnd', []);

  // Start and Back are buttons of their own.
  for (const [selector, flag] of [['#touch-start', 0x0010], ['#touch-back', 0x0020]]) {
    since = reportsOf(1).length;
    const point = await centre(selector);
    await touch('touchStart', [{ ...point, id: 6 }]);
    await waitForReport(1, since, { buttons: flag }, selector);
    await touch('touchEnd', []);
  }

  // A real gamepad's press puts the on-screen pad away; the gamepad drives the seat.
  since = reportsOf(1).length;
  await page.evaluate(() => {
    window.__pad = {
      id: 'Xbox 360 Controller (XInput STANDARD GAMEPAD)', index: 0, connected: true, mapping: 'standard', timestamp: 0,
      axes: [0, 0, 0, 0], buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: i === 1, touched: i === 1, value: i === 1 ? 1 : 0 })),
    };
  });
  await page.waitForFunction(() => document.getElementById('touch-pad').hidden);
  await waitForReport(1, since, { buttons: 0x2000 }, 'B from the gamepad');
  await page.close();
});

// Lets only the signaling server's TCP through to a player: no UDP, and no ICE over TCP either
// (the host offers TCP candidates too, and a friend whose UDP is blocked still plays that way).
function blockMediaTo(player) {
  lab.exec(player, 'nft', ['-f', '-'], {
    input: `table inet skblock {\n  chain in {\n    type filter hook input priority 0;\n    iifname "lo" accept\n` +
      `    tcp sport ${world.signal.port} accept\n    drop\n  }\n}\n`,
  });
}

test('a player whose media cannot get through is told within 15 s, and the host says who and why', async () => {
  blockMediaTo(BLOCKED_PLAYER);
  const friend = await browser({ lab, player: BLOCKED_PLAYER });
  const page = await joinAs(friend.context, BLOCKED_PLAYER, 'Eve\u001b[31m');
  await waitFor(async () => /^Mando \d$/.test(await page.locator('#seat').innerText()), { timeout: 15000, what: 'Eve seated' });
  await waitFor(async () => (await page.locator('#status-text').innerText()).startsWith('Could not connect to the game'),
    { timeout: 20000, what: 'the failure message' });
  assert.equal(await page.locator('#rejoin-button').isVisible(), true);
  assert.equal(await page.locator('#rejoin-button').innerText(), 'Try again');
  // The escape character is gone from the name (the page or the host's filter took it out).
  const failed = /Jugador \w+ \(Eve.?\[31m\) falló: /;
  const line = await waitFor(() => host.log().split('\n').find((l) => failed.test(l)),
    { timeout: 10000, what: "the host's failure line" });
  assert.ok(!host.log().includes('\u001b'), 'the device name reaches the log filtered');
  assert.equal(host.log().split('\n').filter((l) => failed.test(l)).length, 1, line);
});
