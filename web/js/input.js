// The 16-byte gamepad message sent on the data channel "input", and the translation of a
// browser gamepad (or the keyboard) into it. Pure functions, no DOM: tested with node --test.
//
// Layout (little-endian): 0 magic 0x53, 1 version 1, 2-3 sequence, 4-5 buttons,
// 6-7 left X, 8-9 left Y, 10-11 right X, 12-13 right Y (signed, Xbox 360 ranges, +Y up),
// 14 left trigger, 15 right trigger (0-255).

export const MESSAGE_BYTES = 16;
export const MAGIC = 0x53;
export const VERSION = 1;
// Sent again at least this often while a pad is connected, so that a lost message (the channel
// never retransmits) costs at most this long.
export const REFRESH_MS = 100;

// Message bits, in the standard gamepad layout's order without the two triggers.
export const BUTTON = Object.freeze({
  A: 0, B: 1, X: 2, Y: 3, LB: 4, RB: 5, BACK: 6, START: 7,
  LS: 8, RS: 9, UP: 10, DOWN: 11, LEFT: 12, RIGHT: 13, GUIDE: 14,
});

// Standard-mapping button index -> message bit. Indices 6 and 7 are the analog triggers.
const STANDARD_TO_BIT = [0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, 12, 13, 14];
const LEFT_TRIGGER_INDEX = 6;
const RIGHT_TRIGGER_INDEX = 7;
// A button counts as held past this analog value when the browser does not say `pressed`.
const PRESS_THRESHOLD = 0.5;

export function neutralState() {
  return { buttons: 0, lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0 };
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// A Gamepad API axis (-1..1) as an Xbox 360 stick value (-32768..32767). `invert` turns the
// browser's "down is positive" Y into the controller's "up is positive".
export function axisToStick(value, invert = false) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  let v = clamp(value, -1, 1);
  if (invert) v = -v;
  return (v >= 0 ? Math.round(v * 32767) : Math.round(v * 32768)) + 0;  // + 0: no -0
}

// An analog trigger (0..1) as 0..255.
export function triggerToByte(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return Math.round(clamp(value, 0, 1) * 255);
}

function isHeld(button) {
  if (!button) return false;
  if (typeof button === 'number') return button >= PRESS_THRESHOLD;  // very old browsers
  return Boolean(button.pressed) || (button.value ?? 0) >= PRESS_THRESHOLD;
}

function analogValue(button) {
  if (!button) return 0;
  if (typeof button === 'number') return button;
  const value = button.value ?? 0;
  return value > 0 ? value : (button.pressed ? 1 : 0);
}

// The button mask of a standard-mapping button list (bit 15 is never set).
export function buttonsFromStandard(buttons) {
  let mask = 0;
  for (let index = 0; index < STANDARD_TO_BIT.length && index < (buttons?.length ?? 0); index++) {
    const bit = STANDARD_TO_BIT[index];
    if (bit >= 0 && isHeld(buttons[index])) mask |= 1 << bit;
  }
  return mask;
}

// A Gamepad object (or anything shaped like one) as a state.
export function stateFromGamepad(pad) {
  if (!pad) return neutralState();
  const axes = pad.axes ?? [];
  const buttons = pad.buttons ?? [];
  return {
    buttons: buttonsFromStandard(buttons),
    lx: axisToStick(axes[0]),
    ly: axisToStick(axes[1], true),
    rx: axisToStick(axes[2]),
    ry: axisToStick(axes[3], true),
    lt: triggerToByte(analogValue(buttons[LEFT_TRIGGER_INDEX])),
    rt: triggerToByte(analogValue(buttons[RIGHT_TRIGGER_INDEX])),
  };
}

// A stick this far from the centre (Gamepad API units) counts as moved by the player; resting
// sticks drift a little.
const ACTIVE_AXIS = 0.5;

// True while someone is using the pad: a button held or a stick pushed well off its centre.
// (Connected but idle pads, and pads the browser lists before any press, do not count.)
export function gamepadActive(pad) {
  if (!pad) return false;
  if ((pad.buttons ?? []).some((button) => isHeld(button))) return true;
  return (pad.axes ?? []).some((axis) => typeof axis === 'number' && Math.abs(axis) >= ACTIVE_AXIS);
}

// The keyboard layout for players without a pad (KeyboardEvent.code, independent of the
// keyboard's language). Shown on the player page from this same table.
export const KEYBOARD_LAYOUT = Object.freeze([
  { codes: ['KeyW', 'KeyA', 'KeyS', 'KeyD'], label: 'W A S D', action: 'Left stick' },
  { codes: ['KeyI', 'KeyJ', 'KeyK', 'KeyL'], label: 'I J K L', action: 'Right stick' },
  { codes: ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'], label: 'Arrows', action: 'D-pad' },
  { codes: ['Space'], label: 'Space', action: 'A' },
  { codes: ['KeyE'], label: 'E', action: 'B' },
  { codes: ['KeyQ'], label: 'Q', action: 'X' },
  { codes: ['KeyR'], label: 'R', action: 'Y' },
  { codes: ['Digit1'], label: '1', action: 'LB' },
  { codes: ['Digit3'], label: '3', action: 'RB' },
  { codes: ['Digit2'], label: '2', action: 'LT' },
  { codes: ['Digit4'], label: '4', action: 'RT' },
  { codes: ['KeyF'], label: 'F', action: 'Left stick press' },
  { codes: ['KeyH'], label: 'H', action: 'Right stick press' },
  { codes: ['Backspace'], label: 'Backspace', action: 'Back' },
  { codes: ['Enter'], label: 'Enter', action: 'Start' },
  { codes: ['KeyG'], label: 'G', action: 'Guide' },
]);

const KEY_BUTTONS = {
  Space: BUTTON.A, KeyE: BUTTON.B, KeyQ: BUTTON.X, KeyR: BUTTON.Y,
  Digit1: BUTTON.LB, Digit3: BUTTON.RB, KeyF: BUTTON.LS, KeyH: BUTTON.RS,
  Backspace: BUTTON.BACK, Enter: BUTTON.START, KeyG: BUTTON.GUIDE,
  ArrowUp: BUTTON.UP, ArrowDown: BUTTON.DOWN, ArrowLeft: BUTTON.LEFT, ArrowRight: BUTTON.RIGHT,
};

// Every code the keyboard layout uses (the page keeps these keys from scrolling it).
export const KEYBOARD_CODES = new Set(KEYBOARD_LAYOUT.flatMap((entry) => entry.codes));

function keyAxis(keys, negative, positive) {
  return (keys.has(positive) ? 1 : 0) - (keys.has(negative) ? 1 : 0);
}

// The state of a set of held key codes.
export function stateFromKeys(keys) {
  let buttons = 0;
  for (const [code, bit] of Object.entries(KEY_BUTTONS)) {
    if (keys.has(code)) buttons |= 1 << bit;
  }
  return {
    buttons,
    lx: axisToStick(keyAxis(keys, 'KeyA', 'KeyD')),
    ly: axisToStick(keyAxis(keys, 'KeyS', 'KeyW')),
    rx: axisToStick(keyAxis(keys, 'KeyJ', 'KeyL')),
    ry: axisToStick(keyAxis(keys, 'KeyK', 'KeyI')),
    lt: keys.has('Digit2') ? 255 : 0,
    rt: keys.has('Digit4') ? 255 : 0,
  };
}

// Pad and keyboard together: buttons of both, the stick or trigger pushed further wins.
export function combineStates(a, b) {
  const further = (x, y) => (Math.abs(y) > Math.abs(x) ? y : x);
  return {
    buttons: (a.buttons | b.buttons) & 0x7fff,
    lx: further(a.lx, b.lx), ly: further(a.ly, b.ly),
    rx: further(a.rx, b.rx), ry: further(a.ry, b.ry),
    lt: Math.max(a.lt, b.lt), rt: Math.max(a.rt, b.rt),
  };
}

export function sameState(a, b) {
  return a.buttons === b.buttons && a.lx === b.lx && a.ly === b.ly && a.rx === b.rx &&
    a.ry === b.ry && a.lt === b.lt && a.rt === b.rt;
}

export function isNeutral(state) {
  return sameState(state, neutralState());
}

// The 16 bytes for a state and a sequence number.
export function encodeInput(state, sequence) {
  const bytes = new Uint8Array(MESSAGE_BYTES);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, MAGIC);
  view.setUint8(1, VERSION);
  view.setUint16(2, sequence & 0xffff, true);
  view.setUint16(4, state.buttons & 0x7fff, true);
  view.setInt16(6, clamp(state.lx | 0, -32768, 32767), true);
  view.setInt16(8, clamp(state.ly | 0, -32768, 32767), true);
  view.setInt16(10, clamp(state.rx | 0, -32768, 32767), true);
  view.setInt16(12, clamp(state.ry | 0, -32768, 32767), true);
  view.setUint8(14, clamp(state.lt | 0, 0, 255));
  view.setUint8(15, clamp(state.rt | 0, 0, 255));
  return bytes;
}

// Decides when to send: on every change, and every REFRESH_MS while `keepAlive` (a pad is
// connected, or keys are held). Numbers each message, wrapping from 65535 to 0.
export class InputSender {
  constructor(send, firstSequence = 0) {
    this.send = send;
    this.sequence = firstSequence & 0xffff;
    this.last = null;
    this.lastSentAt = -Infinity;
  }

  // Returns true when a message went out.
  update(state, now, keepAlive) {
    const changed = this.last === null || !sameState(state, this.last);
    const due = keepAlive && now - this.lastSentAt >= REFRESH_MS;
    if (!changed && !due) return false;
    if (this.send(encodeInput(state, this.sequence)) === false) return false;
    this.sequence = (this.sequence + 1) & 0xffff;
    this.last = { ...state };
    this.lastSentAt = now;
    return true;
  }
}
