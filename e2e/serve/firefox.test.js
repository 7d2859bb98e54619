// End to end with Debian's Firefox ESR as the player (driven over WebDriver BiDi): as shipped it
// offers no H.264 to WebRTC, so its answer turns the host's video down; its page says at once
// why there is no picture and the host's log says which player has no video codec in common.
// (Firefox against a host that offers VP8: e2e/signal/firefox.test.js.) Run inside a network
// namespace with only loopback (scripts/in-netns), as e2e/serve.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchFirefox } from '../lib/firefox.js';
import { FAKE_GAMEPAD_SCRIPT } from '../signal/harness.js';
import { startWorld, waitFor } from './harness.js';

// Firefox on loopback: gather 127.0.0.1 and show it as it is (no mDNS name), as Chromium's
// --allow-loopback-in-peer-connection does for the Chromium tests.
const LOOPBACK_PREFS = {
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  // Without camera permission Firefox gathers only the default route's address, and a
  // namespace with only lo has no default route.
  'media.peerconnection.ice.default_address_only': false,
};

let world;
let host;
const browsers = [];

before(async () => {
  world = await startWorld();
  host = await world.startHost();
  await waitFor(() => host.log().includes('Host serving. Ctrl+C to quit.'), { timeout: 20000, what: 'the host to serve' });
});

after(async () => {
  for (const browser of browsers) await browser.close();
  await world?.stop();
});

async function joinInFirefox(device) {
  const firefox = await launchFirefox({ prefs: LOOPBACK_PREFS });
  browsers.push(firefox);
  const page = await firefox.newPage();
  await page.evaluateOnNewDocument(FAKE_GAMEPAD_SCRIPT);
  await page.goto(world.joinUrl);
  await page.$eval('#device-name', (input, name) => { input.value = name; }, device);
  await page.click('#join-button');
  return page;
}

const text = (page, selector) => page.$eval(selector, (node) => node.textContent);
const visible = (page, selector) => page.$eval(selector, (node) => !node.hidden && node.offsetParent !== null);

test('Firefox as shipped, without H.264, is told why there is no picture', async () => {
  const page = await joinInFirefox('Firefox ESR');
  await waitFor(async () => /^Mando \d$/.test(await text(page, '#seat')), { timeout: 20000, what: 'Firefox seated' });
  // Its own answer turns the video down: the reason shows at once, before any timeout.
  await waitFor(() => visible(page, '#notice'), { timeout: 10000, what: 'the notice' });
  assert.match(await text(page, '#notice-text'), /shares no video format with the host/);
  assert.equal(await visible(page, '#notice-retry'), true);
  await waitFor(() => /Jugador \w+ \(Firefox ESR\): sin códec de vídeo en común/.test(host.log()), { what: "the host's line about the codec" });
  await page.close();
});
