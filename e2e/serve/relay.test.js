// End to end through a relay: a TURN server (coturn) on loopback, the host told about it with
// SK_TURN_URL, SK_TURN_USER and SK_TURN_PASS, and a player that may use relay candidates only.
// Run inside a network namespace with only loopback (scripts/in-netns), as e2e/serve.cmake does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';

import { launchBrowser } from '../lib/browser.js';
import { startTurnServer, startWorld, waitFor } from './harness.js';

const USER = 'skylark';
const PASSWORD = 'relay-secret';

// The player page's connections may only use the relay.
const RELAY_ONLY_SCRIPT = () => {
  const Original = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function RelayOnly(config = {}) {
    const pc = new Original({ ...config, iceTransportPolicy: 'relay' });
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
};

function freeUdpPortGuess() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

let world;
let relay;
let browser;

before(async () => {
  const port = await freeUdpPortGuess();
  relay = await startTurnServer({ port, user: USER, password: PASSWORD });
  const turnUrl = `turn:127.0.0.1:${port}`;
  world = await startWorld({ signalArgs: ['--ice-server', turnUrl, '--ice-username', USER, '--ice-credential', PASSWORD] });
  world.turnUrl = turnUrl;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await world?.stop();
  await relay?.stop();
});

test('a player limited to relay candidates plays through the TURN server', async () => {
  const host = await world.startHost({ env: { SK_TURN_OFF: '', SK_TURN_URL: world.turnUrl, SK_TURN_USER: USER, SK_TURN_PASS: PASSWORD } });
  assert.match(host.log(), /ICE: TURN configurado \(1 relay\) para juego por internet/);

  const page = await browser.context.newPage();
  await page.addInitScript(RELAY_ONLY_SCRIPT);
  await page.goto(world.joinUrl);
  await page.fill('#device-name', 'Remote');
  await page.click('#join-button');
  await waitFor(() => page.evaluate(() => {
    const video = document.getElementById('video');
    return video.readyState >= 2 && video.videoWidth > 0;
  }), { timeout: 20000, what: 'video through the relay' });

  // The pair in use has the relay on the player's side.
  const localType = await waitFor(() => page.evaluate(async () => {
    for (const pc of window.__pcs) {
      const stats = await pc.getStats();
      for (const report of stats.values()) {
        if (report.type === 'candidate-pair' && report.nominated && report.state === 'succeeded') {
          return stats.get(report.localCandidateId)?.candidateType ?? null;
        }
      }
    }
    return null;
  }), { what: 'the selected candidate pair' });
  assert.equal(localType, 'relay');
  const framesAt = () => page.evaluate(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames);
  const before = await framesAt();
  await waitFor(async () => (await framesAt()) - before >= 10, { timeout: 15000, what: 'video to keep playing' });
  assert.match(relay.log(), /allocation|session/i);
  assert.equal(await host.stop('SIGINT', 15000), 0);
});
