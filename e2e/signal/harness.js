// Helpers for the page tests: a private skylark-signal, and a scripted host that lives in a
// browser page of its own (so that it can make a real WebRTC offer with a video track, an
// audio track and the data channel "input", as skylark-host does).
import { spawn } from 'node:child_process';
import { createServer, connect } from 'node:net';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export function signalProgram() {
  const dir = process.env.SK_BIN_DIR || join(root, 'build', 'bin');
  const program = join(dir, 'skylark-signal');
  if (!existsSync(program)) throw new Error(`${program} is not built`);
  return program;
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolveConnect) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolveConnect(true); });
    socket.on('error', () => resolveConnect(false));
  });
}

export async function waitFor(condition, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Whether something listens on `port` of loopback in the namespace `lab` runs programs in
// (lab.wrap), or in this process's own.
function listens(port, lab) {
  if (!lab) return canConnect(port);
  const probe = `require('net').connect(${port}, '127.0.0.1').on('connect', () => process.exit(0)).on('error', () => process.exit(1))`;
  return lab.exec('host', process.execPath, ['-e', probe], { allowFail: true }) !== null;
}

// Starts skylark-signal on a free port; stop() ends it. `lab`: in that network lab's host
// namespace (a fresh namespace, where any port is free).
export async function startSignal(extraArgs = [], { lab = null } = {}) {
  const port = await freePort();
  const args = ['--port', String(port), '--bind', '0.0.0.0', '--ice-server', 'none', ...extraArgs];
  const [program, programArgs] = lab ? lab.wrap('host', signalProgram(), args) : [signalProgram(), args];
  const child = spawn(program, programArgs, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (data) => { log += data; });
  child.stderr.on('data', (data) => { log += data; });
  let exited = false;
  child.on('exit', () => { exited = true; });
  await waitFor(async () => !exited && listens(port, lab), { what: 'skylark-signal to listen' });
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    log: () => log,
    async stop() {
      if (exited) return;
      const gone = new Promise((r) => child.on('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

// The scripted host, running in `page` (already at a page of the server, for the origin).
// Messages it does not handle itself queue up for next(); a grant makes it offer media.
const HOST_SCRIPT = () => {
  const sk = { inbox: [], peers: {}, input: {}, states: {} };
  window.__sk = sk;
  sk.ws = new WebSocket(`ws://${location.host}/ws`);
  sk.open = new Promise((r) => sk.ws.addEventListener('open', r));
  sk.ws.addEventListener('close', () => sk.inbox.push({ type: '(closed)' }));
  sk.send = (message) => sk.ws.send(JSON.stringify(message));

  function mediaStream() {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 240;
    const g = canvas.getContext('2d');
    let frame = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(frame += 7) % 360} 80% 50%)`;
      g.fillRect(0, 0, 320, 240);
    }, 33);
    const video = canvas.captureStream(30).getVideoTracks()[0];
    const audio = new AudioContext();
    const tone = audio.createOscillator();
    const out = audio.createMediaStreamDestination();
    tone.connect(out);
    tone.start();
    return { video, audio: out.stream.getAudioTracks()[0] };
  }

  sk.startPeer = async (clientId) => {
    const pc = new RTCPeerConnection();
    sk.peers[clientId] = pc;
    sk.input[clientId] = [];
    const { video, audio } = mediaStream();
    pc.addTransceiver(video, { direction: 'sendonly' });
    pc.addTransceiver(audio, { direction: 'sendonly' });
    const channel = pc.createDataChannel('input', { ordered: false, maxRetransmits: 0 });
    channel.binaryType = 'arraybuffer';
    channel.onmessage = (event) => {
      if (event.data instanceof ArrayBuffer) sk.input[clientId].push(Array.from(new Uint8Array(event.data)));
    };
    pc.onicecandidate = (event) => {
      if (event.candidate) {
        sk.send({ type: 'ice', clientId, candidate: { candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid } });
      }
    };
    pc.onconnectionstatechange = () => { sk.states[clientId] = pc.connectionState; };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    sk.send({ type: 'sdp', clientId, sdp: { type: offer.type, sdp: offer.sdp } });
  };

  sk.ws.addEventListener('message', async (event) => {
    const message = JSON.parse(event.data);
    const pc = sk.peers[message.clientId];
    if (message.type === 'sdp' && pc) {
      await pc.setRemoteDescription(message.sdp);
    } else if (message.type === 'ice' && pc) {
      await pc.addIceCandidate(message.candidate).catch(() => {});
    } else {
      if (message.type === 'client:assigned' && sk.autoOffer && !pc) sk.startPeer(message.clientId);
      sk.inbox.push(message);
    }
  });
};

export async function scriptedHost(context, signal, { autoOffer = true } = {}) {
  const page = await context.newPage();
  await page.goto(`${signal.base}/`);
  await page.evaluate(HOST_SCRIPT);
  await page.evaluate(async (offer) => { window.__sk.autoOffer = offer; await window.__sk.open; }, autoOffer);
  const host = {
    page,
    send: (message) => page.evaluate((m) => window.__sk.send(m), message),
    // The next queued message; it must be of `type`.
    async next(type, timeout = 5000) {
      const message = await waitFor(() => page.evaluate(() => window.__sk.inbox.shift() ?? null), { timeout, what: `"${type}" at the host` });
      if (message.type !== type) throw new Error(`host expected "${type}", got ${JSON.stringify(message)}`);
      return message;
    },
    async quiet(ms = 300) {
      await new Promise((r) => setTimeout(r, ms));
      return page.evaluate(() => window.__sk.inbox.splice(0));
    },
    input: (clientId) => page.evaluate((id) => window.__sk.input[id] ?? [], clientId),
    close: () => page.evaluate(() => window.__sk.ws.close()),
  };
  await host.send({ type: 'host:create', source: 'native' });
  const created = await host.next('host:created');
  host.token = created.token;
  host.joinPath = created.joinPath;
  return host;
}

// A fake standard gamepad, switched in by tests through window.__pad.
export const FAKE_GAMEPAD_SCRIPT = () => {
  window.__pad = null;
  Object.defineProperty(Navigator.prototype, 'getGamepads', {
    configurable: true,
    value() { return [window.__pad]; },
  });
};

// Keeps every RTCPeerConnection the page makes in window.__peers, for looking at its stats.
export const PEER_SPY_SCRIPT = () => {
  const Original = window.RTCPeerConnection;
  window.__peers = [];
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      window.__peers.push(this);
    }
  };
};
