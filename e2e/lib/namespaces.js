// What the network lab (netlab.js) and the path emulator's lab (pathemu.js) share: running a
// command synchronously with a bounded wait, sweeping namespaces that a killed run left behind,
// cleaning up when the process ends, and running a small node program inside a namespace.
import { execFileSync, spawn } from 'node:child_process';

// Runs `command` (at most 10 s) and returns its standard output; throws with its standard error
// unless `allowFail`, which returns null instead.
export function run(command, args, { input, allowFail = false } = {}) {
  try {
    return execFileSync(command, args, { input, stdio: ['pipe', 'pipe', 'pipe'], timeout: 10000 }).toString();
  } catch (error) {
    if (allowFail) return null;
    const stderr = error.stderr ? String(error.stderr).trim() : error.message;
    throw new Error(`${command} ${args.join(' ')}: ${stderr}`);
  }
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// Deletes the namespaces whose names `pattern` matches (its first group: the id of the process
// that made them) when that process no longer exists; never this process's own.
export function sweepAbandoned(pattern) {
  const listing = run('ip', ['netns', 'list'], { allowFail: true }) || '';
  for (const line of listing.split('\n')) {
    const name = line.split(' ')[0];
    const match = name.match(pattern);
    if (match && Number(match[1]) !== process.pid && !processAlive(Number(match[1]))) {
      run('ip', ['netns', 'del', name], { allowFail: true });
    }
  }
}

// Runs `cleanup` when the process exits, or when a signal stops it (the signal is then raised
// again, so that the process still ends by it).
export function cleanUpOnExit(cleanup) {
  process.on('exit', cleanup);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => {
      cleanup();
      process.kill(process.pid, signal);
    });
  }
}

// Runs a node program (`source`, with `args`) where `wrap(side, ...)` puts it, killed after
// 30 s; resolves with its standard output, rejects with its exit code and standard error.
export function nodeIn(wrap, side, source, args = []) {
  const [command, commandArgs] = wrap(side, process.execPath, ['-e', source, ...args]);
  const child = spawn(command, commandArgs, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  return new Promise((resolve, reject) => child.on('exit', (code) => {
    clearTimeout(timer);
    if (code === 0) resolve(out);
    else reject(new Error(`exit ${code}: ${err}`));
  }));
}
