// Streaming over constrained links, printed as figures: the busy demo game (1280x720, fine
// detail in motion everywhere) served to Chromium players in network namespaces of their own
// behind a token bucket (100 ms queue) or random loss (e2e/lib/netlab.js), as friends join
// over home links. Each condition runs with the host's rate adaptation and again with it
// switched off (SK_ADAPTIVE=0: the fixed 15 Mbit/s of old), the reference, in the same run.
//
// Figures per player, from the page's own WebRTC statistics and presented frames, over the
// measuring window after the settling time: frames per second, share of time frozen (WebRTC's
// definition of a freeze), packet loss, received bitrate, picture size, glass-to-glass median
// and 95th percentile (the demo's frame counter read back from each presented frame against
// the demo's log of when it drew it). The step condition adds the time until the picture is
// fluid again (three whole seconds each with 90 % of the frame rate before the step and no
// freeze).
//
// Environment: SK_BENCH_CONDITION=name[,name...] runs only those conditions (names below);
// SK_BENCH_SHORT=1 settles 2 s and measures 10 s instead of 5 s and 30 s; SK_BENCH_MODES=
// adaptive or fixed runs only one of the two. Needs root (it makes namespaces).
import { startRemoteWorld } from '../../e2e/lib/remote.js';
import { framesSince, glassToGlass, linkFigures, percentile, playback, recoverySeconds, sizes, videoStats } from '../../e2e/lib/playback.js';

const SHORT = process.env.SK_BENCH_SHORT === '1';
const SETTLE_MS = SHORT ? 2000 : 5000;
const MEASURE_MS = SHORT ? 10000 : 30000;
const STEP_AT_MS = SHORT ? 4000 : 10000;
// The host's line when it changes its video rate or size.
const RATE_LINE = /RateControl: (\d+) kbit\/s/g;

// Each condition: what the lab does to each player's link, and when.
const CONDITIONS = [
  { name: 'unconstrained', label: 'unconstrained', players: [{}] },
  { name: '8mbit', label: '8 Mbit/s', players: [{ mbit: 8 }] },
  { name: '4mbit', label: '4 Mbit/s', players: [{ mbit: 4 }] },
  { name: '2mbit', label: '2 Mbit/s', players: [{ mbit: 2 }] },
  { name: 'loss2', label: '2 % loss', players: [{ loss: 0.02 }] },
  { name: 'step', label: '20 -> 4 Mbit/s', players: [{ mbit: 20, stepTo: 4 }] },
  { name: 'two', label: 'two players', players: [{ mbit: 3 }, {}] },
];
const MODES = [
  { name: 'adaptive', env: {} },
  { name: 'fixed', env: { SK_ADAPTIVE: '0' } },
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function pick(list, variable) {
  const wanted = process.env[variable]?.split(',').map((s) => s.trim()).filter(Boolean);
  if (!wanted?.length) return list;
  const chosen = list.filter((item) => wanted.includes(item.name));
  if (chosen.length !== wanted.length) {
    throw new Error(`${variable}: unknown name in "${wanted.join(',')}"; known: ${list.map((i) => i.name).join(', ')}`);
  }
  return chosen;
}

function linkText(spec) {
  if (spec.stepTo) return `${spec.mbit} -> ${spec.stepTo} Mbit/s`;
  if (spec.mbit) return `${spec.mbit} Mbit/s`;
  if (spec.loss) return `${spec.loss * 100} % loss`;
  return 'free';
}

async function runCondition(condition, mode) {
  const remote = await startRemoteWorld({ players: condition.players.length, demoArgs: ['--busy', '--size', '1280x720'], hostEnv: mode.env });
  try {
    condition.players.forEach((spec, i) => {
      if (spec.mbit) remote.lab.limit(spec.mbit, i);
      if (spec.loss) remote.lab.loss(spec.loss, i);
    });
    const pages = [];
    for (let i = 0; i < condition.players.length; i++) {
      // A player that never gets a picture is a figure of its own, not a failed benchmark.
      pages.push(await remote.joinPlayer(i, `Bench${i + 1}`, { waitForVideo: false }));
    }
    await sleep(SETTLE_MS);
    const before = await Promise.all(pages.map((p) => videoStats(p)));
    const from = Date.now();
    let stepAt = null;
    if (condition.players.some((spec) => spec.stepTo)) {
      await sleep(STEP_AT_MS);
      stepAt = Date.now();
      condition.players.forEach((spec, i) => { if (spec.stepTo) remote.lab.limit(spec.stepTo, i); });
      await sleep(MEASURE_MS - STEP_AT_MS);
    } else {
      await sleep(MEASURE_MS);
    }
    const to = Date.now();
    const results = [];
    for (let i = 0; i < pages.length; i++) {
      const frames = await framesSince(pages[i], from);
      const after = await videoStats(pages[i]);
      const seen = playback(frames, from, to);
      // A page without video statistics yet at the start had received nothing.
      const start = before[i] ?? { at: from, packetsLost: 0, packetsReceived: 0, bytesReceived: 0 };
      const link = after ? linkFigures(start, after) : { lossShare: NaN, mbps: 0 };
      const latencies = glassToGlass(frames, remote.world.frameLog);
      let recovery;
      if (stepAt !== null && condition.players[i].stepTo) {
        const preStep = playback(frames, from, stepAt).fps;
        recovery = recoverySeconds(frames, stepAt, to, preStep);
      }
      results.push({
        link: linkText(condition.players[i]),
        fps: seen.fps,
        frozen: seen.frozenShare,
        loss: link.lossShare,
        mbps: link.mbps,
        size: sizes(frames),
        g2g50: percentile(latencies, 50),
        g2g95: percentile(latencies, 95),
        recovery,
      });
    }
    const rates = [...remote.world.host.log().matchAll(RATE_LINE)].map((m) => Number(m[1]));
    return { results, rateChanges: rates.length, lastRate: rates.at(-1) ?? null };
  } finally {
    await remote.stop();
  }
}

const num = (v, digits, width) => (Number.isFinite(v) ? v.toFixed(digits) : '-').padStart(width);

function row(condition, mode, r, reference) {
  const ratio = reference && reference.fps > 0 ? `${((100 * r.fps) / reference.fps).toFixed(0)} %` : '-';
  const extra = r.recovery === undefined ? '' : `  fluid again after ${r.recovery === null ? 'never' : `${r.recovery} s`}`;
  return `${condition.padEnd(16)}${mode.padEnd(9)}${r.link.padEnd(17)}${num(r.fps, 1, 6)}${ratio.padStart(9)}` +
    `${num(100 * r.frozen, 1, 8)}${num(100 * r.loss, 2, 7)}${num(r.mbps, 2, 7)}  ${r.size.padEnd(11)}` +
    `${num(r.g2g50, 0, 7)}${num(r.g2g95, 0, 7)}${extra}`;
}

const conditions = pick(CONDITIONS, 'SK_BENCH_CONDITION');
const modes = pick(MODES, 'SK_BENCH_MODES');
console.log(`Streaming over constrained links: demo --busy 1280x720, ${SETTLE_MS / 1000} s settling, ${MEASURE_MS / 1000} s measured` +
  ' (adaptive: the host adapts; fixed: SK_ADAPTIVE=0, the old fixed 15 Mbit/s, the reference)');
console.log(`${'condition'.padEnd(16)}${'mode'.padEnd(9)}${'link'.padEnd(17)}${'fps'.padStart(6)}${'of free'.padStart(9)}` +
  `${'frozen%'.padStart(8)}${'loss%'.padStart(7)}${'Mbit/s'.padStart(7)}  ${'size'.padEnd(11)}${'g2g50'.padStart(7)}${'g2g95'.padStart(7)}`);
const unconstrained = new Map();  // mode -> the unconstrained result, for "of free"
for (const condition of conditions) {
  for (const mode of modes) {
    let outcome;
    try {
      outcome = await runCondition(condition, mode);
    } catch (error) {
      console.log(`${condition.label.padEnd(16)}${mode.name.padEnd(9)}failed: ${error.message.split('\n')[0]}`);
      continue;
    }
    if (condition.name === 'unconstrained') unconstrained.set(mode.name, outcome.results[0]);
    for (const r of outcome.results) console.log(row(condition.label, mode.name, r, unconstrained.get(mode.name)));
    if (mode.name === 'adaptive') {
      console.log(`${''.padEnd(25)}host: ${outcome.rateChanges} rate/size lines, last ${outcome.lastRate ?? '-'} kbit/s`);
    }
  }
}
console.log('Goals (after settling): 8 and 4 Mbit/s: >= 90 % of the unconstrained fps, frozen < 2 %, loss < 1 %, g2g95 < 150 ms;' +
  ' 2 Mbit/s: frozen < 5 %; 2 % loss: frozen < 2 %; step: fluid again within 3 s;' +
  ' two players: the free one >= 90 % of its fps and no freeze, the limited one >= 80 %.');
