// Launches Debian's Firefox ESR through puppeteer-core over WebDriver BiDi for browser tests
// (no browser download: the Debian binary is driven as it is installed). Call it only inside a
// network namespace of the test's own (scripts/in-netns or e2e/lib/netlab.js), as Chromium.
import puppeteer from 'puppeteer-core';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Preferences of a friend's Firefox, less the noise a test machine does not want: no updates,
// telemetry or first-run pages, sound autoplay allowed (the pages still offer a tap for sound).
const QUIET_PREFS = {
  'app.update.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.enabled': false,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  // Gamepads in headless Firefox come only from the page's own stand-in (no devices here).
  'dom.gamepad.enabled': true,
};

// Runs in the player's namespace: passes every connection on a Unix socket (a path works across
// namespaces) to Firefox's WebDriver port on that namespace's own loopback.
const RELAY_SCRIPT = `
const net = require('node:net');
const [socketPath, port] = process.argv.slice(1);
net.createServer((client) => {
  const firefox = net.connect(Number(port), '127.0.0.1');
  client.pipe(firefox).pipe(client);
  client.on('error', () => firefox.destroy());
  firefox.on('error', () => client.destroy());
}).listen(socketPath);
`;

// A bridge to Firefox's WebDriver port inside a lab namespace: this process listens on a free
// port of its own loopback, and the same port number is Firefox's inside the player namespace
// (a namespace of the test's own, so it is free there too). Returns { port, close() }.
async function bridgeInto(lab, player, dir) {
  const socketPath = join(dir, 'webdriver.sock');
  const server = net.createServer((client) => {
    const relay = net.connect(socketPath);
    client.pipe(relay).pipe(client);
    client.on('error', () => relay.destroy());
    relay.on('error', () => client.destroy());
  });
  await new Promise((resolve, reject) => server.once('error', reject).listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const [command, args] = lab.wrap(player, process.execPath, ['-e', RELAY_SCRIPT, socketPath, String(port)]);
  const relay = spawn(command, args, { stdio: 'ignore' });
  const close = () => {
    if (relay.exitCode === null) relay.kill('SIGTERM');
    server.close();
  };
  // The relay listens within moments; the browser is not launched before it does.
  for (let i = 0; i < 100 && !existsSync(socketPath); i++) {
    if (relay.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  if (!existsSync(socketPath)) {
    close();
    throw new Error(`the WebDriver relay in the namespace of player ${player} did not start`);
  }
  return { port, close };
}

// Returns { browser, newPage(), close() }. `prefs` add to or override the quiet preferences,
// e.g. { 'media.webrtc.hw.h264.enabled': true } for H.264 without the OpenH264 plug-in. With a
// network lab (e2e/lib/netlab.js), Firefox runs in the namespace of the lab's player `player`,
// as a friend's browser does, and is driven through a bridge to its WebDriver port. `env` adds
// to the browser's environment (e.g. PULSE_SERVER, so that its AudioContext has a sound server).
export async function launchFirefox({ prefs = {}, extraArgs = [], lab = null, player = 0, env = {} } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'sk-firefox-'));
  const firefoxPath = process.env.SK_FIREFOX || '/usr/bin/firefox-esr';
  let browser;
  let bridge = null;
  try {
    bridge = lab ? await bridgeInto(lab, player, userDataDir) : null;
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: lab ? lab.launcher(player, firefoxPath) : firefoxPath,
      headless: true,
      userDataDir,
      args: extraArgs,
      extraPrefsFirefox: { ...QUIET_PREFS, ...prefs },
      protocolTimeout: 120000,  // a loaded machine can take a minute to open the session
      ...(bridge ? { debuggingPort: bridge.port } : {}),
      env: { ...process.env, ...env },
    });
  } catch (error) {
    bridge?.close();
    rmSync(userDataDir, { recursive: true, force: true });
    throw error;
  }
  return {
    browser,
    newPage: () => browser.newPage(),
    async close() {
      await browser.close().catch(() => {});
      bridge?.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
