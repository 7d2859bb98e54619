// The player page: join a session, wait for the host's approval, play its stream and send the
// gamepad (or keyboard) on the data channel "input".
import { connectSignaling } from './signaling.js';
import {
  InputSender, KEYBOARD_CODES, KEYBOARD_LAYOUT, combineStates, gamepadActive, neutralState,
  stateFromGamepad, stateFromKeys,
} from './input.js';
import { createTouchPad, isTouchDevice } from './touch-pad.js';
import { ConnectionWatch, FAIL, NOTICE } from './connection-watch.js';
import { PlayerConnection } from './player-connection.js';
import { StatsReader, overlayLines } from './stats.js';
import { FrameTimes } from './smoothness.js';

const DEVICE_KEY = 'skylark.device';
const INPUT_POLL_MS = 8;          // gamepads are polled; ~120 Hz keeps latency below a frame
const INPUT_CHANNEL_BACKLOG = 4096;  // bytes queued on the channel beyond which we skip a send
const WATCH_MS = 500;             // how often the connection watch looks

const $ = (id) => document.getElementById(id);
const token = decodeURIComponent(location.pathname.split('/').filter(Boolean)[1] ?? '');

// Texts per state; states with rejoin: true offer "Try again".
const STATES = {
  connecting: { text: 'Connecting…' },
  waiting: { text: 'Waiting for the host to let you in…' },
  denied: { text: 'The host did not let you in.', rejoin: true },
  full: { text: 'The game is full: all four controllers are taken.', rejoin: true },
  busy: { text: 'Too many people are waiting to join. Try again in a moment.', rejoin: true },
  unknown: { text: 'This link is not valid any more. Ask the host for a new one.' },
  gone: { text: 'The host stopped streaming.' },
  kicked: { text: 'The host removed you from the game.', rejoin: true },
  lost: { text: 'The connection to the game was lost.', rejoin: true },
  failed: { text: 'Could not connect to the game: the network between you and the host let no connection through.', rejoin: true },
  timeout: { text: 'Could not connect to the game within 15 seconds. A firewall or the network between you and the host may be blocking it.', rejoin: true },
};

// Why there is no picture while sound and controls work.
const NOTICES = {
  [NOTICE.NO_CODEC]: 'No picture: this browser shares no video format with the host, so it cannot show the game. Sound and controls still work. Another browser (Chrome, Edge) shows the picture.',
  [NOTICE.NO_VIDEO]: 'No picture is arriving, though sound is. Try again; if it stays dark, try another browser.',
};
// Added to a failure's text when the answer had already turned the video down.
const NO_CODEC_SUFFIX = ' This browser also shares no video format with the host.';

let signaling = null;
let peer = null;
let stats = null;
let statsTimer = 0;
const frameTimes = new FrameTimes();
let frameCallback = null;  // the pending requestVideoFrameCallback, while the overlay shows
let watch = null;
let watchTimer = 0;
let state = 'form';

function setState(next, extra = '') {
  state = next;
  document.body.dataset.state = next;
  const info = STATES[next];
  $('join-card').hidden = next !== 'form';
  $('status-card').hidden = !info;
  $('stage').hidden = next !== 'playing';
  if (info) {
    $('status-text').textContent = extra || info.text;
    $('rejoin-button').hidden = !info.rejoin;
  }
}

function showSeat(slot) {
  $('seat').hidden = !(slot >= 1);
  $('seat').textContent = `Mando ${slot}`;
}

function defaultDeviceName() {
  const ua = navigator.userAgent;
  const browser = /Firefox\//.test(ua) ? 'Firefox' : /Edg\//.test(ua) ? 'Edge' : /Chrome\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const system = /Android/.test(ua) ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS' : /Windows/.test(ua) ? 'Windows' : /Mac OS/.test(ua) ? 'Mac' : /Linux/.test(ua) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

function stopMedia() {
  clearInterval(statsTimer);
  statsTimer = 0;
  watchFrames(false);
  clearInterval(watchTimer);
  watchTimer = 0;
  watch = null;
  showNotice(null);
  peer?.close();
  peer = null;
  stats = null;
  $('video').srcObject = null;
  showSeat(0);
}

// Ends the session's signaling and media and shows `next` (with `extra` after its text).
function finish(next, extra = '') {
  const current = signaling;
  signaling = null;
  current?.close();
  stopMedia();
  setState(next, extra && STATES[next] ? STATES[next].text + extra : '');
}

function showNotice(reason) {
  const text = reason ? NOTICES[reason] : null;
  $('notice').hidden = !text;
  $('notice').dataset.reason = reason ?? '';
  if (text && $('notice-text').textContent !== text) $('notice-text').textContent = text;
}

// Gives up on a connection that does not come up (or does not come back) in time, and says
// why there is no picture when sound arrives without it.
async function checkConnection() {
  const current = watch;
  if (!current || !peer) return;
  if (current.connectedAt !== null) {
    const counts = await peer.packetCounts();
    if (current !== watch) return;  // the session ended while the browser counted
    if (counts) current.onPackets(counts);
  }
  const { fail, notice } = current.check(performance.now());
  if (fail) {
    finish(fail === FAIL.TIMEOUT ? 'timeout' : fail, current.videoRejected ? NO_CODEC_SUFFIX : '');
    return;
  }
  showNotice(notice);
}

function join(device) {
  const previous = signaling;  // "Try again" over a running session: leave that one first
  signaling = null;
  previous?.close();
  stopMedia();
  setState('connecting');
  const link = connectSignaling({
    onOpen: () => link.send({ type: 'join', token, device }),
    onMessage: (message) => handleMessage(message),
    onClose: () => {
      if (signaling === link) finish('lost');
    },
  });
  signaling = link;
}

function handleMessage(message) {
  switch (message.type) {
    case 'join:waiting':
      setState('waiting');
      break;
    case 'join:granted':
      showSeat(message.slot);
      startMedia(Array.isArray(message.iceServers) ? message.iceServers : []);
      break;
    case 'seat':
      showSeat(message.slot);
      break;
    case 'sdp':
      peer?.handleDescription(message.sdp);
      break;
    case 'ice':
      peer?.handleCandidate(message.candidate);
      break;
    case 'join:denied': finish('denied'); break;
    case 'join:full': finish('full'); break;
    case 'join:busy': finish('busy'); break;
    case 'join:unknown': finish('unknown'); break;
    case 'host:gone': finish('gone'); break;
    case 'kicked': finish('kicked'); break;
    default: break;
  }
}

function startMedia(iceServers) {
  setState('playing');
  $('connecting').hidden = false;
  const video = $('video');
  peer = new PlayerConnection({
    iceServers,
    video,
    send: (message) => signaling?.send(message),
    onConnectionState: (connectionState) => {
      signaling?.send({ type: 'player:connection', state: connectionState });
      $('connecting').hidden = connectionState === 'connected';
      watch?.onState(connectionState, performance.now());
      checkConnection();
    },
    onNeedsUnmute: (needed) => { $('unmute-button').hidden = !needed; },
    onAnswer: (sdp) => {
      watch?.onAnswer(sdp);
      checkConnection();
    },
  });
  watch = new ConnectionWatch(performance.now());
  watchTimer = setInterval(checkConnection, WATCH_MS);
  stats = new StatsReader(peer.pc, { frameTimes });
  statsTimer = setInterval(updateStats, 1000);
  watchFrames(!$('stats').hidden);
}

// Notes when each frame is shown, while the overlay is open (a callback per frame costs little,
// but nothing at all when nobody looks). A browser without requestVideoFrameCallback gives no
// frame times: the overlay then shows "—" for smoothness.
function watchFrames(on) {
  const video = $('video');
  if (frameCallback !== null) video.cancelVideoFrameCallback?.(frameCallback);
  frameCallback = null;
  frameTimes.reset();
  if (!on || typeof video.requestVideoFrameCallback !== 'function') return;
  const onFrame = (now, metadata) => {
    frameTimes.add(metadata?.expectedDisplayTime ?? now, metadata?.presentedFrames);
    frameCallback = video.requestVideoFrameCallback(onFrame);
  };
  frameCallback = video.requestVideoFrameCallback(onFrame);
}

// A hidden tab shows no frames: the gap would read as a stall, so the window starts over.
document.addEventListener('visibilitychange', () => frameTimes.reset());

async function updateStats() {
  if (!stats || $('stats').hidden) return;
  const figures = await stats.read();
  if (!figures) return;
  $('stats').textContent = overlayLines(figures).join('\n');
}

// ---- input ---------------------------------------------------------------------------------

const heldKeys = new Set();
const sender = new InputSender((bytes) => {
  const channel = peer?.inputChannel;
  if (!channel || channel.readyState !== 'open') return false;
  // Stale input is worse than none: skip when the channel is backed up.
  if (channel.bufferedAmount > INPUT_CHANNEL_BACKLOG) return false;
  channel.send(bytes);
  return true;
});

function connectedPad() {
  const pads = typeof navigator.getGamepads === 'function' ? navigator.getGamepads() : [];
  for (const pad of pads ?? []) {
    if (pad && pad.connected !== false) return pad;
  }
  return null;
}

// The on-screen pad, on touch screens only; it goes away once a real gamepad is pressed and
// comes back with the "Touch pad" button.
let touchPad = null;

function showTouchPad(visible) {
  if (!touchPad) return;
  if (visible) touchPad.show(); else touchPad.hide();
  $('stage').classList.toggle('touch-on', visible);
}

let lastPadLabel = null;
function pollInput() {
  const pad = connectedPad();
  if (touchPad?.visible && gamepadActive(pad)) showTouchPad(false);
  const label = pad ? `🎮 ${pad.id.replace(/\s*\(.*\)\s*$/, '').slice(0, 40) || 'Gamepad'}` :
    touchPad?.visible ? '👆 Touch pad' :
    (window.isSecureContext ? '⌨ Keyboard' : '⌨ Keyboard (gamepads need https)');
  if (label !== lastPadLabel) {
    $('pad-status').textContent = label;
    lastPadLabel = label;
  }
  if (state !== 'playing') return;
  const padState = pad ? stateFromGamepad(pad) : neutralState();
  const touchState = touchPad?.visible ? touchPad.state() : neutralState();
  const combined = combineStates(combineStates(padState, stateFromKeys(heldKeys)), touchState);
  sender.update(combined, performance.now(), Boolean(pad) || heldKeys.size > 0 || Boolean(touchPad?.active));
}

function typingInField(event) {
  const tag = event.target?.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

window.addEventListener('keydown', (event) => {
  if (state !== 'playing' || typingInField(event) || !KEYBOARD_CODES.has(event.code)) return;
  event.preventDefault();
  heldKeys.add(event.code);
  pollInput();
});
window.addEventListener('keyup', (event) => {
  if (!heldKeys.delete(event.code)) return;
  event.preventDefault();
  pollInput();
});
window.addEventListener('blur', () => { heldKeys.clear(); });

// ---- page set-up ---------------------------------------------------------------------------

function fillKeysTable() {
  const table = $('keys-table');
  for (const entry of KEYBOARD_LAYOUT) {
    const row = table.insertRow();
    const key = row.insertCell();
    const kbd = document.createElement('kbd');
    kbd.textContent = entry.label;
    key.append(kbd);
    row.insertCell().textContent = entry.action;
  }
}

function setUpTouchPad() {
  if (!isTouchDevice(window)) return;
  touchPad = createTouchPad($('stage'));
  touchPad.onChange = pollInput;  // a finger's change goes out at once, not at the next poll
  $('touch-button').hidden = false;
  $('touch-button').addEventListener('click', () => showTouchPad(!touchPad.visible));
  showTouchPad(true);
}

function setUp() {
  fillKeysTable();
  setUpTouchPad();
  const nameInput = $('device-name');
  nameInput.value = localStorage.getItem(DEVICE_KEY) || defaultDeviceName();
  if (!token) {
    setState('unknown');
    return;
  }
  setState('form');
  $('join-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const device = nameInput.value.trim() || defaultDeviceName();
    try { localStorage.setItem(DEVICE_KEY, device); } catch { /* private mode */ }
    join(device);
  });
  $('rejoin-button').addEventListener('click', () => join(localStorage.getItem(DEVICE_KEY) || nameInput.value.trim() || defaultDeviceName()));
  $('unmute-button').addEventListener('click', () => peer?.unmute());
  $('notice-retry').addEventListener('click', () => join(localStorage.getItem(DEVICE_KEY) || nameInput.value.trim() || defaultDeviceName()));
  $('stats-button').addEventListener('click', () => {
    $('stats').hidden = !$('stats').hidden;
    if (peer) watchFrames(!$('stats').hidden);
    updateStats();
  });
  $('keys-button').addEventListener('click', () => { $('keys-card').hidden = !$('keys-card').hidden; });
  $('fullscreen-button').addEventListener('click', toggleFullscreen);
  $('video').addEventListener('dblclick', toggleFullscreen);
  setInterval(pollInput, INPUT_POLL_MS);
}

async function toggleFullscreen() {
  if (document.fullscreenElement) {
    await document.exitFullscreen().catch(() => {});
    return;
  }
  const stage = $('stage');
  const request = stage.requestFullscreen ?? stage.webkitRequestFullscreen;
  if (request) {
    await request.call(stage, { navigationUI: 'hide' })?.catch?.(() => {});
    await screen.orientation?.lock?.('landscape').catch(() => {});
  } else {
    $('video').webkitEnterFullscreen?.();  // iPhone: only the video element can go fullscreen
  }
}

setUp();
