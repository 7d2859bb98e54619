// When the player page gives up on a connection and when it says why there is no picture:
// run with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CONNECT_TIMEOUT_MS, ConnectionWatch, FAIL, NOTICE, NO_VIDEO_AFTER_MS, sectionRejected,
} from '../../web/js/connection-watch.js';

const T = CONNECT_TIMEOUT_MS;

// An answer as Chromium writes one, and as Firefox without H.264 writes one (video turned down).
const ANSWER_WITH_VIDEO = [
  'v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE video audio input',
  'm=video 9 UDP/TLS/RTP/SAVPF 96', 'a=mid:video', 'a=recvonly', 'a=rtpmap:96 H264/90000',
  'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'a=mid:audio', 'a=recvonly',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'a=mid:input', '',
].join('\r\n');
const ANSWER_WITHOUT_VIDEO = ANSWER_WITH_VIDEO
  .replace('a=group:BUNDLE video audio input', 'a=group:BUNDLE audio input')
  .replace('m=video 9 UDP/TLS/RTP/SAVPF 96', 'm=video 0 UDP/TLS/RTP/SAVPF 120')
  .replace('a=rtpmap:96 H264/90000', 'a=inactive');

test('a video section is rejected when its port is 0 (and not merely bundled) or when it is missing', () => {
  const cases = [
    [ANSWER_WITH_VIDEO, 'video', false],
    [ANSWER_WITHOUT_VIDEO, 'video', true],
    [ANSWER_WITHOUT_VIDEO, 'audio', false],
    [ANSWER_WITH_VIDEO.replace(/m=video[^]*?(?=m=audio)/, ''), 'video', true],
    // An offer's bundled section has port 0 too, marked bundle-only: that is not a rejection.
    [ANSWER_WITH_VIDEO.replace('m=audio 9', 'm=audio 0').replace('a=mid:audio', 'a=mid:audio\r\na=bundle-only'), 'audio', false],
    [ANSWER_WITH_VIDEO.replace(/\r\n/g, '\n').replace('m=video 9', 'm=video 0'), 'video', true],
    [undefined, 'video', true],
  ];
  for (const [sdp, kind, expected] of cases) assert.equal(sectionRejected(sdp, kind), expected, `${kind} in ${String(sdp).slice(0, 90)}`);
});

// Each case: events [time, what, value] applied in order, then the verdict at `at`.
const SCENARIOS = [
  { name: 'still connecting just before the bound', events: [[0, 'state', 'connecting']], at: T - 1, fail: null },
  { name: 'never connected by the bound', events: [[0, 'state', 'connecting']], at: T, fail: FAIL.TIMEOUT },
  { name: 'no state change at all', events: [], at: T + 1, fail: FAIL.TIMEOUT },
  { name: 'connected late but in time', events: [[T - 10, 'state', 'connected']], at: 5 * T, fail: null },
  { name: 'ICE failed', events: [[100, 'state', 'failed']], at: 200, fail: FAIL.FAILED },
  { name: 'closed under us', events: [[100, 'state', 'connected'], [200, 'state', 'closed']], at: 300, fail: FAIL.LOST },
  { name: 'a short drop that comes back', events: [[100, 'state', 'connected'], [1000, 'state', 'disconnected'], [3000, 'state', 'connected']], at: 2 * T, fail: null },
  { name: 'a drop that does not come back', events: [[100, 'state', 'connected'], [1000, 'state', 'disconnected']], at: 1000 + T, fail: FAIL.LOST },
  { name: 'repeated "disconnected" does not restart the bound', events: [[100, 'state', 'connected'], [1000, 'state', 'disconnected'], [9000, 'state', 'disconnected']], at: 1000 + T, fail: FAIL.LOST },
];

test('the watch gives up on connections that do not come up or do not come back', () => {
  for (const { name, events, at, fail } of SCENARIOS) {
    const watch = new ConnectionWatch(0);
    for (const [time, what, value] of events) {
      if (what === 'state') watch.onState(value, time);
    }
    assert.equal(watch.check(at).fail, fail, name);
  }
});

test('the watch says why there is no picture, and takes it back when video arrives', () => {
  const rejected = new ConnectionWatch(0);
  rejected.onAnswer(ANSWER_WITHOUT_VIDEO);
  assert.equal(rejected.check(10).notice, NOTICE.NO_CODEC);   // at once, before connecting
  rejected.onState('connected', 20);
  assert.deepEqual(rejected.check(T + 100), { fail: null, notice: NOTICE.NO_CODEC });

  const silent = new ConnectionWatch(0);
  silent.onAnswer(ANSWER_WITH_VIDEO);
  silent.onState('connected', 1000);
  silent.onPackets({ audio: 50, video: 0 });
  assert.equal(silent.check(1000 + NO_VIDEO_AFTER_MS - 1).notice, null);  // keyframes may be late
  assert.equal(silent.check(1000 + NO_VIDEO_AFTER_MS).notice, NOTICE.NO_VIDEO);
  silent.onPackets({ audio: 80, video: 3 });
  assert.equal(silent.check(1000 + NO_VIDEO_AFTER_MS + 500).notice, null);

  // Nothing at all arriving is not blamed on video: audio must flow for that notice.
  const quiet = new ConnectionWatch(0);
  quiet.onState('connected', 0);
  quiet.onPackets({ audio: 0, video: 0 });
  assert.equal(quiet.check(3 * NO_VIDEO_AFTER_MS).notice, null);
});
