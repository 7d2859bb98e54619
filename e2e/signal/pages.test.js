// Browser tests of the player page and the host page against a private skylark-signal and a
// scripted host. Run inside a network namespace with only loopback (scripts/in-netns), as
// e2e/signal.cmake does: Chromium must not reach anything else.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../lib/browser.js';
import { FAKE_GAMEPAD_SCRIPT, PEER_SPY_SCRIPT, scriptedHost, startSignal, waitFor } from './harness.js';

// A second address on lo: a page loaded through it connects from a non-loopback address,
// like a browser on another machine.
const REMOTE_ADDRESS = '10.77.0.1';

let browser;
let context;
const cleanups = [];

before(async () => {
  execFileSync('ip', ['addr', 'add', `${REMOTE_ADDRESS}/32`, 'dev', 'lo']);
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
  await browser?.close();
});

async function signal(args) {
  const server = await startSignal(args);
  cleanups.push(() => server.stop());
  return server;
}

async function newPage(url, { gamepad = false } = {}) {
  const page = await context.newPage();
  cleanups.push(() => page.close());
  if (gamepad) await page.addInitScript(FAKE_GAMEPAD_SCRIPT);
  await page.addInitScript(PEER_SPY_SCRIPT);
  if (url) await page.goto(url);
  return page;
}

async function joinAs(page, device) {
  await page.fill('#device-name', device);
  await page.click('#join-button');
}

const text = (page, selector) => page.locator(selector).innerText();

function standardPad(pressed, values = {}) {
  return Array.from({ length: 17 }, (_, i) => {
    const value = values[i] ?? (pressed.includes(i) ? 1 : 0);
    return { pressed: value > 0.5, touched: value > 0, value };
  });
}

test('a player joins, plays the stream and sends its gamepad and keyboard', async () => {
  const server = await signal();
  const host = await scriptedHost(context, server);
  const player = await newPage(`${server.base}${host.joinPath}`, { gamepad: true });

  await joinAs(player, 'Salón TV');
  const pending = await host.next('client:pending');
  assert.equal(pending.device, 'Salón TV');
  assert.equal(pending.ip, '127.0.0.1');
  await waitFor(async () => (await text(player, '#status-text')).includes('Waiting'), { what: 'waiting text' });

  await host.send({ type: 'host:grant', clientId: pending.clientId });
  assert.equal((await host.next('client:assigned')).slot, 1);
  await waitFor(async () => (await text(player, '#seat')) === 'Mando 1', { what: 'seat badge' });

  // Video and audio play (the host's offer is answered), the connection comes up.
  await player.waitForFunction(() => {
    const video = document.getElementById('video');
    return video.videoWidth === 320 && video.currentTime > 0 && video.srcObject.getAudioTracks().length === 1;
  }, null, { timeout: 20000 });
  await waitFor(() => host.page.evaluate((id) => window.__sk.states[id] === 'connected', pending.clientId), { what: 'connected' });
  await player.waitForFunction(() => document.getElementById('connecting').hidden);

  // A pad: A, RB, d-pad up, right trigger fully in, left stick up-right, right stick half left.
  await player.evaluate((buttons) => {
    window.__pad = { id: 'Test Pad (STANDARD GAMEPAD)', index: 0, connected: true, mapping: 'standard', axes: [1, -1, -0.5, 0], buttons, timestamp: 1 };
  }, standardPad([0, 5, 12], { 7: 1 }));
  const expected = [0x53, 1, 0x21, 0x04, 0xff, 0x7f, 0xff, 0x7f, 0x00, 0xc0, 0x00, 0x00, 0, 255];
  const withoutSequence = (bytes) => [bytes[0], bytes[1], ...bytes.slice(4)];
  await waitFor(async () => (await host.input(pending.clientId)).some((m) => m.length === 16 && withoutSequence(m).join() === expected.join()),
    { what: 'the pad message at the host' });
  // Unchanged pad: refreshed every 100 ms without any change (ten refreshes are given five
  // times the time they need), each message with a number of its own. The channel is unordered
  // and never retransmits, so numbers may arrive out of order or go missing.
  const before = (await host.input(pending.clientId)).length;
  const messages = await waitFor(async () => {
    const all = await host.input(pending.clientId);
    return all.length - before >= 10 ? all : null;
  }, { timeout: 5000, what: 'ten refreshes of an unchanged pad' });
  const sequences = messages.map((m) => m[2] | (m[3] << 8));
  assert.equal(new Set(sequences).size, sequences.length, `numbers repeat: ${sequences}`);

  // Without a pad, the keyboard: Space is A.
  await player.evaluate(() => { window.__pad = null; });
  await player.keyboard.down('Space');
  await waitFor(async () => (await host.input(pending.clientId)).some((m) => withoutSequence(m).join() === [0x53, 1, 1, 0, ...Array(10).fill(0)].join()),
    { what: 'the keyboard message at the host' });
  await player.keyboard.up('Space');

  await player.click('#stats-button');
  await waitFor(async () => /fps/.test(await text(player, '#stats')), { what: 'statistics' });
  assert.match(await text(player, '#stats'), /320×240/);

  // Latency: a total that adds up its parts (each rounded to a millisecond), the host's part
  // unknown and so left out ("≥"), and a smoothness figure from the frames shown.
  const overlay = await waitFor(async () => {
    const shown = await text(player, '#stats');
    return /latency ≥\d/.test(shown) && /frames late \d/.test(shown) ? shown : null;
  }, { timeout: 15000, what: 'latency and smoothness in the overlay' });
  const latency = overlay.match(/latency ≥(\d+) ms = network (\d+) \+ buffer (\d+) \+ decode (\d+) \+ display (\d+) \+ host —/);
  assert.ok(latency, overlay);
  const [total, network, buffer, decode, display] = latency.slice(1).map(Number);
  assert.ok(Math.abs(total - (network + buffer + decode + display)) <= 2, overlay);
  assert.ok(network < 50, `loopback network part: ${overlay}`);
  assert.ok(buffer < 1000 && decode < 200, overlay);
  // The scripted host paints 30 frames a second; a busy machine may show fewer.
  assert.ok(display >= 20 && display <= 200, `one frame of the stream: ${overlay}`);
  const smooth = overlay.match(/frames late (\d+\.\d) % {2}spread (\d+\.\d) ms/);
  assert.ok(smooth && Number(smooth[1]) <= 100, overlay);
});

test('the host page shows players and windows, and its buttons send the right messages', async () => {
  const server = await signal();
  const host = await scriptedHost(context, server, { autoOffer: false });
  const first = await newPage(`${server.base}${host.joinPath}`);
  await joinAs(first, 'Ana');
  const ana = await host.next('client:pending');
  await host.send({ type: 'host:grant', clientId: ana.clientId });
  await host.next('client:assigned');
  const second = await newPage(`${server.base}${host.joinPath}`);
  await joinAs(second, 'Bea');
  const bea = await host.next('client:pending');

  const panel = await newPage(`${server.base}/host`);
  const rows = panel.locator('#players tbody tr');
  await waitFor(async () => (await rows.count()) === 2, { what: 'two players listed' });
  assert.equal(await rows.nth(0).locator('td').nth(0).innerText(), ana.clientId.slice(0, 6));
  assert.equal(await rows.nth(0).locator('td').nth(1).innerText(), 'Ana');
  assert.equal(await rows.nth(0).locator('td').nth(2).innerText(), '127.0.0.1');
  assert.equal(await rows.nth(0).locator('select').inputValue(), '1');
  assert.match(await rows.nth(1).innerText(), /Bea[\s\S]*waiting for approval/);
  assert.ok((await panel.inputValue('#join-link')).endsWith(host.joinPath));

  // Windows from the host, choices back to it.
  await host.send({ type: 'host:windows', windows: ['Juego', 'Editor'], current: 'Juego' });
  await waitFor(async () => (await text(panel, '#current-window')) === 'Juego', { what: 'current window' });
  const options = await panel.locator('#window-select option').evaluateAll((all) => all.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options.map(([value]) => value), ['__AUTO__', '', 'Juego', 'Editor']);
  for (const title of ['Editor', '', '__AUTO__']) {
    await panel.selectOption('#window-select', title);
    await panel.click('#capture-button');
    assert.deepEqual(await host.next('host:setWindow'), { type: 'host:setWindow', title });
  }

  // Link figures from the host: the seated player's row shows them, the waiting one none.
  assert.equal(await rows.nth(0).locator('td.bandwidth').innerText(), 'measuring…');
  await host.send({ type: 'host:stats', encoderKbps: 3200,
    clients: [{ clientId: ana.clientId, estimateKbps: 3500, rttMs: 41, lossPercent: 1.25 }] });
  await waitFor(async () => (await rows.nth(0).locator('td.bandwidth').innerText()) === '3.5 Mb/s · 41 ms · 1.3 % lost',
    { what: 'the estimate in the player row' });
  assert.equal(await rows.nth(1).locator('td.bandwidth').innerText(), '–');
  assert.equal(await text(panel, '#stream-rate'), 'The game is sent at 3.2 Mb/s.');

  // Another seat.
  await rows.nth(0).locator('select').selectOption('3');
  assert.deepEqual(await host.next('client:assigned'), { type: 'client:assigned', clientId: ana.clientId, slot: 3 });
  await waitFor(async () => (await text(first, '#seat')) === 'Mando 3', { what: 'new seat on the player page' });

  // Denied, then kicked.
  await host.send({ type: 'host:deny', clientId: bea.clientId });
  await waitFor(async () => (await text(second, '#status-text')).includes('did not let you in'), { what: 'denied text' });
  assert.equal(await second.locator('#rejoin-button').isVisible(), true);
  await waitFor(async () => (await rows.count()) === 1, { what: 'denied player gone from the list' });
  panel.once('dialog', (dialog) => dialog.accept());
  await rows.nth(0).locator('button.kick').click();
  assert.deepEqual(await host.next('client:kick'), { type: 'client:kick', clientId: ana.clientId });
  await waitFor(async () => (await text(first, '#status-text')).includes('removed you'), { what: 'kicked text' });

  // The host going away reaches the players and the page.
  const third = await newPage(`${server.base}${host.joinPath}`);
  await joinAs(third, 'Carla');
  await host.next('client:pending');
  await host.close();
  await waitFor(async () => (await text(third, '#status-text')).includes('host stopped'), { what: 'host gone text' });
  await waitFor(async () => (await text(panel, '#session-status')) === 'Host stopped', { what: 'host page ended' });
});

test('the join page explains a dead link and a lost server', async () => {
  const server = await signal();
  const host = await scriptedHost(context, server, { autoOffer: false });
  const stale = await newPage(`${server.base}/join/not-a-session`);
  await joinAs(stale, 'Phone');
  await waitFor(async () => (await text(stale, '#status-text')).includes('not valid'), { what: 'unknown text' });

  const player = await newPage(`${server.base}${host.joinPath}`);
  await joinAs(player, 'Phone');
  await host.next('client:pending');
  // The name is remembered for next time.
  const again = await newPage(`${server.base}${host.joinPath}`);
  assert.equal(await again.inputValue('#device-name'), 'Phone');

  await server.stop();
  await waitFor(async () => (await text(player, '#status-text')).includes('lost'), { what: 'lost text' });
  assert.equal(await player.locator('#rejoin-button').isVisible(), true);
});

test('the host page refuses a foreign origin and a remote address without the key', async () => {
  const server = await signal();
  await scriptedHost(context, server, { autoOffer: false });

  const remote = await newPage(`http://${REMOTE_ADDRESS}:${server.port}/host`);
  await waitFor(async () => (await text(remote, '#session-status')) === 'Not allowed', { what: 'remote refusal' });
  assert.equal(await remote.locator('#players-card').isVisible(), false);

  const local = await newPage(`${server.base}/host`);
  await waitFor(async () => (await local.inputValue('#host-link')).includes('key='), { what: 'host key link' });
  const key = new URL(await local.inputValue('#host-link')).searchParams.get('key');
  const withKey = await newPage(`http://${REMOTE_ADDRESS}:${server.port}/host?key=${key}`);
  await waitFor(async () => (await text(withKey, '#session-status')) === 'Session open', { what: 'remote page with key' });
  assert.equal(await withKey.locator('#remote-control').isVisible(), false);  // the key is not shown on

  // Another site open in the same browser cannot reach the WebSocket.
  const tryWebSocket = (page, url) => page.evaluate((target) => new Promise((resolve) => {
    const ws = new WebSocket(target);
    ws.onopen = () => { ws.close(); resolve('open'); };
    ws.onerror = () => resolve('refused');
  }), url);
  const site = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><title>Another site</title>');
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => { site.close(resolve); site.closeAllConnections(); }));
  const sitePort = site.address().port;
  const foreign = await newPage(`http://127.0.0.1:${sitePort}/`);
  assert.equal(await tryWebSocket(foreign, `ws://127.0.0.1:${server.port}/ws`), 'refused');
  assert.equal(await tryWebSocket(local, `ws://127.0.0.1:${server.port}/ws`), 'open');
  const refusal = `refused a WebSocket from 127.0.0.1 opened by http://127.0.0.1:${sitePort}`;
  await waitFor(() => server.log().includes(refusal), { what: 'the refusal in the server log' });
});

// skylark-host's kind of offer: GStreamer webrtcbin with H.264 (96), Opus (111) and "input".
function startWebrtcbinHost(server) {
  const child = spawn('/usr/bin/python3', [fileURLToPath(new URL('./webrtcbin_host.py', import.meta.url)), `ws://127.0.0.1:${server.port}/ws`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const events = [];
  let errors = '';
  let buffered = '';
  child.stdout.on('data', (data) => {
    buffered += data;
    const lines = buffered.split('\n');
    buffered = lines.pop();
    for (const line of lines) if (line.trim()) events.push(JSON.parse(line));
  });
  child.stderr.on('data', (data) => { errors += data; });
  cleanups.push(async () => { child.kill('SIGTERM'); });
  const find = (predicate, what) => waitFor(() => events.find(predicate), { timeout: 20000, what: `${what} (host stderr: ${errors.slice(-500)})` });
  return { events, find };
}

test('the player page plays a webrtcbin offer of H.264 and Opus and feeds its input channel', async () => {
  const server = await signal();
  const host = startWebrtcbinHost(server);
  const created = await host.find((e) => e.event === 'created', 'host:created');
  const player = await newPage(`${server.base}${created.joinPath}`, { gamepad: true });
  const warnings = [];
  player.on('console', (message) => { if (message.type() === 'warning') warnings.push(message.text()); });
  await joinAs(player, 'Consola');
  const pending = await host.find((e) => e.event === 'pending', 'client:pending');
  assert.equal(pending.device, 'Consola');

  await player.waitForFunction(() => {
    const video = document.getElementById('video');
    return video.videoWidth === 320 && video.currentTime > 0.5 && video.srcObject.getAudioTracks().length === 1;
  }, null, { timeout: 30000 });
  await host.find((e) => e.event === 'state' && e.state === 'connected', 'webrtcbin connected');
  // What the browser negotiated: exactly the host's codecs and payload types.
  const inbound = await player.evaluate(async () => {
    const stats = await window.__peers.at(-1).getStats();
    const codecs = {};
    stats.forEach((entry) => { if (entry.type === 'codec') codecs[entry.id] = entry; });
    const found = {};
    stats.forEach((entry) => {
      if (entry.type === 'inbound-rtp') found[entry.kind] = { mimeType: codecs[entry.codecId]?.mimeType.toLowerCase(), payloadType: codecs[entry.codecId]?.payloadType };
    });
    return found;
  });
  assert.deepEqual(inbound, { video: { mimeType: 'video/h264', payloadType: 96 }, audio: { mimeType: 'audio/opus', payloadType: 111 } });

  await player.evaluate((buttons) => {
    window.__pad = { id: 'Test Pad', index: 0, connected: true, mapping: 'standard', axes: [0, 1, 0, 0], buttons, timestamp: 1 };
  }, standardPad([1, 16], { 6: 0.5 }));
  // B and guide, left trigger half in, left stick fully down.
  const expected = [0x53, 1, 0x02, 0x40, 0, 0, 0x00, 0x80, 0, 0, 0, 0, 128, 0];
  await host.find((e) => e.event === 'input' && e.bytes.length === 16 &&
    [e.bytes[0], e.bytes[1], ...e.bytes.slice(4)].join() === expected.join(), 'the pad message at webrtcbin');
  // Every trickled candidate was taken, though its media id is not one of the offer's.
  assert.deepEqual(warnings.filter((w) => w.includes('skylark')), []);
});
