// Launches Debian's Firefox ESR through puppeteer-core over WebDriver BiDi for browser tests
// (no browser download: the Debian binary is driven as it is installed). Call it only inside a
// network namespace of the test's own (scripts/in-netns or e2e/lib/netlab.js), as Chromium.
import puppeteer from 'puppeteer-core';
import { mkdtempSync, rmSync } from 'node:fs';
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

// Returns { browser, newPage(), close() }. `prefs` add to or override the quiet preferences,
// e.g. { 'media.webrtc.hw.h264.enabled': true } for H.264 without the OpenH264 plug-in.
export async function launchFirefox({ prefs = {}, extraArgs = [] } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'sk-firefox-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: process.env.SK_FIREFOX || '/usr/bin/firefox-esr',
      headless: true,
      userDataDir,
      args: extraArgs,
      extraPrefsFirefox: { ...QUIET_PREFS, ...prefs },
      protocolTimeout: 60000,
    });
  } catch (error) {
    rmSync(userDataDir, { recursive: true, force: true });
    throw error;
  }
  return {
    browser,
    newPage: () => browser.newPage(),
    async close() {
      await browser.close().catch(() => {});
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
