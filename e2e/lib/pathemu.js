// A path with the internet's manners between a host and a player: three namespaces, the host's
// and the player's joined through a middle namespace where sk-pathemu (e2e/pathemu/) forwards
// every frame with one-way delay, jitter, a rate limit with a bloated drop-tail queue, random and
// bursty loss, each direction on its own and changeable mid-run. This kernel has no netem.
//
//   const path = await createPath({ up: 'delay=20ms,rate=8mbit,queue=300ms', down: 'delay=20ms' });
//   await path.set('up', 'rate=4mbit');          // mid-run; 'down' or 'both' likewise
//   const upload = await path.upload({ seconds: 10 });   // a competing TCP upload (iperf3)
//   spawn(...path.wrap('host', 'skylark-host', args));
//   const counters = await path.destroy();       // also runs on process exit (without counters)
//
// "up" is the host's uplink (host towards player), "down" the other way. Addresses: host
// 10.78.0.1, player 10.78.0.2 (one subnet: the middle forwards Ethernet frames, ARP included);
// the netlab's 10.77.x is left alone. Offloads are off on all four veth ends, or the forwarder
// would see frames larger than the MTU. Names carry this process's id and a random tag;
// namespaces left behind by a run that was killed outright are removed by the next run. Needs
// root, ethtool and iperf3.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';

import { cleanUpOnExit, run, sweepAbandoned } from './namespaces.js';

const PREFIX = 'skpe';
const READY_TIMEOUT_MS = 5000;
const REPLY_TIMEOUT_MS = 3000;
const STOP_TIMEOUT_MS = 3000;

// "pathemu: up forwarded 1, dropped by queue 2, dropped by loss 3, send failed 4" lines.
export function parseCounters(text) {
  const counters = {};
  const pattern = /pathemu: (up|down) forwarded (\d+), dropped by queue (\d+), dropped by loss (\d+), send failed (\d+)/g;
  for (const m of text.matchAll(pattern)) {
    counters[m[1]] = { forwarded: Number(m[2]), droppedByQueue: Number(m[3]), droppedByLoss: Number(m[4]), sendFailed: Number(m[5]) };
  }
  return counters;
}

const paths = new Set();
let exitHookInstalled = false;

function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  cleanUpOnExit(() => {
    for (const path of [...paths]) path.destroyNow();
  });
}

// Lines of a child's standard output, and a way to wait for the first one that matches.
function lineReader(stream) {
  let buffer = '';
  let text = '';
  const waiters = new Set();
  stream.on('data', (chunk) => {
    text += chunk;
    buffer += chunk;
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      for (const waiter of [...waiters]) waiter(line);
    }
  });
  return {
    text: () => text,
    waitFor(test, timeoutMs, what) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`sk-pathemu: no ${what} within ${timeoutMs} ms`));
        }, timeoutMs);
        const check = (line) => {
          if (!test(line)) return;
          clearTimeout(timer);
          waiters.delete(check);
          resolve(line);
        };
        waiters.add(check);
      });
    },
  };
}

// Builds the topology and starts the forwarder. Options: up, down (profile texts, see
// e2e/pathemu/PathEmu.cpp), schedule ("10:rate=5mbit,..."), seed, binDir (where sk-pathemu is;
// default SK_BIN_DIR or build/bin).
export async function createPath({ up = '', down = '', schedule = '', seed = 1, binDir } = {}) {
  sweepAbandoned(new RegExp(`^${PREFIX}-(\\d+)-[0-9a-f]+-[hmp]$`));
  installExitHook();
  const tag = randomBytes(3).toString('hex');
  const ns = { host: `${PREFIX}-${process.pid}-${tag}-h`, middle: `${PREFIX}-${process.pid}-${tag}-m`, player: `${PREFIX}-${process.pid}-${tag}-p` };
  // Interface names stay under 15 characters.
  const dev = { host: `pe${tag}h`, middleHost: `pe${tag}mh`, middlePlayer: `pe${tag}mp`, player: `pe${tag}p` };
  const created = [];
  const children = new Set();
  let emulator = null;
  let destroyed = false;

  const path = { tag, ns, dev, host: { address: '10.78.0.1' }, player: { address: '10.78.0.2' } };

  const namespaceOf = (side) => {
    if (!ns[side]) throw new Error(`no namespace "${side}"`);
    return ns[side];
  };
  path.wrap = (side, command, args = []) => ['ip', ['netns', 'exec', namespaceOf(side), command, ...args]];
  path.exec = (side, command, args = [], options = {}) => run(...path.wrap(side, command, args), options);

  // Synchronous teardown for the exit hook and failures: kills what is left, removes namespaces.
  path.destroyNow = () => {
    if (destroyed) return;
    destroyed = true;
    paths.delete(path);
    for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    for (const name of created.reverse()) run('ip', ['netns', 'del', name], { allowFail: true });
  };

  // Stops the forwarder (SIGTERM, so it prints its counters) and removes everything; returns
  // the counters, { up: {...}, down: {...} }, or {} when the forwarder had already gone.
  path.destroy = async () => {
    let counters = {};
    if (!destroyed && emulator && emulator.child.exitCode === null && emulator.child.signalCode === null) {
      const exited = new Promise((resolve) => emulator.child.once('exit', resolve));
      emulator.child.kill('SIGTERM');
      const timer = new Promise((resolve) => setTimeout(resolve, STOP_TIMEOUT_MS));
      await Promise.race([exited, timer]);
      counters = parseCounters(emulator.output.text());
    }
    path.destroyNow();
    return counters;
  };

  const spawnIn = (side, command, args) => {
    const child = spawn(...path.wrap(side, command, args), { stdio: ['pipe', 'pipe', 'pipe'] });
    children.add(child);
    child.on('exit', () => children.delete(child));
    return child;
  };

  try {
    for (const side of ['host', 'middle', 'player']) {
      run('ip', ['netns', 'add', ns[side]]);
      created.push(ns[side]);
      run('ip', ['-n', ns[side], 'link', 'set', 'lo', 'up']);
      // No IPv6 chatter (router and neighbour solicitations) through the emulator's counters.
      run('ip', ['netns', 'exec', ns[side], 'sysctl', '-qw', 'net.ipv6.conf.all.disable_ipv6=1', 'net.ipv6.conf.default.disable_ipv6=1']);
    }
    run('ip', ['link', 'add', dev.host, 'netns', ns.host, 'type', 'veth', 'peer', 'name', dev.middleHost, 'netns', ns.middle]);
    run('ip', ['link', 'add', dev.player, 'netns', ns.player, 'type', 'veth', 'peer', 'name', dev.middlePlayer, 'netns', ns.middle]);
    run('ip', ['-n', ns.host, 'addr', 'add', `${path.host.address}/24`, 'dev', dev.host]);
    run('ip', ['-n', ns.player, 'addr', 'add', `${path.player.address}/24`, 'dev', dev.player]);
    for (const [side, name] of [['host', dev.host], ['middle', dev.middleHost], ['middle', dev.middlePlayer], ['player', dev.player]]) {
      run('ip', ['netns', 'exec', ns[side], 'ethtool', '-K', name, 'tso', 'off', 'gso', 'off', 'gro', 'off', 'tx', 'off']);
      run('ip', ['-n', ns[side], 'link', 'set', name, 'up']);
    }

    const program = join(binDir || process.env.SK_BIN_DIR || 'build/bin', 'sk-pathemu');
    const args = ['--host-dev', dev.middleHost, '--player-dev', dev.middlePlayer, '--seed', String(seed)];
    if (up) args.push('--up', up);
    if (down) args.push('--down', down);
    if (schedule) args.push('--schedule', schedule);
    const child = spawnIn('middle', program, args);
    let errors = '';
    child.stderr.on('data', (d) => { errors += d; });
    const output = lineReader(child.stdout);
    emulator = { child, output };
    const failed = new Promise((resolve, reject) => child.once('exit', (code) => reject(new Error(`sk-pathemu exited (${code}): ${errors.trim()}`))));
    failed.catch(() => {});
    await Promise.race([output.waitFor((line) => line === 'pathemu: ready', READY_TIMEOUT_MS, 'ready line'), failed]);
  } catch (error) {
    path.destroyNow();
    throw error;
  }
  paths.add(path);

  // Changes a direction's profile ('up', 'down' or 'both') mid-run; resolves once applied.
  path.set = async (side, profile) => {
    if (!['up', 'down', 'both'].includes(side)) throw new Error(`side must be up, down or both, not ${side}`);
    if (/[\n\s]/.test(profile)) throw new Error(`a profile has no spaces or line breaks: "${profile}"`);
    const line = side === 'both' ? profile : `${side} ${profile}`;
    const applied = emulator.output.waitFor((l) => l === `pathemu: applied ${line}`, REPLY_TIMEOUT_MS, `answer to "${line}"`);
    emulator.child.stdin.write(`${line}\n`);
    await applied;
  };

  // The forwarder's counters so far.
  path.counters = async () => {
    const before = emulator.output.text().length;
    const done = emulator.output.waitFor((l) => l.startsWith('pathemu: down forwarded'), REPLY_TIMEOUT_MS, 'counters');
    emulator.child.stdin.write('stats\n');
    await done;
    return parseCounters(emulator.output.text().slice(before));
  };

  // Waits until something listens on a TCP port in a namespace (bounded).
  const waitListening = async (side, port) => {
    for (let i = 0; i < 100; i++) {
      if ((path.exec(side, 'ss', ['-ltn']) || '').includes(`:${port} `)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`nothing listens on ${side} port ${port}`);
  };

  // A TCP upload from the host to the player with Debian's iperf3 (server in the player's
  // namespace, client in the host's) for `seconds`. Resolves once it runs, with `result`: a
  // promise of iperf3's JSON report (null when it failed).
  path.upload = async ({ seconds = 10, port = 5301, interval = 1 } = {}) => {
    const server = spawnIn('player', 'iperf3', ['-s', '-1', '-p', String(port)]);
    await waitListening('player', port);
    const client = spawnIn('host', 'iperf3', ['-c', path.player.address, '-p', String(port), '-t', String(seconds), '-i', String(interval), '-J']);
    let json = '';
    client.stdout.on('data', (d) => { json += d; });
    const timer = setTimeout(() => { client.kill('SIGKILL'); server.kill('SIGKILL'); }, (seconds + 15) * 1000);
    const result = new Promise((resolve) => client.on('exit', () => {
      clearTimeout(timer);
      server.kill('SIGKILL');
      try {
        resolve(JSON.parse(json));
      } catch {
        resolve(null);
      }
    }));
    return { result, stop: () => client.kill('SIGINT') };
  };

  return path;
}
