// The serve world (e2e/serve/harness.js) in the host namespace of a network lab
// (e2e/lib/netlab.js), with players joining as friends do: Chromium in a player namespace of
// its own, without camera or microphone permission, over the lab's link. Each page records the
// frames it presents (e2e/lib/playback.js).
import { join } from 'node:path';

import { launchBrowser } from './browser.js';
import { createLab } from './netlab.js';
import { instrumentPage, watchFrames } from './playback.js';
import { startWorld, waitFor } from '../serve/harness.js';

// Options: players (namespaces, default 1), demoArgs (extra arguments of the demo game, which
// always writes its frame log to world.frameLog), hostEnv (extra environment of the host).
export async function startRemoteWorld({ players = 1, demoArgs = [], hostEnv = {} } = {}) {
  const lab = createLab({ players });
  const browsers = new Map();
  let world = null;
  const stop = async () => {
    for (const browser of browsers.values()) await browser.close();
    browsers.clear();
    await world?.stop();
    lab.destroy();
  };
  try {
    world = await startWorld({ startDemo: false, lab });
    world.frameLog = join(world.dir, 'frames.txt');
    await world.startGame(['--frame-log', world.frameLog, '--tone', '0', ...demoArgs]);
    await world.startHost({ env: hostEnv });
    await waitFor(() => world.host.log().includes('Host serving.') || !world.host.running(), { timeout: 30000, what: 'the host' });
    if (!world.host.running()) throw new Error(`the host exited:\n${world.host.log()}`);
  } catch (error) {
    await stop();
    throw error;
  }

  // Joins as `name` from player namespace `index`; resolves once the page records frames, and
  // (with waitForVideo, the default) once it shows video.
  const joinPlayer = async (index, name, { waitForVideo = true, timeout = 30000 } = {}) => {
    if (!browsers.has(index)) browsers.set(index, await launchBrowser({ lab, player: index }));
    const page = await browsers.get(index).context.newPage();
    await instrumentPage(page);
    await page.goto(world.joinUrlFor(index));
    await page.fill('#device-name', name);
    await page.click('#join-button');
    await watchFrames(page);
    if (waitForVideo) {
      await waitFor(() => page.evaluate(() => document.getElementById('video').videoWidth > 0),
        { timeout, what: `video at ${name} (player ${index})` }).catch((error) => {
        console.log(world.host.log().split('\n').slice(-40).join('\n'));
        throw error;
      });
    }
    return page;
  };

  return { lab, world, joinPlayer, stop };
}
