// sk::PeerConnection (through build/bin/sk-peer-host) with headless Chromium as the answering
// peer: the page answers the host's offer, decodes its H.264, receives its Opus and sends
// binary and text messages on "input". Run inside a network namespace with only loopback
// (scripts/in-netns), as e2e/peer.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../lib/browser.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

async function waitFor(condition, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// The host program, speaking one JSON object a line on stdin/stdout.
function startHost() {
  const program = join(process.env.SK_BIN_DIR || join(root, 'build', 'bin'), 'sk-peer-host');
  if (!existsSync(program)) throw new Error(`${program} is not built`);
  const child = spawn(program, [], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, SK_ICE_LOOPBACK: '1' },
  });
  const host = { messages: [], log: '', exit: null, listeners: [] };
  child.stderr.on('data', (data) => { host.log += data; });
  host.exited = new Promise((r) => child.on('exit', (code) => { host.exit = code; r(code); }));
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    host.messages.push(message);
    for (const listener of host.listeners) listener(message);
  });
  host.send = (message) => child.stdin.write(`${JSON.stringify(message)}\n`);
  host.of = (type) => host.messages.filter((m) => m.type === type);
  host.kill = () => { if (host.exit === null) child.kill('SIGKILL'); };
  return host;
}

// The answering page: applies the offer and candidates it is given, reports its answer and
// candidates through window.skToHost, keeps the "input" channel the host opens.
const PAGE_SCRIPT = () => {
  const pc = new RTCPeerConnection();
  const pending = [];
  window.__pc = pc;
  window.__channel = null;
  pc.ondatachannel = (event) => { window.__channel = event.channel; };
  pc.onicecandidate = (event) => {
    if (event.candidate) {
      window.skToHost({ type: 'candidate', candidate: event.candidate.candidate, mid: event.candidate.sdpMid });
    }
  };
  window.fromHost = async (message) => {
    if (message.type === 'offer') {
      await pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      window.__answer = answer.sdp;
      window.skToHost({ type: 'answer', sdp: answer.sdp });
      for (const candidate of pending.splice(0)) await pc.addIceCandidate(candidate);
    } else if (message.type === 'candidate') {
      const candidate = { candidate: message.candidate, sdpMid: message.mid };
      if (pc.remoteDescription) await pc.addIceCandidate(candidate);
      else pending.push(candidate);
    }
  };
  window.inboundStats = async () => {
    const stats = { framesDecoded: 0, frameWidth: 0, frameHeight: 0, audioPackets: 0 };
    (await pc.getStats()).forEach((report) => {
      if (report.type !== 'inbound-rtp') return;
      if (report.kind === 'video') {
        stats.framesDecoded = report.framesDecoded ?? 0;
        stats.frameWidth = report.frameWidth ?? 0;
        stats.frameHeight = report.frameHeight ?? 0;
      } else if (report.kind === 'audio') {
        stats.audioPackets = report.packetsReceived ?? 0;
      }
    });
    return stats;
  };
};

let browser;
let server;
let host;

before(async () => {
  server = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end('<!doctype html><title>peer</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  browser = await launchBrowser();
});

after(async () => {
  host?.kill();
  await browser?.close();
  await new Promise((r) => server?.close(r) ?? r());
});

test('Chromium answers the host, decodes its media and sends on "input"', async () => {
  const page = await browser.context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  host = startHost();
  await page.exposeFunction('skToHost', (message) => host.send(message));
  await page.evaluate(PAGE_SCRIPT);
  const forward = (message) => {
    if (message.type === 'offer' || message.type === 'candidate') {
      page.evaluate((m) => window.fromHost(m), message).catch(() => {});
    }
  };
  host.messages.forEach(forward);
  host.listeners.push(forward);

  try {
    await waitFor(() => host.of('state').some((m) => m.state === 'connected'), { what: 'the host to connect' });
    const channel = await waitFor(() => page.evaluate(() => {
      const c = window.__channel;
      return c && c.readyState === 'open' ? { label: c.label, ordered: c.ordered, maxRetransmits: c.maxRetransmits } : null;
    }), { what: 'the "input" channel to open' });
    assert.deepEqual(channel, { label: 'input', ordered: false, maxRetransmits: 0 });

    // Media: the page decodes frames of the sent size and receives Opus packets.
    const stats = await waitFor(async () => {
      const s = await page.evaluate(() => window.inboundStats());
      return s.framesDecoded >= 30 && s.audioPackets >= 30 ? s : null;
    }, { what: 'frames decoded and audio packets received' });
    assert.equal(stats.frameWidth, 320);
    assert.equal(stats.frameHeight, 240);
    // Chromium takes the playout delay the host asks for (zero: show each frame at once).
    assert.match(await page.evaluate(() => window.__answer),
      /^a=extmap:2 http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay\r?$/m);

    // Input: binary messages (one empty) reach onInputMessage with their bytes; text does not.
    const binaries = [[1, 2, 3], [], Array.from({ length: 100 }, (_, i) => (i * 7) & 0xff), [0]];
    await page.evaluate((messages) => {
      const c = window.__channel;
      c.send(new Uint8Array(messages[0]));
      c.send(new Uint8Array(0));
      c.send('text is not input');
      c.send(new Uint8Array(messages[2]));
      c.send('{"buttons":1}');
      c.send(new Uint8Array(messages[3]));
    }, binaries);
    await waitFor(() => host.of('input').length >= binaries.length, { what: () => `the binary messages at the host (got ${JSON.stringify(host.of('input'))})` });
    await new Promise((r) => setTimeout(r, 500));  // room for anything that should not come
    const received = host.of('input').map((m) => m.bytes);
    const key = (bytes) => JSON.stringify(bytes);
    assert.deepEqual(received.map(key).sort(), binaries.map(key).sort());
    assert.ok(received.some((bytes) => bytes.length === 0), 'the empty message arrives with size 0');
    assert.ok(host.of('keyframe').length >= 1, 'the opened video track asks for a keyframe');
  } finally {
    host.send({ type: 'stop' });
    await Promise.race([host.exited, new Promise((r) => setTimeout(r, 5000))]);
    if (host.exit === null) console.error(host.log);
  }
  assert.equal(host.exit, 0, host.log);
  const done = host.of('done')[0];
  assert.ok(done.videoSent >= 30);
  // The browser reports when each video packet arrived: the host's estimate knows what got there.
  assert.ok(done.receivedKbps > 0, `transport-wide feedback reached the estimate (${JSON.stringify(done)})`);
  assert.ok(done.estimateKbps >= 300 && done.estimateKbps <= 15000, JSON.stringify(done));
});
