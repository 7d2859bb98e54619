// The join link as a QR code: the one skylark-signal prints on its terminal and the one the
// host page draws are read back with zbar's decoder (zbarimg) and must give the link a friend
// on another machine opens. Run inside a network namespace of its own (scripts/in-netns).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../lib/browser.js';
import { scriptedHost, startSignal, waitFor } from './harness.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
// An address on an interface of its own (one end of a veth pair inside this test's namespace;
// addresses on lo do not count): the server offers it as the address for other machines.
const LAN_ADDRESS = '10.77.0.9';
const PIXELS_PER_MODULE = 4;

let dir;
let browser;
let signal;

before(async () => {
  execFileSync('ip', ['link', 'add', 'skqr0', 'type', 'veth', 'peer', 'name', 'skqr1']);
  execFileSync('ip', ['addr', 'add', `${LAN_ADDRESS}/24`, 'dev', 'skqr0']);
  for (const dev of ['skqr0', 'skqr1']) execFileSync('ip', ['link', 'set', dev, 'up']);
  dir = mkdtempSync(join(tmpdir(), 'sk-qr-'));
  signal = await startSignal();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await signal?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// zbarimg's reading of an image file (null when it finds no code).
function decode(file) {
  try {
    return execFileSync('zbarimg', ['--quiet', '--raw', file], { timeout: 20000 }).toString().trim();
  } catch {
    return null;
  }
}

// The terminal rows (half blocks, light modules drawn) as a black-on-white PBM image.
function terminalQrToPbm(rows) {
  const LIGHT = { '█': [true, true], '▀': [true, false], '▄': [false, true], ' ': [false, false] };
  const width = [...rows[0]].length;
  const modules = [];
  for (const row of rows) {
    const cells = [...row];
    assert.equal(cells.length, width, 'every row of the code has the same width');
    const top = [];
    const bottom = [];
    for (const cell of cells) {
      assert.ok(cell in LIGHT, `unexpected character ${JSON.stringify(cell)} in the code`);
      top.push(LIGHT[cell][0]);
      bottom.push(LIGHT[cell][1]);
    }
    modules.push(top, bottom);
  }
  const lines = [];
  for (const row of modules) {
    const line = row.flatMap((light) => Array(PIXELS_PER_MODULE).fill(light ? '0' : '1')).join(' ');
    for (let i = 0; i < PIXELS_PER_MODULE; i++) lines.push(line);
  }
  return `P1\n${width * PIXELS_PER_MODULE} ${modules.length * PIXELS_PER_MODULE}\n${lines.join('\n')}\n`;
}

test('the terminal shows the join link for other machines as a QR code that decodes to it', async () => {
  const page = await browser.context.newPage();
  const host = await scriptedHost(browser.context, signal);
  const joinUrl = await waitFor(() => signal.log().match(/players join at (https:\/\/10\.77\.0\.9:\d+\/join\/\S+)/)?.[1],
    { what: 'the LAN join link in the log' });
  assert.ok(joinUrl.endsWith(host.joinPath));
  const log = await waitFor(() => (/QR code, for a phone's camera:\n(?:.*\n){10}/.test(signal.log()) ? signal.log() : null),
    { what: 'the QR code in the log' });
  const lines = log.split('\n');
  const start = lines.findIndex((line) => line.includes('the join link as a QR code'));
  const rows = [];
  for (const line of lines.slice(start + 1)) {
    const match = line.match(/^\[\d+\]\[INFO \] {3}(.*)$/);
    if (!match || !/^[█▀▄ ]+$/.test(match[1])) break;
    rows.push(match[1]);
  }
  assert.ok(rows.length >= 11, `${rows.length} rows`);
  assert.ok(!rows.join('').includes('\x1b'), 'no colour codes when the output is not a terminal');
  const file = join(dir, 'terminal.pbm');
  writeFileSync(file, terminalQrToPbm(rows));
  assert.equal(decode(file), joinUrl);
  await page.close();
});

test('the host page draws the shown join link as a QR code, and follows the chosen address', async () => {
  const panel = await browser.context.newPage();
  await panel.goto(`${signal.base}/host`);
  await waitFor(async () => (await panel.locator('#join-link').inputValue()).includes('/join/'), { what: 'the join link' });
  for (const choice of ['lan', 'loopback']) {
    if (choice === 'loopback') {
      const loopback = await panel.locator('#join-link-select option').evaluateAll(
        (options) => options.map((o) => o.value).find((v) => v.includes('://127.')));
      await panel.selectOption('#join-link-select', loopback);
    }
    const shown = await panel.locator('#join-link').inputValue();
    assert.ok(shown.includes(choice === 'lan' ? LAN_ADDRESS : '127.0.0.1'), shown);
    const file = join(dir, `page-${choice}.png`);
    await panel.locator('#join-qr').screenshot({ path: file });
    assert.equal(decode(file), shown, `the code for ${choice}`);
  }
  await panel.close();
});

test('the copy of the QR library the pages serve is the npm package as installed', () => {
  const served = readFileSync(join(root, 'web/js/vendor/qrcode.mjs'));
  const installed = readFileSync(join(root, 'node_modules/qrcode-generator/dist/qrcode.mjs'));
  assert.ok(served.equals(installed), 'web/js/vendor/qrcode.mjs differs from node_modules/qrcode-generator: copy it again');
});
