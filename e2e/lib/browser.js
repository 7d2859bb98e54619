// Launches Debian's Chromium through Playwright for browser tests. Call it only inside a
// network namespace of the test's own (scripts/in-netns, or a player namespace of a network
// lab): Chromium reaches for outside hosts on its own even with background networking off.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FLAGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--mute-audio=false', '--autoplay-policy=no-user-gesture-required',
  // Several players' pages share one browser: none of them may be slowed as a background tab.
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
];
// WebRTC on loopback: gather a 127.0.0.1 host candidate (with camera/microphone granted).
const LOOPBACK_FLAGS = [
  '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
];

// Returns { context, close }; close() also removes the profile. Without `lab`, `context` is a
// persistent Playwright context with camera and microphone granted (needed for loopback
// candidates). With a network lab (e2e/lib/netlab.js), Chromium runs in the namespace of the
// lab's player `player` as a friend's browser does: no camera or microphone permission, no
// loopback candidates, so its own candidates are mDNS names and the connection forms through
// peer-reflexive candidates. `loopback: false` gives the same friend's browser without a lab:
// facing a host that has only loopback, its connection never comes up. `contextOptions` go to
// Playwright's context as they are (e.g. hasTouch and a phone's viewport).
export async function launchBrowser({ extraArgs = [], lab = null, player = 0, loopback = !lab, contextOptions = {} } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'sk-chromium-'));
  const chromiumPath = process.env.SK_CHROMIUM || '/usr/bin/chromium';
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: lab ? lab.launcher(player, chromiumPath) : chromiumPath,
    headless: true,
    args: [...FLAGS, ...(loopback ? LOOPBACK_FLAGS : []), ...extraArgs],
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
