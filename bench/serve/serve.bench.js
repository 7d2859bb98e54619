// Serve mode benchmarks, printed as figures: for the busy demo game at 1280x720 and 1920x1080,
// ours against a plain GStreamer host (reference_host.py: ximagesrc -> videoconvert -> x264enc
// ultrafast/zerolatency at the same 15 Mbit/s -> webrtcbin) on the same window, signaling
// server and browser, one after the other in the same run: frames per second reaching the
// player, glass-to-glass latency (the demo game drawing a frame to the player page presenting
// it, read back through the frame counter in the video) and the host's CPU; then the host's
// CPU time per second with no player (capture only), 1 and 4 players; input latency from the
// page setting its gamepad to the bus recording the report. Run inside a network namespace
// (scripts/in-netns), as bench/serve.cmake does.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, watch, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../../e2e/lib/browser.js';
import { FAKE_GAMEPAD_SCRIPT } from '../../e2e/signal/harness.js';
import { startWorld, waitFor } from '../../e2e/serve/harness.js';

const SAMPLES = Number(process.env.SK_BENCH_SAMPLES || 300);
// Both hosts stream at this fixed rate: ours with adaptation off (SK_ADAPTIVE=0), which is it.
const BITRATE_KBPS = 15000;
const REFERENCE_HOST = join(dirname(fileURLToPath(import.meta.url)), 'reference_host.py');
const GAME_TITLE = 'Skylark Demo Game';

// Collects `count` presented frames, or what came within 20 s: the counter read from each, and
// when it was presented (ms since 1970, the page's clock, which is the machine's).
const COLLECT_FRAMES = (count) => new Promise((resolve) => {
  const samples = [];
  let done = false;
  const finish = () => {
    if (!done) resolve(samples);
    done = true;
  };
  setTimeout(finish, 20000);
  const video = document.getElementById('video');
  const canvas = document.createElement('canvas');
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const onFrame = (now) => {
    const w = video.videoWidth;
    const h = video.videoHeight;
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    g.drawImage(video, 0, 0, w, h);
    let counter = 0;
    for (let bit = 0; bit < 16; bit++) {
      const [r, gr, b] = g.getImageData(Math.floor(((bit + 0.5) / 16) * w), Math.floor(0.9 * h), 1, 1).data;
      counter = counter * 2 + ((299 * r + 587 * gr + 114 * b) / 1000 > 128 ? 1 : 0);
    }
    samples.push({ counter, shownAt: performance.timeOrigin + now });
    if (done) return;
    if (samples.length < count) video.requestVideoFrameCallback(onFrame);
    else finish();
  };
  video.requestVideoFrameCallback(onFrame);
});

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const fmt = (v) => v.toFixed(1).padStart(7);

// The reference host on the demo game's window; it registers with the world's signaling
// server like ours and admits every player. Stopped with the world.
async function startReferenceHost(world) {
  const xid = execFileSync('xdotool', ['search', '--name', `^${GAME_TITLE}$`],
    { env: { ...process.env, DISPLAY: world.env.DISPLAY } }).toString().trim().split('\n')[0];
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', '/usr/bin/python3', REFERENCE_HOST, xid,
    String(BITRATE_KBPS), `ws://127.0.0.1:${world.signal.port}/ws`],
  { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...world.env } });
  let log = '';
  child.stdout.on('data', (data) => { log += data; });
  child.stderr.on('data', (data) => { log += data; });
  const exited = new Promise((r) => child.on('exit', r));
  world.services.push({
    name: 'reference host',
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  });
  const created = await waitFor(() => {
    for (const line of log.split('\n')) {
      if (line.startsWith('{"event": "created"')) return JSON.parse(line);
    }
    return child.exitCode === null ? null : { exited: true };
  }, { timeout: 20000, what: 'the reference host to register' });
  if (created.exited) throw new Error(`the reference host exited:\n${log}`);
  world.joinUrl = `${world.signal.base}${created.joinPath}`;
  return { child, log: () => log };
}

// `host`: 'ours' (skylark-host serve, with `env`) or 'reference' (the GStreamer host).
async function withWorld(demoArgs, body, { host = 'ours', env = {} } = {}) {
  const world = await startWorld({ startDemo: false });
  const browser = await launchBrowser();
  try {
    world.frameLog = join(world.dir, 'frames.txt');
    await world.startGame(['--frame-log', world.frameLog, ...demoArgs], GAME_TITLE);
    if (host === 'reference') {
      world.host = await startReferenceHost(world);
    } else {
      await world.startHost({ env });
      await waitFor(() => world.host.log().includes('Host serving.'), { what: 'the host' });
    }
    return await body(world, browser);
  } finally {
    await browser.close();
    await world.stop();
  }
}

// Keeps the page's peer connections within reach of the benchmark (window.__pcs).
const KEEP_PEER_CONNECTIONS = () => {
  const Original = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function RTCPeerConnection(...args) {
    const pc = new Original(...args);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
};

// The browser's own share of the latency, from the video's inbound-rtp statistics: what the
// jitter buffer held each frame and what decoding took, on average (ms).
const RECEIVER_DELAYS = async () => {
  for (const pc of window.__pcs || []) {
    const report = await pc.getStats();
    for (const s of report.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video' && s.jitterBufferEmittedCount > 0) {
        return {
          jitterBuffer: (1000 * s.jitterBufferDelay) / s.jitterBufferEmittedCount,
          decode: s.framesDecoded > 0 ? (1000 * s.totalDecodeTime) / s.framesDecoded : 0,
        };
      }
    }
  }
  return { jitterBuffer: NaN, decode: NaN };
};

async function joinPlayer(world, browser, name) {
  const page = await browser.context.newPage();
  await page.addInitScript(KEEP_PEER_CONNECTIONS);
  await page.addInitScript(FAKE_GAMEPAD_SCRIPT);
  await page.goto(world.joinUrl);
  await page.fill('#device-name', name);
  await page.click('#join-button');
  await waitFor(() => page.evaluate(() => document.getElementById('video').videoWidth > 0), { timeout: 20000, what: `${name}'s video` });
  return page;
}

// One player watching the busy game: frames per second presented, glass-to-glass latency and
// the host process's CPU (cores) while the frames are collected.
async function playerView(size, options) {
  return withWorld(['--size', size, '--tone', '0', '--busy'], async (world, browser) => {
    const page = await joinPlayer(world, browser, 'Bench');
    await new Promise((r) => setTimeout(r, 1000));  // past the first keyframes
    const pid = world.host.child.pid;
    const cpuBefore = cpuSeconds(pid);
    const t0 = Date.now();
    const shown = await page.evaluate(COLLECT_FRAMES, SAMPLES);
    const cores = (cpuSeconds(pid) - cpuBefore) / ((Date.now() - t0) / 1000);
    const receiver = await page.evaluate(RECEIVER_DELAYS);
    const drawn = new Map(readFileSync(world.frameLog, 'utf8').trim().split('\n').map((line) => {
      const [counter, ms] = line.split(' ').map(Number);
      return [counter % 65536, ms];
    }));
    const latencies = shown.filter((s) => drawn.has(s.counter)).map((s) => s.shownAt - drawn.get(s.counter));
    if (shown.length < 2) throw new Error(`only ${shown.length} frames reached the player in 20 s`);
    const span = shown[shown.length - 1].shownAt - shown[0].shownAt;
    return {
      frames: shown.length, matched: latencies.length, fps: ((shown.length - 1) * 1000) / span,
      median: percentile(latencies, 50), p99: percentile(latencies, 99), cores, receiver,
    };
  }, options);
}

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, in USER_HZ (100)
}

async function cpuPerSecond(pid, seconds = 5) {
  const start = cpuSeconds(pid);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  return (cpuSeconds(pid) - start) / ((Date.now() - t0) / 1000);
}

async function hostCpu() {
  return withWorld(['--size', '1280x720'], async (world, browser) => {
    const pid = world.host.child.pid;
    await new Promise((r) => setTimeout(r, 1000));
    const idle = await cpuPerSecond(pid);
    await joinPlayer(world, browser, 'P1');
    const one = await cpuPerSecond(pid);
    for (const name of ['P2', 'P3', 'P4']) await joinPlayer(world, browser, name);
    const four = await cpuPerSecond(pid);
    return { idle, one, four };
  });
}

async function inputLatency() {
  return withWorld(['--size', '1280x720', '--tone', '0'], async (world, browser) => {
    const page = await joinPlayer(world, browser, 'Pad');
    await waitFor(() => existsSync(world.busRecord), { what: 'the bus record' });
    const latencies = [];
    for (let i = 1; i <= 60; i++) {
      const value = i / 100;  // a distinct stick position per round
      const before = readFileSync(world.busRecord, 'utf8').length;
      const seen = new Promise((resolve) => {
        const watcher = watch(world.busRecord, () => {
          if (readFileSync(world.busRecord, 'utf8').slice(before).includes(`"thumbLX":${Math.round(value * 32767)}`)) {
            watcher.close();
            resolve(Date.now());
          }
        });
      });
      const sentAt = await page.evaluate((v) => {
        window.__pad = { id: 'bench', index: 0, connected: true, mapping: 'standard', timestamp: 0, axes: [v, 0, 0, 0],
          buttons: Array.from({ length: 17 }, () => ({ pressed: false, touched: false, value: 0 })) };
        return performance.timeOrigin + performance.now();
      }, value);
      latencies.push((await seen) - sentAt);
      await new Promise((r) => setTimeout(r, 50));
    }
    return { median: percentile(latencies, 50), p99: percentile(latencies, 99) };
  });
}

console.log('Serve mode benchmarks (ms unless noted)');
console.log(`Busy demo game, one player, ${BITRATE_KBPS} kbit/s; reference: ximagesrc -> videoconvert -> x264enc -> webrtcbin`);
console.log('size       host       player fps  g2g median  g2g p99  host CPU (cores)  frames matched  browser: jitter buffer, decode (mean ms)');
for (const size of (process.env.SK_BENCH_SIZES || '1280x720,1920x1080').split(',')) {
  const ours = await playerView(size, { env: { SK_ADAPTIVE: '0' } });
  const reference = await playerView(size, { host: 'reference' });
  for (const [name, r] of [['skylark', ours], ['reference', reference]]) {
    console.log(`${size.padEnd(10)} ${name.padEnd(10)} ${fmt(r.fps)}     ${fmt(r.median)}  ${fmt(r.p99)}  ${r.cores.toFixed(2).padStart(10)}        ${`${r.matched} of ${r.frames}`.padEnd(14)}  ${fmt(r.receiver.jitterBuffer)}, ${fmt(r.receiver.decode)}`);
  }
  console.log(`${size.padEnd(10)} ours/reference: fps x${(ours.fps / reference.fps).toFixed(2)}, g2g median x${(ours.median / reference.median).toFixed(2)}, ` +
    `p99 x${(ours.p99 / reference.p99).toFixed(2)}, CPU x${(ours.cores / reference.cores).toFixed(2)}`);
}
const cpu = await hostCpu();
console.log(`host CPU s/s, reference (0 players) ${cpu.idle.toFixed(3)}; 1 player ${cpu.one.toFixed(3)} (x${(cpu.one / cpu.idle).toFixed(2)}); ` +
  `4 players ${cpu.four.toFixed(3)} (x${(cpu.four / cpu.idle).toFixed(2)}, x${(cpu.four / cpu.one).toFixed(2)} of 1 player); ` +
  `each extra player ${(((cpu.four - cpu.one) / 3) * 100).toFixed(1)} % of a core`);
const input = await inputLatency();
console.log(`input page -> bus record  median ${fmt(input.median)}  p99 ${fmt(input.p99)}  (the page polls its gamepad every 8 ms)`);
