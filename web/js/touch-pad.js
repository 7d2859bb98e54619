// The on-screen pad for touch screens without a gamepad: two sticks, a d-pad, A/B/X/Y, the
// shoulders, the triggers, Back and Start. Each finger (pointer) holds one control; the pad's
// state is the same record as a gamepad's (see input.js), so it travels in the same 16-byte
// message. The geometry and the finger bookkeeping are pure and tested with node --test; the
// DOM part (createTouchPad) only feeds them pointer positions.
import { BUTTON, axisToStick, neutralState } from './input.js';

// A stick pushed less than this fraction of its travel reads as centred: a resting thumb
// wobbles a little.
export const STICK_DEAD_ZONE = 0.12;
// The d-pad ignores a finger this close to its centre (fraction of its radius).
const DPAD_DEAD_ZONE = 0.25;
// Half of the angle (degrees) around each diagonal that presses both of its directions.
const DPAD_DIAGONAL_HALF_ANGLE = 22.5;

// A finger's offset from a stick's centre (screen pixels, +y down) as stick values in the
// controller's ranges (+y up). The offset is clamped to the stick's travel `radius`.
export function stickFromOffset(dx, dy, radius) {
  if (!(radius > 0) || !Number.isFinite(dx) || !Number.isFinite(dy)) return { x: 0, y: 0 };
  let fx = dx / radius;
  let fy = dy / radius;
  const length = Math.hypot(fx, fy);
  if (length < STICK_DEAD_ZONE) return { x: 0, y: 0 };
  if (length > 1) {
    fx /= length;
    fy /= length;
  }
  return { x: axisToStick(fx), y: axisToStick(fy, true) };
}

// A finger's offset from the d-pad's centre as direction bits: eight sectors, diagonals press
// two directions.
export function dpadFromOffset(dx, dy, radius) {
  if (!(radius > 0) || !Number.isFinite(dx) || !Number.isFinite(dy)) return 0;
  if (Math.hypot(dx, dy) < DPAD_DEAD_ZONE * radius) return 0;
  const angle = (Math.atan2(-dy, dx) * 180) / Math.PI;  // 0 right, 90 up
  const near = (centre) => Math.abs(((angle - centre + 540) % 360) - 180) <= 45 + DPAD_DIAGONAL_HALF_ANGLE;
  let bits = 0;
  if (near(90)) bits |= 1 << BUTTON.UP;
  if (near(-90)) bits |= 1 << BUTTON.DOWN;
  if (near(180)) bits |= 1 << BUTTON.LEFT;
  if (near(0)) bits |= 1 << BUTTON.RIGHT;
  return bits;
}

// The controls of the pad: `kind` says how a finger on it reads.
//   button: holds message bit `bit`; trigger: holds `axis` ('lt' or 'rt') fully;
//   stick: `axis` 'left' or 'right' follows the finger; dpad: directions by the finger's angle.
export const CONTROLS = Object.freeze([
  { id: 'lt', kind: 'trigger', axis: 'lt', label: 'LT' },
  { id: 'lb', kind: 'button', bit: BUTTON.LB, label: 'LB' },
  { id: 'rt', kind: 'trigger', axis: 'rt', label: 'RT' },
  { id: 'rb', kind: 'button', bit: BUTTON.RB, label: 'RB' },
  { id: 'left-stick', kind: 'stick', axis: 'left', label: 'L' },
  { id: 'dpad', kind: 'dpad', label: '' },
  { id: 'back', kind: 'button', bit: BUTTON.BACK, label: 'Back' },
  { id: 'start', kind: 'button', bit: BUTTON.START, label: 'Start' },
  { id: 'y', kind: 'button', bit: BUTTON.Y, label: 'Y' },
  { id: 'x', kind: 'button', bit: BUTTON.X, label: 'X' },
  { id: 'b', kind: 'button', bit: BUTTON.B, label: 'B' },
  { id: 'a', kind: 'button', bit: BUTTON.A, label: 'A' },
  { id: 'right-stick', kind: 'stick', axis: 'right', label: 'R' },
]);

const CONTROL_BY_ID = new Map(CONTROLS.map((control) => [control.id, control]));

// Which finger holds which control, and the state that makes. At most this many fingers are
// followed at once; further ones are ignored (a palm on the glass must not grow the table).
export const MAX_FINGERS = 10;

export class TouchPadState {
  constructor() {
    this.fingers = new Map();  // pointer id -> { control, dx, dy, radius }
  }

  // A finger lands on control `id` at offset (dx, dy) from its centre; false when refused.
  press(pointerId, id, dx = 0, dy = 0, radius = 1) {
    const control = CONTROL_BY_ID.get(id);
    if (!control) return false;
    if (!this.fingers.has(pointerId) && this.fingers.size >= MAX_FINGERS) return false;
    this.fingers.set(pointerId, { control, dx, dy, radius });
    return true;
  }

  // The finger moved; it keeps the control it landed on (sliding off a stick still steers it).
  move(pointerId, dx, dy) {
    const finger = this.fingers.get(pointerId);
    if (!finger) return false;
    finger.dx = dx;
    finger.dy = dy;
    return true;
  }

  release(pointerId) {
    return this.fingers.delete(pointerId);
  }

  releaseAll() {
    this.fingers.clear();
  }

  get active() {
    return this.fingers.size > 0;
  }

  // Held control ids (for highlighting them).
  heldIds() {
    return new Set([...this.fingers.values()].map((finger) => finger.control.id));
  }

  state() {
    const state = neutralState();
    for (const { control, dx, dy, radius } of this.fingers.values()) {
      switch (control.kind) {
        case 'button':
          state.buttons |= 1 << control.bit;
          break;
        case 'trigger':
          state[control.axis] = 255;
          break;
        case 'dpad':
          state.buttons |= dpadFromOffset(dx, dy, radius);
          break;
        case 'stick': {
          const { x, y } = stickFromOffset(dx, dy, radius);
          if (control.axis === 'left') {
            state.lx = x;
            state.ly = y;
          } else {
            state.rx = x;
            state.ry = y;
          }
          break;
        }
        default:
          break;
      }
    }
    return state;
  }
}

// True on a device whose main pointer is a finger (phones, tablets, touch TVs).
export function isTouchDevice(win = globalThis) {
  const coarse = typeof win.matchMedia === 'function' && win.matchMedia('(any-pointer: coarse)').matches;
  return coarse || (win.navigator?.maxTouchPoints ?? 0) > 0;
}

// Builds the pad inside `container` (hidden until show()). The `onChange` callback set on the
// result runs whenever a finger lands, moves or lifts. Returns { element, state(), active,
// visible, onChange, show(), hide() }.
export function createTouchPad(container) {
  const model = new TouchPadState();
  const element = document.createElement('div');
  element.id = 'touch-pad';
  element.className = 'touch-pad';
  element.hidden = true;
  const nodes = new Map();
  for (const control of CONTROLS) {
    const node = document.createElement('div');
    node.className = `touch-control touch-${control.kind}`;
    node.id = `touch-${control.id}`;
    node.dataset.control = control.id;
    if (control.kind === 'stick') {
      const knob = document.createElement('div');
      knob.className = 'touch-knob';
      knob.textContent = control.label;
      node.append(knob);
    } else if (control.kind === 'dpad') {
      for (const arrow of ['up', 'down', 'left', 'right']) {
        const mark = document.createElement('span');
        mark.className = `touch-arrow touch-arrow-${arrow}`;
        node.append(mark);
      }
    } else {
      node.textContent = control.label;
    }
    nodes.set(control.id, node);
    element.append(node);
  }
  container.append(element);

  let listener = null;
  const centreOffset = (node, event) => {
    const box = node.getBoundingClientRect();
    return {
      dx: event.clientX - (box.left + box.width / 2),
      dy: event.clientY - (box.top + box.height / 2),
      radius: Math.max(1, Math.min(box.width, box.height) / 2),
    };
  };
  const redraw = () => {
    const held = model.heldIds();
    for (const [id, node] of nodes) node.classList.toggle('held', held.has(id));
    for (const finger of model.fingers.values()) {
      if (finger.control.kind !== 'stick') continue;
      const { x, y } = stickFromOffset(finger.dx, finger.dy, finger.radius);
      const knob = nodes.get(finger.control.id).firstChild;
      knob.style.transform = `translate(${(x / 32767) * 50}%, ${(-y / 32767) * 50}%)`;
    }
    for (const control of CONTROLS) {
      if (control.kind === 'stick' && !held.has(control.id)) nodes.get(control.id).firstChild.style.transform = '';
    }
    listener?.();
  };

  element.addEventListener('pointerdown', (event) => {
    const node = event.target.closest?.('.touch-control');
    if (!node) return;
    event.preventDefault();
    const { dx, dy, radius } = centreOffset(node, event);
    if (!model.press(event.pointerId, node.dataset.control, dx, dy, radius)) return;
    try { node.setPointerCapture(event.pointerId); } catch { /* the pointer is gone already */ }
    model.fingers.get(event.pointerId).node = node;
    redraw();
  });
  element.addEventListener('pointermove', (event) => {
    const finger = model.fingers.get(event.pointerId);
    if (!finger) return;
    event.preventDefault();
    const { dx, dy } = centreOffset(finger.node, event);
    model.move(event.pointerId, dx, dy);
    redraw();
  });
  const lift = (event) => {
    if (model.release(event.pointerId)) redraw();
  };
  element.addEventListener('pointerup', lift);
  element.addEventListener('pointercancel', lift);
  element.addEventListener('lostpointercapture', lift);
  // No long-press menu, text selection or double-tap zoom from the pad.
  element.addEventListener('contextmenu', (event) => event.preventDefault());

  return {
    element,
    state: () => model.state(),
    get active() { return model.active; },
    get visible() { return !element.hidden; },
    set onChange(callback) { listener = callback; },
    show() { element.hidden = false; },
    hide() {
      element.hidden = true;
      if (model.active) {
        model.releaseAll();
        redraw();
      }
    },
  };
}
