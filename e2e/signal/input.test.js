// The player page's input encoding: run with `node --test e2e/signal/input.test.js`.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  BUTTON, InputSender, REFRESH_MS, axisToStick, buttonsFromStandard, combineStates,
  encodeInput, neutralState, stateFromGamepad, stateFromKeys, triggerToByte,
} from '../../web/js/input.js';

function pad({ pressed = [], axes = [0, 0, 0, 0], lt = 0, rt = 0 } = {}) {
  const buttons = Array.from({ length: 17 }, (_, i) => ({ pressed: pressed.includes(i), value: pressed.includes(i) ? 1 : 0 }));
  buttons[6] = { pressed: lt > 0.5, value: lt };
  buttons[7] = { pressed: rt > 0.5, value: rt };
  return { axes, buttons, mapping: 'standard' };
}

function fields(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    magic: view.getUint8(0), version: view.getUint8(1), sequence: view.getUint16(2, true),
    buttons: view.getUint16(4, true), lx: view.getInt16(6, true), ly: view.getInt16(8, true),
    rx: view.getInt16(10, true), ry: view.getInt16(12, true), lt: view.getUint8(14), rt: view.getUint8(15),
  };
}

test('every standard button sets its own bit; the triggers set none', () => {
  const cases = [
    [0, BUTTON.A, 0], [1, BUTTON.B, 1], [2, BUTTON.X, 2], [3, BUTTON.Y, 3],
    [4, BUTTON.LB, 4], [5, BUTTON.RB, 5], [8, BUTTON.BACK, 6], [9, BUTTON.START, 7],
    [10, BUTTON.LS, 8], [11, BUTTON.RS, 9], [12, BUTTON.UP, 10], [13, BUTTON.DOWN, 11],
    [14, BUTTON.LEFT, 12], [15, BUTTON.RIGHT, 13], [16, BUTTON.GUIDE, 14],
  ];
  for (const [index, bit, expectedBit] of cases) {
    assert.equal(bit, expectedBit);
    assert.equal(stateFromGamepad(pad({ pressed: [index] })).buttons, 1 << expectedBit, `button ${index}`);
  }
  assert.equal(stateFromGamepad(pad({ pressed: [6, 7] })).buttons, 0);
  const all = stateFromGamepad(pad({ pressed: [...Array(17).keys()] }));
  assert.equal(all.buttons, 0x7fff);
  assert.equal(fields(encodeInput(all, 0)).buttons, 0x7fff);  // bit 15 never set
  // A half-pressed analog button counts from 0.5 even when `pressed` is not reported.
  assert.equal(buttonsFromStandard([{ pressed: false, value: 0.6 }]), 1);
  assert.equal(buttonsFromStandard([{ pressed: false, value: 0.4 }]), 0);
});

test('triggers scale from their analog value to 0..255', () => {
  const cases = [[0, 0], [1, 255], [0.5, 128], [-0.2, 0], [1.7, 255], [NaN, 0], [undefined, 0]];
  for (const [value, expected] of cases) assert.equal(triggerToByte(value), expected, String(value));
  const state = stateFromGamepad(pad({ lt: 1, rt: 0.25 }));
  assert.deepEqual([state.lt, state.rt], [255, 64]);
  // Only `pressed` known (digital triggers): full value.
  const digital = pad();
  digital.buttons[6] = { pressed: true, value: 0 };
  assert.equal(stateFromGamepad(digital).lt, 255);
});

test('sticks reach both ends of the controller range, and positive Y is up', () => {
  const cases = [[-1, -32768], [1, 32767], [0, 0], [0.5, 16384], [-2, -32768], [2, 32767], [NaN, 0]];
  for (const [value, expected] of cases) assert.equal(axisToStick(value), expected, String(value));
  const up = stateFromGamepad(pad({ axes: [0, -1, 0, -1] }));  // browser: up is -1
  assert.deepEqual([up.ly, up.ry], [32767, 32767]);
  const downRight = stateFromGamepad(pad({ axes: [1, 1, 1, 1] }));
  assert.deepEqual([downRight.lx, downRight.ly, downRight.rx, downRight.ry], [32767, -32768, 32767, -32768]);
  const left = stateFromGamepad(pad({ axes: [-1, 0, -1, 0] }));
  assert.deepEqual([left.lx, left.rx], [-32768, -32768]);
});

test('the message is 16 little-endian bytes with magic, version and every field', () => {
  const bytes = encodeInput({ buttons: 0x1234, lx: -2, ly: 300, rx: 32767, ry: -32768, lt: 7, rt: 255 }, 0xabcd);
  assert.equal(bytes.length, 16);
  assert.deepEqual([...bytes], [0x53, 1, 0xcd, 0xab, 0x34, 0x12, 0xfe, 0xff, 0x2c, 0x01, 0xff, 0x7f, 0x00, 0x80, 7, 255]);
  assert.deepEqual([...encodeInput(neutralState(), 0)], [0x53, 1, ...Array(14).fill(0)]);
});

test('the sequence counts every message and wraps from 65535 to 0', () => {
  const sent = [];
  const sender = new InputSender((bytes) => sent.push(fields(bytes)), 65534);
  sender.update(neutralState(), 0, true);
  sender.update({ ...neutralState(), buttons: 1 }, 10, true);
  sender.update(neutralState(), 20, true);
  assert.deepEqual(sent.map((m) => m.sequence), [65534, 65535, 0]);
});

test('sends on every change and refreshes every 100 ms only while kept alive', () => {
  const sent = [];
  const sender = new InputSender((bytes) => sent.push(fields(bytes)));
  const held = { ...neutralState(), buttons: 1 << BUTTON.A };
  assert.equal(sender.update(neutralState(), 0, true), true);           // first state
  assert.equal(sender.update(neutralState(), 50, true), false);         // nothing new yet
  assert.equal(sender.update(held, 60, true), true);                    // change: at once
  assert.equal(sender.update(held, 60 + REFRESH_MS - 1, true), false);
  assert.equal(sender.update(held, 60 + REFRESH_MS, true), true);       // refresh
  assert.equal(sender.update(held, 1000, false), false);                // no pad: no refresh
  assert.equal(sender.update(neutralState(), 1001, false), true);       // but changes go out
  assert.equal(sent.length, 4);
  // A send that could not go out (channel not open) is retried rather than counted.
  const refusing = new InputSender(() => false);
  assert.equal(refusing.update(held, 0, true), false);
  assert.equal(refusing.sequence, 0);
});

test('the keyboard drives sticks, triggers and buttons, and combines with a pad', () => {
  const keys = new Set(['KeyW', 'KeyD', 'KeyJ', 'Space', 'ArrowLeft', 'Digit4', 'Enter']);
  const state = stateFromKeys(keys);
  assert.equal(state.buttons, (1 << BUTTON.A) | (1 << BUTTON.LEFT) | (1 << BUTTON.START));
  assert.deepEqual([state.lx, state.ly, state.rx, state.ry, state.lt, state.rt], [32767, 32767, -32768, 0, 0, 255]);
  assert.equal(stateFromKeys(new Set(['KeyA', 'KeyD'])).lx, 0);  // opposite keys cancel
  const both = combineStates(stateFromGamepad(pad({ pressed: [1], axes: [0.2, 0, 0, 0] })), state);
  assert.equal(both.buttons, state.buttons | (1 << BUTTON.B));
  assert.equal(both.lx, 32767);
});
