// The host page: the session's join link, its players (let in or turn away, kick, move to
// another seat) and the choice of what the host captures. Works on the game PC, or elsewhere
// with the host key.
import { connectSignaling } from './signaling.js';
import { drawQr } from './join-qr.js';

const AUTO = '__AUTO__';
const MONITOR = '';
const SEATS = [1, 2, 3, 4];
const RECONNECT_MS = 2000;

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

let signaling = null;
let session = null;        // the last panel:attached
let windows = null;        // { windows, current } from the host
let estimates = new Map(); // client id -> { estimateKbps, rttMs?, lossPercent? } from the host
let refused = false;

function setStatus(text, kind) {
  $('session-status').textContent = text;
  $('session-status').dataset.kind = kind;
}

function showMessage(text) {
  $('message-card').hidden = !text;
  $('message-text').textContent = text ?? '';
}

function showSession(visible) {
  for (const id of ['share-card', 'players-card', 'capture-card']) $(id).hidden = !visible;
}

function connect() {
  const link = connectSignaling({
    onOpen: () => {
      const attach = { type: 'panel:attach' };
      if (params.get('session')) attach.token = params.get('session');
      if (params.get('key')) attach.key = params.get('key');
      link.send(attach);
    },
    onMessage: handleMessage,
    onClose: () => {
      if (signaling !== link) return;
      signaling = null;
      if (refused) return;
      setStatus('Server unreachable', 'bad');
      showMessage('Lost the connection to skylark-signal. Trying again…');
      showSession(false);
      setTimeout(connect, RECONNECT_MS);
    },
  });
  signaling = link;
}

function handleMessage(message) {
  switch (message.type) {
    case 'panel:waiting':
      session = null;
      setStatus('No host', 'idle');
      showMessage('Waiting for skylark-host to start and open a session…');
      showSession(false);
      break;
    case 'panel:attached':
      session = message;
      windows = Array.isArray(message.windows) ? { windows: message.windows, current: message.current ?? '' } : null;
      setStatus('Session open', 'good');
      showMessage(null);
      showSession(true);
      renderShare();
      renderPlayers(message.players ?? []);
      renderWindows();
      break;
    case 'panel:players':
      renderPlayers(message.players ?? []);
      break;
    case 'host:stats':
      showStats(message);
      break;
    case 'host:windows':
      windows = { windows: message.windows ?? [], current: message.current ?? '' };
      renderWindows();
      break;
    case 'panel:ended':
      session = null;
      estimates = new Map();
      $('stream-rate').hidden = true;
      setStatus('Host stopped', 'idle');
      showMessage('The host stopped. Players were told. Waiting for it to start again…');
      showSession(false);
      break;
    case 'panel:denied':
      refused = true;
      setStatus('Not allowed', 'bad');
      showMessage(message.reason === 'unknown'
        ? 'That session does not exist (any more).'
        : 'This page only works on the PC running the server, or with the host link that the host page on that PC shows (…/host?key=…).');
      showSession(false);
      break;
    default:
      break;
  }
}

// ---- share ---------------------------------------------------------------------------------

function renderShare() {
  const select = $('join-link-select');
  const bases = session.bases?.length ? session.bases : [location.origin];
  select.replaceChildren(...bases.map((base) => new Option(base.replace(/^https?:\/\//, ''), base)));
  // Loopback addresses are useless to friends: prefer anything else.
  const shareable = bases.find((base) => !/\/\/(127\.|localhost|\[::1\])/.test(base));
  select.value = shareable ?? bases[0];
  updateJoinLink();
  // The fingerprint is text from the server: shown with textContent only.
  const fingerprint = typeof session.fingerprint === 'string' ? session.fingerprint : '';
  $('certificate').hidden = !fingerprint;
  $('certificate-fingerprint').textContent = fingerprint;
  const remote = $('remote-control');
  remote.hidden = !session.hostKey;
  if (session.hostKey) $('host-link').value = `${select.value}/host?key=${session.hostKey}`;
}

function updateJoinLink() {
  $('join-link').value = `${$('join-link-select').value}${session?.joinPath ?? ''}`;
  drawQr($('join-qr'), $('join-link').value);
  if (session?.hostKey) $('host-link').value = `${$('join-link-select').value}/host?key=${session.hostKey}`;
}

async function copy(input, button) {
  const text = input.value;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    input.select();
    document.execCommand?.('copy');
  }
  const label = button.textContent;
  button.textContent = 'Copied';
  setTimeout(() => { button.textContent = label; }, 1500);
}

// ---- players -------------------------------------------------------------------------------

function renderPlayers(players) {
  const body = $('players').tBodies[0];
  body.replaceChildren();
  $('no-players').hidden = players.length > 0;
  for (const player of players) {
    const row = body.insertRow();
    row.dataset.clientId = player.clientId;
    const id = row.insertCell();
    id.className = 'mono';
    id.textContent = player.shortId;
    row.insertCell().textContent = player.device;
    row.insertCell().textContent = player.ip;
    const seat = row.insertCell();
    if (player.state === 'seated') {
      const select = document.createElement('select');
      select.className = 'seat-select';
      select.setAttribute('aria-label', `Seat of ${player.device}`);
      for (const slot of SEATS) select.add(new Option(`Mando ${slot}`, String(slot)));
      select.value = String(player.slot);
      select.addEventListener('change', () => {
        signaling?.send({ type: 'panel:seat', clientId: player.clientId, slot: Number(select.value) });
      });
      seat.append(select);
    } else {
      seat.textContent = 'waiting for approval';
      seat.className = 'hint';
    }
    const connection = row.insertCell();
    connection.textContent = player.state === 'seated' ? player.connection : '–';
    connection.dataset.connection = player.connection;
    const bandwidth = row.insertCell();
    bandwidth.className = 'bandwidth';
    bandwidth.textContent = player.state === 'seated' ? bandwidthText(estimates.get(player.clientId)) : '–';
    const actions = row.insertCell();
    if (player.state !== 'seated') {
      // The same question the PC's dialog or terminal asks; the first answer wins, and the
      // next list from the server (this player seated or gone) takes these buttons away.
      for (const [label, approved, className] of [['Let in', true, 'let-in'], ['Turn away', false, 'turn-away']]) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = className;
        button.textContent = label;
        button.setAttribute('aria-label', `${label}: ${player.device}`);
        button.addEventListener('click', () => {
          for (const other of actions.querySelectorAll('.let-in, .turn-away')) other.disabled = true;
          signaling?.send({ type: 'panel:answer', clientId: player.clientId, approved });
        });
        actions.append(button);
      }
    }
    const kick = document.createElement('button');
    kick.type = 'button';
    kick.className = 'kick';
    kick.textContent = 'Kick';
    kick.addEventListener('click', () => {
      if (confirm(`Remove ${player.device} from the game?`)) {
        signaling?.send({ type: 'panel:kick', clientId: player.clientId });
      }
    });
    actions.append(kick);
  }
}

// ---- link figures --------------------------------------------------------------------------

function megabits(kbps) {
  return `${(kbps / 1000).toFixed(kbps < 10000 ? 1 : 0)} Mb/s`;
}

// What the host estimates a player's link carries, with its round trip and loss when known.
function bandwidthText(figures) {
  if (!figures) return 'measuring…';
  const parts = [megabits(figures.estimateKbps)];
  if (Number.isFinite(figures.rttMs)) parts.push(`${figures.rttMs} ms`);
  if (Number.isFinite(figures.lossPercent)) parts.push(`${figures.lossPercent.toFixed(1)} % lost`);
  return parts.join(' · ');
}

// "host:stats": figures from the host every few seconds; rows are updated in place so that an
// open seat menu is not disturbed.
function showStats(message) {
  estimates = new Map();
  for (const figures of Array.isArray(message.clients) ? message.clients : []) {
    if (typeof figures?.clientId === 'string' && Number.isFinite(figures.estimateKbps)) estimates.set(figures.clientId, figures);
  }
  for (const row of $('players').tBodies[0].rows) {
    const cell = row.querySelector('.bandwidth');
    if (cell && cell.textContent !== '–') cell.textContent = bandwidthText(estimates.get(row.dataset.clientId));
  }
  const rate = $('stream-rate');
  rate.hidden = !Number.isFinite(message.encoderKbps);
  if (!rate.hidden) rate.textContent = `The game is sent at ${megabits(message.encoderKbps)}.`;
}

// ---- capture target ------------------------------------------------------------------------

function renderWindows() {
  const select = $('window-select');
  const previous = select.value;
  const titles = windows?.windows ?? [];
  const current = windows?.current ?? null;
  const options = [
    new Option('Automatic: detect the game', AUTO),
    new Option('Whole monitor', MONITOR),
    ...titles.map((title) => new Option(title, title)),
  ];
  select.replaceChildren(...options);
  const keep = [AUTO, MONITOR, ...titles].includes(previous) && select.dataset.touched;
  select.value = keep ? previous : (current !== null && (current === MONITOR || titles.includes(current)) ? current : AUTO);
  $('current-window').textContent = current === null ? 'not reported yet' : (current === MONITOR ? 'the whole monitor' : current);
}

function setUp() {
  $('join-link-select').addEventListener('change', updateJoinLink);
  $('copy-button').addEventListener('click', () => copy($('join-link'), $('copy-button')));
  $('copy-host-button').addEventListener('click', () => copy($('host-link'), $('copy-host-button')));
  $('window-select').addEventListener('change', () => { $('window-select').dataset.touched = '1'; });
  $('capture-button').addEventListener('click', () => {
    signaling?.send({ type: 'panel:setWindow', title: $('window-select').value });
    delete $('window-select').dataset.touched;
  });
  connect();
}

setUp();
