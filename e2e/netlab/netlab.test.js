// The network lab itself: the links carry traffic, the token bucket holds a rate and can be
// changed mid-run, the loss rule drops about the share asked for, per player, and nothing is
// left behind. Runs as root (it makes namespaces).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { nodeIn as runNodeIn } from '../lib/namespaces.js';
import { createLab } from '../lib/netlab.js';

const lab = createLab({ players: 2 });
after(() => lab.destroy());

// A node program run in a namespace of the lab; resolves with its standard output.
function nodeIn(side, source, args = []) {
  return runNodeIn(lab.wrap, side, source, args);
}

// Counts what arrives on a port and prints JSON once the traffic has stopped for a second (or
// after 30 s): TCP bytes with the time from the first to the last, or UDP datagrams.
const RECEIVER = `
const [proto, port] = process.argv.slice(1);
let bytes = 0, datagrams = 0, first = 0, last = 0, idle;
const done = () => { console.log(JSON.stringify({ bytes, datagrams, seconds: (last - first) / 1000 })); process.exit(0); };
const arrived = (n) => {
  const now = Date.now();
  if (!first) first = now;
  last = now; bytes += n; datagrams++;
  clearTimeout(idle); idle = setTimeout(done, 1000);
};
if (proto === 'tcp') {
  require('net').createServer((s) => s.on('data', (d) => arrived(d.length))).listen(Number(port));
} else {
  const u = require('dgram').createSocket({ type: 'udp4', recvBufferSize: 4 << 20 });
  u.on('message', (m) => arrived(m.length));
  u.bind(Number(port));
}
setTimeout(done, 30000);
`;

// Sends as fast as TCP allows for `amount` seconds, or `amount` datagrams of 200 bytes, ten
// every 10 ms.
const SENDER = `
const [proto, address, port, amount] = process.argv.slice(1);
if (proto === 'tcp') {
  const s = require('net').connect(Number(port), address);
  const chunk = Buffer.alloc(64 * 1024);
  const pump = () => { while (s.write(chunk)); };
  s.on('connect', () => { pump(); setTimeout(() => { s.destroy(); process.exit(0); }, Number(amount) * 1000); });
  s.on('drain', pump); s.on('error', () => process.exit(1));
} else {
  const u = require('dgram').createSocket('udp4');
  let sent = 0;
  const timer = setInterval(() => {
    for (let i = 0; i < 10 && sent < Number(amount); i++, sent++) u.send(Buffer.alloc(200), Number(port), address);
    if (sent >= Number(amount)) { clearInterval(timer); setTimeout(() => process.exit(0), 300); }
  }, 10);
}
`;

async function waitBound(side, port, proto) {
  const sockets = proto === 'tcp' ? ['-ltn'] : ['-lun'];
  for (let i = 0; i < 200; i++) {
    if ((lab.exec(side, 'ss', sockets) || '').includes(`:${port} `)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing bound to ${proto} ${port}`);
}

// TCP throughput from the host to a player over about `seconds`, in Mbit/s.
async function throughput(player, seconds = 2) {
  const port = 5201;
  const received = nodeIn(player, RECEIVER, ['tcp', String(port)]);
  await waitBound(player, port, 'tcp');
  await nodeIn('host', SENDER, ['tcp', lab.players[player].address, String(port), String(seconds)]);
  const result = JSON.parse(await received);
  assert.ok(result.seconds > 1, `traffic flowed for ${result.seconds} s`);
  return (result.bytes * 8) / result.seconds / 1e6;
}

// Sends `count` UDP datagrams from the host to a player; returns how many arrived.
async function udpDelivered(player, count) {
  const port = 5202;
  const received = nodeIn(player, RECEIVER, ['udp', String(port)]);
  await waitBound(player, port, 'udp');
  await nodeIn('host', SENDER, ['udp', lab.players[player].address, String(port), String(count)]);
  return JSON.parse(await received).datagrams;
}

test('names are unique per run and interface names fit the kernel limit', () => {
  const other = createLab();
  try {
    assert.notEqual(other.host.ns, lab.host.ns);
    for (const player of [...lab.players, ...other.players]) {
      assert.ok(player.dev.length <= 15 && player.hostDev.length <= 15, `${player.dev} / ${player.hostDev}`);
    }
    assert.deepEqual(lab.players.map((p) => [p.hostAddress, p.address]), [['10.77.0.1', '10.77.0.2'], ['10.77.1.1', '10.77.1.2']]);
  } finally {
    other.destroy();
  }
  const listed = execFileSync('ip', ['netns', 'list']).toString();
  assert.ok(!listed.includes(other.host.ns), 'a destroyed lab leaves no namespace behind');
});

test('each player namespace sees only its own link and loopback', () => {
  const links = lab.exec(0, 'ip', ['-o', 'link', 'show']).trim().split('\n').map((l) => l.split(': ')[1].split('@')[0]);
  assert.deepEqual(links.sort(), ['lo', lab.players[0].dev].sort());
});

test('the token bucket holds the rate, changes mid-run and is lifted again', async () => {
  lab.limit(8, 0);
  const limited = await throughput(0);
  assert.ok(limited > 8 * 0.6 && limited < 8 * 1.15, `8 Mbit/s limit carried ${limited.toFixed(2)} Mbit/s`);
  const other = await throughput(1);
  assert.ok(other > 8 * 1.5, `player 1 is not limited by player 0's limit (${other.toFixed(2)} Mbit/s)`);
  lab.limit(2, 0);
  const lower = await throughput(0);
  assert.ok(lower > 2 * 0.6 && lower < 2 * 1.15, `2 Mbit/s limit carried ${lower.toFixed(2)} Mbit/s`);
  assert.ok(lab.uplinkStats(0).packets > 0);
  lab.limit(null, 0);
  const free = await throughput(0);
  assert.ok(free > 8 * 1.5, `lifted limit carried ${free.toFixed(2)} Mbit/s`);
});

test('random loss drops about the share asked for, only at that player, and stops', async () => {
  lab.limit(null);
  const count = 2000;
  for (const ratio of [0.02, 0.2]) {
    lab.loss(ratio, 0);
    const delivered = await udpDelivered(0, count);
    const { seen, dropped } = lab.lossCounters(0);
    assert.ok(seen >= count, `the rule saw ${seen} of ${count} datagrams`);
    // The binomial spread over 2000 datagrams is well inside these margins.
    const share = dropped / seen;
    assert.ok(share > ratio * 0.4 && share < ratio * 1.8 + 0.01, `asked ${ratio}, dropped ${share.toFixed(4)}`);
    assert.ok(delivered <= count - dropped, `${delivered} delivered, ${dropped} dropped`);
  }
  assert.equal(lab.lossCounters(1).dropped, 0, 'player 1 has no loss rule');
  // A starved receiver may overflow its socket buffer now and then; the rule would drop tens.
  assert.ok(await udpDelivered(1, 500) >= 495, 'player 1 loses nothing');
  lab.loss(0, 0);
  assert.deepEqual(lab.lossCounters(0), { seen: 0, dropped: 0 }, 'the rule is gone');
  assert.ok(await udpDelivered(0, 500) >= 495, 'no loss after the rule is removed');
});

test('limits and loss outside their range are refused', () => {
  for (const [call, args] of [[lab.limit, [-1]], [lab.limit, [1e6]], [lab.loss, [1.5]], [lab.loss, [-0.1]], [lab.limit, [4, 7]]]) {
    assert.throws(() => call(...args));
  }
});
