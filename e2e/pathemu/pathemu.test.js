// The path emulator measured from outside: round trips against twice the one-way delay, a TCP
// upload against the rate limit, UDP probes against the loss, a rate change mid-run, and
// nothing left behind. Runs as root inside a namespace of its own (scripts/in-netns); the
// margins allow for a loaded two-core machine.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { nodeIn as runNodeIn } from '../lib/namespaces.js';
import { createPath } from '../lib/pathemu.js';

const ONE_WAY_MS = 30;
const path = await createPath({ up: `delay=${ONE_WAY_MS}ms`, down: `delay=${ONE_WAY_MS}ms`, seed: 7 });
after(() => path.destroy());

// A node program run in a namespace of the path; resolves with its standard output.
function nodeIn(side, source, args = []) {
  return runNodeIn(path.wrap, side, source, args);
}

// Echoes UDP datagrams back, or only counts them ("count"), then prints the count once nothing
// has arrived for a second (or after 25 s).
const UDP_PEER = `
const [mode, port] = process.argv.slice(1);
const u = require('dgram').createSocket({ type: 'udp4', recvBufferSize: 4 << 20 });
let received = 0, idle;
const done = () => { console.log(JSON.stringify({ received })); process.exit(0); };
u.on('message', (m, from) => {
  received++;
  if (mode === 'echo') u.send(m, from.port, from.address);
  clearTimeout(idle); idle = setTimeout(done, 1000);
});
u.bind(Number(port), () => console.error('bound'));
setTimeout(done, 25000);
`;

// Sends `count` datagrams, one every `gapMs`; prints the round trips of those echoed back.
const UDP_PROBE = `
const [address, port, count, gapMs] = process.argv.slice(1);
const u = require('dgram').createSocket('udp4');
const sentAt = new Map(), rtts = [];
u.on('message', (m) => { const t = sentAt.get(m.readUInt32BE(0)); if (t !== undefined) rtts.push(Number(process.hrtime.bigint() - t) / 1e6); });
let sent = 0;
const timer = setInterval(() => {
  const b = Buffer.alloc(200); b.writeUInt32BE(sent);
  sentAt.set(sent, process.hrtime.bigint());
  u.send(b, Number(port), address);
  if (++sent >= Number(count)) { clearInterval(timer); setTimeout(() => { console.log(JSON.stringify({ rtts })); process.exit(0); }, 1500); }
}, Number(gapMs));
`;

// Starts the player's UDP end; resolves once it is bound, with `done`: a promise of its count.
async function udpPeer(mode, port) {
  const done = nodeIn('player', UDP_PEER, [mode, String(port)]);
  for (let i = 0; i < 100; i++) {
    if ((path.exec('player', 'ss', ['-lun']) || '').includes(`:${port} `)) return { done };
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing bound to udp ${port}`);
}

async function probe(count, gapMs, port) {
  const peer = await udpPeer('echo', port);
  const { rtts } = JSON.parse(await nodeIn('host', UDP_PROBE, [path.player.address, String(port), String(count), String(gapMs)]));
  const { received } = JSON.parse(await peer.done);
  return { rtts, received };
}

test('round trips take twice the one-way delay', async (t) => {
  const { rtts } = await probe(40, 25, 5401);
  assert.ok(rtts.length >= 38, `${rtts.length} of 40 echoes came back`);
  const sorted = [...rtts].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  t.diagnostic(`round trips: shortest ${sorted[0].toFixed(2)} ms, median ${median.toFixed(2)} ms`);
  assert.ok(sorted[0] >= 2 * ONE_WAY_MS - 0.5, `shortest round trip ${sorted[0].toFixed(2)} ms`);
  // A loaded machine adds scheduling delay at both ends and in the forwarder; not 25 ms of it.
  assert.ok(median <= 2 * ONE_WAY_MS + 25, `median round trip ${median.toFixed(2)} ms`);
});

test('a TCP upload is held to the rate limit', async (t) => {
  await path.set('up', 'delay=10ms,rate=8mbit,queue=100ms');
  await path.set('down', 'delay=10ms');
  const upload = await path.upload({ seconds: 4, port: 5402 });
  const report = await upload.result;
  assert.ok(report?.end?.sum_received, 'iperf3 reported');
  const mbit = report.end.sum_received.bits_per_second / 1e6;
  t.diagnostic(`upload through 8 Mbit/s: ${mbit.toFixed(2)} Mbit/s`);
  assert.ok(mbit > 8 * 0.6 && mbit < 8 * 1.1, `8 Mbit/s limit carried ${mbit.toFixed(2)} Mbit/s`);
  const counters = await path.counters();
  assert.ok(counters.up.forwarded > 1000, `forwarded ${counters.up.forwarded}`);
});

test('UDP probes are lost in the share configured, and the forwarder counts them', async (t) => {
  await path.set('up', 'rate=off,loss=10%');
  const before = (await path.counters()).up;
  const count = 1000;
  const { rtts, received } = await probe(count, 2, 5403);
  const after = (await path.counters()).up;
  // The binomial spread over 1000 probes is under 10; a starved receiver may miss a few more.
  assert.ok(received > 850 && received < 945, `${received} of ${count} probes arrived at 10 % loss`);
  const lostByEmulator = after.droppedByLoss - before.droppedByLoss;
  t.diagnostic(`${received} of ${count} probes arrived; the forwarder lost ${lostByEmulator}`);
  assert.ok(lostByEmulator >= count - received - 5 && lostByEmulator <= count - received + 5,
    `the forwarder lost ${lostByEmulator}, ${count - received} missing`);
  assert.ok(rtts.length <= received);
  await path.set('up', 'loss=0');
});

test('a rate change mid-run takes effect', async (t) => {
  await path.set('up', 'rate=20mbit,queue=100ms');
  const upload = await path.upload({ seconds: 8, port: 5404 });
  await new Promise((r) => setTimeout(r, 3500));
  await path.set('up', 'rate=4mbit');
  const report = await upload.result;
  const rates = report.intervals.map((i) => i.sum.bits_per_second / 1e6);
  assert.ok(rates.length >= 8, `${rates.length} intervals`);
  const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
  // The sender's per-second counts swing with the queue's fill; three seconds average it out.
  const before = mean(rates.slice(1, 3));
  const afterChange = mean(rates.slice(5, 8));
  t.diagnostic(`per second: ${rates.map((r) => r.toFixed(1)).join(' ')} Mbit/s`);
  assert.ok(before > 20 * 0.6 && before < 20 * 1.15, `before the change ${before.toFixed(2)} Mbit/s`);
  assert.ok(afterChange > 4 * 0.5 && afterChange < 4 * 1.3, `after the change ${afterChange.toFixed(2)} Mbit/s`);
});

test('the forwarder stops on SIGTERM with its counters, and nothing is left behind', async () => {
  const counters = await path.destroy();
  for (const side of ['up', 'down']) assert.ok(counters[side]?.forwarded > 0, `${side}: ${JSON.stringify(counters[side])}`);
  const listed = execFileSync('ip', ['netns', 'list']).toString();
  for (const ns of Object.values(path.ns)) assert.ok(!listed.includes(ns), `${ns} removed`);
});
