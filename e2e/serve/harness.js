// The whole system on one machine for the end-to-end tests: a private X server, a private
// PulseAudio server, skylark-bus recording its controllers to a file, skylark-signal, the demo
// game and skylark-host serve. Run inside a network namespace of the test's own (the tests are
// started through scripts/in-netns): every program here talks over loopback only. Given a
// network lab (e2e/lib/netlab.js), every program runs in the lab's host namespace instead and
// the players reach it over the lab's links (world.joinUrlFor(player)).
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startSignal, waitFor } from '../signal/harness.js';

export { waitFor };

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.SK_BIN_DIR || join(root, 'build', 'bin');

export function program(name) {
  const path = join(binDir, name);
  if (!existsSync(path)) throw new Error(`${path} is not built`);
  return path;
}

// Services die with the test process even when it is killed (a timeout), never left behind.
const WITH_PARENT = ['setpriv', '--pdeathsig', 'KILL', '--'];

// A child process whose output is kept; stop() sends a signal and waits for the exit code.
// `lab`: run it in that network lab's host namespace.
function launch(command, args, { env = {}, name = command, lab = null } = {}) {
  const [program, programArgs] = lab ? lab.wrap('host', command, args) : [command, args];
  const child = spawn(WITH_PARENT[0], [...WITH_PARENT.slice(1), program, ...programArgs],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let log = '';
  const keep = (data) => {
    log += data;
    if (process.env.SK_E2E_VERBOSE) {
      for (const line of String(data).split('\n').filter(Boolean)) process.stderr.write(`[${name}] ${line}\n`);
    }
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exitCode = null;
  const exited = new Promise((r) => child.on('exit', (code) => {
    exitCode = code ?? 128;
    r(exitCode);
  }));
  return {
    child,
    name,
    log: () => log,
    running: () => exitCode === null,
    exited,
    async stop(signal = 'SIGTERM', timeout = 10000) {
      if (exitCode !== null) return exitCode;
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}

function displayAnswers(display) {
  try {
    execFileSync('xdotool', ['getdisplaygeometry'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore', timeout: 2000 });
    return true;
  } catch {
    return false;
  }
}

// A private X server on a display number of its own, ready once a client got through (-noreset:
// it must not reset when that first client leaves, or the next one is turned away). Numbers
// are drawn at random from a range far from desktops and from the C++ tests' range, and one
// that does not answer is given up for the next.
async function startXvfb(lab) {
  for (let attempt = 0; attempt < 10; attempt++) {
    const number = 500 + Math.floor(Math.random() * 500);
    if (existsSync(`/tmp/.X${number}-lock`) || existsSync(`/tmp/.X11-unix/X${number}`)) continue;
    const display = `:${number}`;
    const xvfb = launch('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-ac', '-noreset', '+extension', 'Composite'],
      { name: 'xvfb', lab });
    const up = await waitFor(() => !xvfb.running() || displayAnswers(display), { what: 'Xvfb', interval: 100 })
      .then(() => xvfb.running(), () => false);
    if (up) return { ...xvfb, display };
    await xvfb.stop();
  }
  throw new Error('no private X server could be started');
}

// Everything but the players. `host` options: autoApprove (default true), window (default
// "AUTO"), env (extra variables), args (extra arguments). `lab`: a network lab whose host
// namespace runs every program; the host then offers its lab addresses instead of loopback.
export async function startWorld(options = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'sk-e2e-serve-'));
  const services = [];
  try {
    return await buildWorld(dir, services, options);
  } catch (error) {
    for (const service of services.reverse()) await service.stop().catch(() => {});
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

async function buildWorld(dir, services, { startDemo = true, signalArgs = [], lab = null }) {
  const world = { dir, services, lab };

  const xvfb = await startXvfb(lab);
  services.push(xvfb);
  const display = xvfb.display;

  const pulseDir = join(dir, 'pulse');
  mkdirSync(pulseDir);
  const pulseEnv = { PULSE_RUNTIME_PATH: pulseDir, PULSE_SERVER: `unix:${pulseDir}/native` };
  const pulse = launch('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '-L', `module-native-protocol-unix socket=${pulseDir}/native auth-anonymous=1`,
    '-L', 'module-null-sink sink_name=out'], { env: { ...pulseEnv, HOME: pulseDir }, name: 'pulse', lab });
  services.push(pulse);
  await waitFor(() => {
    try {
      execFileSync('pactl', ['info'], { env: { ...process.env, ...pulseEnv }, stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  }, { what: 'PulseAudio' });

  world.busRecord = join(dir, 'bus.jsonl');
  world.busSocket = join(dir, 'bus.sock');
  const bus = launch(program('skylark-bus'), ['--socket', world.busSocket, '--record', world.busRecord], { name: 'bus', lab });
  services.push(bus);
  await waitFor(() => existsSync(world.busSocket), { what: 'skylark-bus' });

  const signal = await startSignal(signalArgs, { lab });
  services.push({ name: 'signal', stop: () => signal.stop(), log: signal.log });
  world.signal = signal;

  world.env = { DISPLAY: display, ...pulseEnv, SK_BUS_SOCKET: world.busSocket, SK_TURN_OFF: '1', SK_WINDOW: '' };
  // On loopback the host gathers a 127.0.0.1 candidate only; in a lab it offers its lab
  // addresses, as on a LAN, and remote players answer with peer-reflexive candidates.
  if (!lab) world.env.SK_ICE_LOOPBACK = '1';
  world.games = [];
  world.startGame = async (args = [], title = 'Skylark Demo Game') => {
    const game = launch(program('skylark-demo-game'), ['--title', title, ...args], { env: world.env, name: title, lab });
    services.push(game);
    world.games.push(game);
    await waitFor(() => {
      try {
        return execFileSync('xdotool', ['search', '--name', `^${title}$`], { env: { ...process.env, DISPLAY: display } }).length > 0;
      } catch {
        return false;
      }
    }, { what: `the window "${title}"` }).catch((error) => {
      throw new Error(`${error.message} on ${display}; the game said:\n${game.log()}\nXvfb (${xvfb.running() ? 'running' : 'exited'}) said:\n${xvfb.log()}`);
    });
    return game;
  };
  if (startDemo) await world.startGame(process.env.SK_E2E_DEMO_ARGS ? process.env.SK_E2E_DEMO_ARGS.split(' ') : []);

  world.startHost = async ({ autoApprove = true, window = 'AUTO', env = {}, args = [] } = {}) => {
    const hostArgs = ['serve', ...(autoApprove ? ['--auto-approve'] : []), ...(window === null ? [] : ['--window', window]),
      ...args, `ws://127.0.0.1:${signal.port}/ws`];
    const host = launch(program('skylark-host'), hostArgs, { env: { ...world.env, ...env }, name: 'host', lab });
    services.push(host);
    world.host = host;
    const token = await waitFor(() => host.log().match(/\(token: ([^)]+)\)/)?.[1] ?? (host.running() ? null : 'exited'),
      { timeout: 20000, what: 'the host to register' });
    if (token === 'exited') throw new Error(`the host exited:\n${host.log()}`);
    world.token = token;
    world.joinUrl = lab ? world.joinUrlFor(0) : `${signal.base}/join/${token}`;
    return host;
  };

  // The join link as player `index` of the lab reaches the host (its own link's host address).
  world.joinUrlFor = (index = 0) => {
    if (!lab) return world.joinUrl;
    return `http://${lab.players[index].hostAddress}:${signal.port}/join/${world.token}`;
  };

  // Lines of the bus record, parsed.
  world.busEvents = () => (existsSync(world.busRecord) ? readFileSync(world.busRecord, 'utf8') : '')
    .split('\n').filter(Boolean).map((line) => JSON.parse(line));

  world.stop = async () => {
    for (const service of services.reverse()) await service.stop().catch(() => {});
    rmSync(dir, { recursive: true, force: true });
  };
  return world;
}

// A TURN relay (coturn) on loopback with one user; stop() ends it.
export async function startTurnServer({ port, user, password }) {
  const relay = launch('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', `--listening-port=${port}`,
    '--min-port=40000', '--max-port=40999', '--lt-cred-mech', `--user=${user}:${password}`, '--realm=skylark',
    '--no-tls', '--no-dtls', '--allow-loopback-peers', '--no-cli', '--log-file=stdout', '--simple-log'], { name: 'turn' });
  await waitFor(() => /Total General servers/.test(relay.log()) || !relay.running(), { what: 'turnserver' });
  if (!relay.running()) throw new Error(`turnserver failed:\n${relay.log()}`);
  return relay;
}

// Runs xdotool on the world's display.
export function xdotool(world, args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: world.env.DISPLAY } }).toString();
}

// Page function: the strongest frequency of the player's audio over 1.5 s ({ hz, db, state }),
// or null while the page has no audio track.
export const DOMINANT_FREQUENCY = async () => {
  const stream = document.getElementById('video').srcObject;
  if (!stream || stream.getAudioTracks().length === 0) return null;
  const context = new AudioContext();
  await context.resume();
  const analyser = context.createAnalyser();
  analyser.fftSize = 8192;
  context.createMediaStreamSource(new MediaStream(stream.getAudioTracks())).connect(analyser);
  await new Promise((r) => setTimeout(r, 1500));
  const levels = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(levels);
  let best = 1;
  for (let i = 2; i < levels.length; i++) if (levels[i] > levels[best]) best = i;
  const result = { hz: (best * context.sampleRate) / analyser.fftSize, db: levels[best], state: context.state };
  await context.close();
  return result;
};
