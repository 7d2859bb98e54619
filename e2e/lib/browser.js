// Launches Debian's Chromium through Playwright for browser tests. Call it only inside a
// network namespace of the test's own (scripts/in-netns): Chromium reaches for outside hosts
// on its own even with background networking off.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FLAGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--mute-audio=false', '--autoplay-policy=no-user-gesture-required',
  // WebRTC on loopback: gather a 127.0.0.1 host candidate (with camera/microphone granted).
  '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
];
const LOOPBACK_FLAGS = FLAGS.slice(-3);

// Returns { context, close }. `context` is a persistent Playwright context with camera and
// microphone granted (needed for loopback candidates); close() also removes the profile.
// `contextOptions` go to Playwright's context as they are (e.g. hasTouch and a phone's viewport).
// `loopback: false` leaves out the loopback candidates and the permissions, as a friend's
// browser is: facing a host that has only loopback, its connection never comes up.
export async function launchBrowser({ extraArgs = [], contextOptions = {}, loopback = true } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'sk-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.SK_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...(loopback ? FLAGS : FLAGS.filter((flag) => !LOOPBACK_FLAGS.includes(flag))), ...extraArgs],
    permissions: loopback ? ['camera', 'microphone'] : [],
    ...contextOptions,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
