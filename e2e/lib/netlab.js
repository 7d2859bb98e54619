// A small network lab for tests and benchmarks: a host namespace and one or more player
// namespaces, each player joined to the host by a veth pair of its own, with the host's uplink
// towards each player shaped by a token bucket (tbf, 100 ms queue, as on a home uplink) and
// random loss of UDP towards a player by nftables (`numgen random`). This kernel has no netem.
//
//   const lab = createLab({ players: 2 });
//   lab.limit(4);            // 4 Mbit/s towards every player (or lab.limit(4, 1) for player 1)
//   lab.loss(0.02);          // drop 2 % of UDP arriving at every player (or lab.loss(0.02, 0))
//   spawn(...lab.wrap('host', 'skylark-signal', args));
//   lab.destroy();           // also runs on process exit
//
// Addresses: player i talks to the host over 10.77.i.0/24, host 10.77.i.1, player 10.77.i.2
// (so the first pair is host 10.77.0.1, player 10.77.0.2). Names carry this process's id and a
// random tag so that parallel runs never clash; namespaces left behind by a run that was killed
// outright are removed by the next run (only names of this module whose process is gone).
// Needs root. Everything here runs commands synchronously; use it from one thread of control.
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cleanUpOnExit, run, sweepAbandoned } from './namespaces.js';

const PREFIX = 'sklab';
const QUEUE_MS = 100;
const NFT_TABLE = 'sklab';

// tbf's bucket must hold at least a few full-size packets and a timer tick of traffic at the
// given rate, or the rate is not reached: 10 ms worth of the rate, at least 12 kB.
function burstBytes(mbit) {
  return Math.max(12000, Math.round((mbit * 1e6 * 0.01) / 8));
}

const labs = new Set();
let exitHookInstalled = false;

function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  cleanUpOnExit(() => {
    for (const lab of [...labs]) lab.destroy();
  });
}

// Makes the namespaces. Options: players (default 1), subnet (first two octets, default
// "10.77").
export function createLab({ players = 1, subnet = '10.77' } = {}) {
  if (!Number.isInteger(players) || players < 1 || players > 8) throw new Error(`players must be 1 to 8, not ${players}`);
  sweepAbandoned(new RegExp(`^${PREFIX}-(\\d+)-[0-9a-f]+-[hp]\\d*$`));
  installExitHook();
  const tag = randomBytes(3).toString('hex');
  const nsName = (side) => `${PREFIX}-${process.pid}-${tag}-${side}`;
  const hostNs = nsName('h');
  const created = [];
  const tempDirs = [];
  let destroyed = false;

  const lab = {
    tag,
    host: { ns: hostNs, addresses: [] },
    players: [],
  };

  lab.destroy = () => {
    if (destroyed) return;
    destroyed = true;
    labs.delete(lab);
    // Deleting a namespace deletes the veth ends inside it, and with them their peers.
    for (const ns of created.reverse()) run('ip', ['netns', 'del', ns], { allowFail: true });
    for (const dir of tempDirs) rmSync(dir, { recursive: true, force: true });
  };

  try {
    run('ip', ['netns', 'add', hostNs]);
    created.push(hostNs);
    run('ip', ['-n', hostNs, 'link', 'set', 'lo', 'up']);
    for (let i = 0; i < players; i++) {
      const ns = nsName(`p${i}`);
      run('ip', ['netns', 'add', ns]);
      created.push(ns);
      run('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
      // Interface names stay under 15 characters: "sk" + 6 hex + side + index.
      const hostDev = `sk${tag}h${i}`;
      const playerDev = `sk${tag}p${i}`;
      const hostAddress = `${subnet}.${i}.1`;
      const address = `${subnet}.${i}.2`;
      run('ip', ['link', 'add', hostDev, 'netns', hostNs, 'type', 'veth', 'peer', 'name', playerDev, 'netns', ns]);
      run('ip', ['-n', hostNs, 'addr', 'add', `${hostAddress}/24`, 'dev', hostDev]);
      run('ip', ['-n', ns, 'addr', 'add', `${address}/24`, 'dev', playerDev]);
      run('ip', ['-n', hostNs, 'link', 'set', hostDev, 'up']);
      run('ip', ['-n', ns, 'link', 'set', playerDev, 'up']);
      lab.host.addresses.push(hostAddress);
      lab.players.push({ index: i, ns, dev: playerDev, hostDev, address, hostAddress, limitMbit: null, lossRatio: 0 });
    }
  } catch (error) {
    lab.destroy();
    throw error;
  }
  labs.add(lab);

  const selectPlayers = (which) => {
    if (which === undefined) return lab.players;
    const player = lab.players[which];
    if (!player) throw new Error(`no player ${which}`);
    return [player];
  };
  const namespaceOf = (side) => {
    if (side === 'host') return hostNs;
    const index = side === 'player' ? 0 : typeof side === 'number' ? side : Number(String(side).replace(/^player/, ''));
    const player = lab.players[index];
    if (!player) throw new Error(`no namespace "${side}"`);
    return player.ns;
  };

  // The argument list that runs `command` inside a namespace: "host", "player" (the first),
  // or a player index. For spawn(...lab.wrap(...)) and execFileSync(...lab.wrap(...)).
  lab.wrap = (side, command, args = []) => ['ip', ['netns', 'exec', namespaceOf(side), command, ...args]];
  lab.namespace = namespaceOf;

  // Runs a command to its end inside a namespace and returns its output.
  lab.exec = (side, command, args = [], options = {}) => run(...lab.wrap(side, command, args), options);

  // An executable file that runs `program` inside the namespace with the arguments it is given:
  // for launchers that take one program path (Playwright's executablePath).
  lab.launcher = (side, program) => {
    const dir = mkdtempSync(join(tmpdir(), `${PREFIX}-launch-`));
    tempDirs.push(dir);
    const path = join(dir, 'launch');
    const quoted = (text) => `'${String(text).replaceAll("'", "'\\''")}'`;
    writeFileSync(path, `#!/bin/sh\nexec ip netns exec ${quoted(namespaceOf(side))} ${quoted(program)} "$@"\n`);
    chmodSync(path, 0o755);
    return path;
  };

  // Gives a player (all when `which` is left out) a default route through its link, as a
  // friend's machine has one: browsers that gather candidates only on the default route's
  // interface (Firefox as shipped) then gather there. Nothing leaves: the host namespace
  // forwards nowhere.
  lab.defaultRoute = (which) => {
    for (const player of selectPlayers(which)) {
      run('ip', ['-n', player.ns, 'route', 'replace', 'default', 'via', player.hostAddress]);
    }
  };

  // Limits the host's uplink towards a player (all when `which` is left out) to `mbit` Mbit/s
  // with a 100 ms queue; null or 0 lifts the limit. May be called at any time in a run.
  lab.limit = (mbit, which) => {
    for (const player of selectPlayers(which)) {
      if (!mbit) {
        run('ip', ['netns', 'exec', hostNs, 'tc', 'qdisc', 'del', 'dev', player.hostDev, 'root'], { allowFail: true });
        player.limitMbit = null;
        continue;
      }
      if (!(mbit > 0) || mbit > 10000) throw new Error(`rate ${mbit} Mbit/s is out of range`);
      run('ip', ['netns', 'exec', hostNs, 'tc', 'qdisc', 'replace', 'dev', player.hostDev, 'root', 'tbf',
        'rate', `${Math.round(mbit * 1000)}kbit`, 'burst', String(burstBytes(mbit)), 'latency', `${QUEUE_MS}ms`]);
      player.limitMbit = mbit;
    }
  };

  // Drops the given share (0 to 1, in steps of 0.001) of UDP packets arriving at a player (all
  // when `which` is left out); 0 stops dropping.
  lab.loss = (ratio, which) => {
    if (!(ratio >= 0 && ratio <= 1)) throw new Error(`loss ${ratio} is out of range`);
    const perMille = Math.round(ratio * 1000);
    for (const player of selectPlayers(which)) {
      run('ip', ['netns', 'exec', player.ns, 'nft', 'delete', 'table', 'inet', NFT_TABLE], { allowFail: true });
      player.lossRatio = 0;
      if (perMille === 0) continue;
      run('ip', ['netns', 'exec', player.ns, 'nft', '-f', '-'], {
        input: `table inet ${NFT_TABLE} {\n  counter seen {}\n  counter dropped {}\n` +
          '  chain in {\n    type filter hook input priority 0;\n    meta l4proto udp counter name seen\n' +
          // All of it: no random draw (nft refuses "lt 1000" for a value drawn below 1000).
          `    meta l4proto udp ${perMille >= 1000 ? '' : `numgen random mod 1000 lt ${perMille} `}counter name dropped drop\n  }\n}\n`,
      });
      player.lossRatio = perMille / 1000;
    }
  };

  // UDP packets that reached a player's loss rule since it was set, and those it dropped.
  lab.lossCounters = (which = 0) => {
    const player = selectPlayers(which)[0];
    const read = (name) => {
      const text = run('ip', ['netns', 'exec', player.ns, 'nft', 'list', 'counter', 'inet', NFT_TABLE, name], { allowFail: true });
      return Number(text?.match(/packets (\d+)/)?.[1] ?? 0);
    };
    return { seen: read('seen'), dropped: read('dropped') };
  };

  // Counters of the host's side of a player's link: bytes and packets sent, and packets the
  // token bucket dropped.
  lab.uplinkStats = (which = 0) => {
    const player = selectPlayers(which)[0];
    const text = run('ip', ['-n', hostNs, '-s', 'link', 'show', player.hostDev]);
    const lines = text.split('\n').map((l) => l.trim());
    const tx = lines[lines.findIndex((l) => l.startsWith('TX:')) + 1].split(/\s+/).map(Number);
    const qdisc = run('ip', ['netns', 'exec', hostNs, 'tc', '-s', 'qdisc', 'show', 'dev', player.hostDev]);
    const dropped = Number(qdisc.match(/dropped (\d+)/)?.[1] ?? 0);
    return { bytes: tx[0], packets: tx[1], dropped };
  };

  return lab;
}
