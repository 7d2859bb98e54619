// The player page: join a session, wait for the host's approval, play its stream and send the
// gamepad (or keyboard) on the data channel "input".
import { connectSignaling } from './signaling.js';
import {
  InputSender, KEYBOARD_CODES, KEYBOARD_LAYOUT, combineStates, neutralState, stateFromGamepad,
  stateFromKeys,
} from './input.js';
import { PlayerConnection } from './player-connection.js';
import { StatsReader, overlayLines } from './stats.js';

const DEVICE_KEY = 'skylark.device';
const INPUT_POLL_MS = 8;          // gamepads are polled; ~120 Hz keeps latency below a frame
const INPUT_CHANNEL_BACKLOG = 4096;  // bytes queued on the channel beyond which we skip a send

const $ = (id) => document.getElementById(id);
const token = decodeURIComponent(location.pathname.split('/').filter(Boolean)[1] ?? '');

// Texts per state; states with rejoin: true offer "Join again".
const STATES = {
  connecting: { text: 'Connecting…' },
  waiting: { text: 'Waiting for the host to let you in…' },
  denied: { text: 'The host did not let you in.', rejoin: true },
  full: { text: 'The game is full: all four controllers are taken.', rejoin: true },
  busy: { text: 'Too many people are waiting to join. Try again in a moment.', rejoin: true },
  unknown: { text: 'This link is not valid any more. Ask the host for a new one.' },
  gone: { text: 'The host stopped streaming.' },
  kicked: { text: 'The host removed you from the game.', rejoin: true },
  lost: { text: 'The connection was lost.', rejoin: true },
  failed: { text: 'Could not connect to the game (network).', rejoin: true },
};

let signaling = null;
let peer = null;
let stats = null;
let statsTimer = 0;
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
  peer?.close();
  peer = null;
  stats = null;
  $('video').srcObject = null;
  showSeat(0);
}

// Ends the session's signaling and media and shows `next`.
function finish(next) {
  const current = signaling;
  signaling = null;
  current?.close();
  stopMedia();
  setState(next);
}

function join(device) {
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
      if (connectionState === 'failed') finish('failed');
    },
    onNeedsUnmute: (needed) => { $('unmute-button').hidden = !needed; },
  });
  stats = new StatsReader(peer.pc);
  statsTimer = setInterval(updateStats, 1000);
}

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

let lastPadLabel = null;
function pollInput() {
  const pad = connectedPad();
  const label = pad ? `🎮 ${pad.id.replace(/\s*\(.*\)\s*$/, '').slice(0, 40) || 'Gamepad'}` :
    (window.isSecureContext ? '⌨ Keyboard' : '⌨ Keyboard (gamepads need https)');
  if (label !== lastPadLabel) {
    $('pad-status').textContent = label;
    lastPadLabel = label;
  }
  if (state !== 'playing') return;
  const padState = pad ? stateFromGamepad(pad) : neutralState();
  const combined = combineStates(padState, stateFromKeys(heldKeys));
  sender.update(combined, performance.now(), Boolean(pad) || heldKeys.size > 0);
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

function setUp() {
  fillKeysTable();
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
  $('stats-button').addEventListener('click', () => {
    $('stats').hidden = !$('stats').hidden;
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
