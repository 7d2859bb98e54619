// The on-screen pad's geometry and finger bookkeeping: run with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { BUTTON, encodeInput } from '../../web/js/input.js';
import {
  CONTROLS, MAX_FINGERS, STICK_DEAD_ZONE, TouchPadState, dpadFromOffset, isTouchDevice,
  stickFromOffset,
} from '../../web/js/touch-pad.js';

const R = 100;
const bit = (name) => 1 << BUTTON[name];

test('a finger on a stick reads in controller ranges, up positive, clamped to its travel', () => {
  const diagonal = Math.round(Math.SQRT1_2 * 32767);
  const cases = [
    // [dx, dy, radius, x, y]
    [0, 0, R, 0, 0],
    [STICK_DEAD_ZONE * R * 0.9, 0, R, 0, 0],   // resting thumb
    [R, 0, R, 32767, 0],
    [-R, 0, R, -32768, 0],
    [0, -R, R, 0, 32767],                      // screen up is stick up
    [0, R, R, 0, -32768],
    [3 * R, 0, R, 32767, 0],                   // beyond the rim: full, not more
    [2 * R, -2 * R, R, diagonal, diagonal],    // clamped to the circle, not the square
    [R / 2, 0, R, 16384, 0],
    [R, 0, 0, 0, 0],                           // a stick with no size
    [NaN, 5, R, 0, 0],
  ];
  for (const [dx, dy, radius, x, y] of cases) {
    const got = stickFromOffset(dx, dy, radius);
    assert.ok(Math.abs(got.x - x) <= 1 && Math.abs(got.y - y) <= 1, `(${dx}, ${dy}) r=${radius}: ${JSON.stringify(got)}`);
  }
});

test('the d-pad presses one direction per side and two on the diagonals', () => {
  const cases = [
    [0, 0, 0], [5, 5, 0],                                // centre: nothing
    [0, -R, bit('UP')], [0, R, bit('DOWN')], [-R, 0, bit('LEFT')], [R, 0, bit('RIGHT')],
    [R, -R, bit('UP') | bit('RIGHT')], [-R, -R, bit('UP') | bit('LEFT')],
    [R, R, bit('DOWN') | bit('RIGHT')], [-R, R, bit('DOWN') | bit('LEFT')],
    [R, -0.2 * R, bit('RIGHT')],                         // slightly off an axis: still one
    [3 * R, 0, bit('RIGHT')],                            // outside the pad, finger kept
  ];
  for (const [dx, dy, expected] of cases) {
    assert.equal(dpadFromOffset(dx, dy, R), expected, `(${dx}, ${dy})`);
  }
});

test('every button of a controller is on the pad exactly once', () => {
  const bits = CONTROLS.filter((c) => c.kind === 'button').map((c) => c.bit).sort((a, b) => a - b);
  assert.deepEqual(bits, [BUTTON.A, BUTTON.B, BUTTON.X, BUTTON.Y, BUTTON.LB, BUTTON.RB, BUTTON.BACK, BUTTON.START]);
  assert.deepEqual(CONTROLS.filter((c) => c.kind === 'trigger').map((c) => c.axis).sort(), ['lt', 'rt']);
  assert.deepEqual(CONTROLS.filter((c) => c.kind === 'stick').map((c) => c.axis).sort(), ['left', 'right']);
  assert.equal(CONTROLS.filter((c) => c.kind === 'dpad').length, 1);
  assert.equal(new Set(CONTROLS.map((c) => c.id)).size, CONTROLS.length);
});

test('fingers on several controls make one state; lifting one leaves the others', () => {
  const pad = new TouchPadState();
  assert.ok(pad.press(1, 'left-stick', 0, 0, R));
  assert.ok(pad.move(1, R, 0));
  assert.ok(pad.press(2, 'a'));
  assert.ok(pad.press(3, 'rt'));
  assert.ok(pad.press(4, 'dpad', 0, -R, R));
  assert.ok(pad.press(5, 'right-stick', 0, R, R));
  let state = pad.state();
  assert.equal(state.buttons, bit('A') | bit('UP'));
  assert.deepEqual([state.lx, state.ly, state.rx, state.ry, state.lt, state.rt], [32767, 0, 0, -32768, 0, 255]);
  // The bytes on the wire carry it as a gamepad's state would be.
  const bytes = encodeInput(state, 7);
  assert.deepEqual([...bytes.slice(4, 6)], [0x01, 0x04]);
  assert.equal(bytes[15], 255);

  // A finger that slides off its stick still steers it, and a moved button stays a button.
  assert.ok(pad.move(1, -5 * R, 0));
  assert.ok(pad.move(2, 400, 400));
  state = pad.state();
  assert.equal(state.lx, -32768);
  assert.equal(state.buttons & bit('A'), bit('A'));

  assert.ok(pad.release(2));
  assert.ok(pad.release(1));
  state = pad.state();
  assert.equal(state.buttons, bit('UP'));
  assert.deepEqual([state.lx, state.ly], [0, 0]);
  assert.equal(pad.release(2), false);          // already lifted
  assert.equal(pad.move(99, 1, 1), false);      // never landed
  assert.equal(pad.press(6, 'no-such-control'), false);
  pad.releaseAll();
  assert.equal(pad.active, false);
  assert.equal(pad.state().buttons, 0);
});

test('no more than MAX_FINGERS are followed; a known finger may move to another control', () => {
  const pad = new TouchPadState();
  for (let id = 0; id < MAX_FINGERS; id++) assert.ok(pad.press(id, 'b'));
  assert.equal(pad.press(MAX_FINGERS, 'a'), false);
  assert.equal(pad.state().buttons, bit('B'));
  assert.ok(pad.press(0, 'y'));               // the same finger lands again (lost its up)
  assert.equal(pad.state().buttons, bit('B') | bit('Y'));
  assert.equal(pad.fingers.size, MAX_FINGERS);
});

test('a touch screen is recognised by a coarse pointer or by touch points', () => {
  const cases = [
    [{ matchMedia: () => ({ matches: true }), navigator: { maxTouchPoints: 0 } }, true],
    [{ matchMedia: () => ({ matches: false }), navigator: { maxTouchPoints: 5 } }, true],
    [{ matchMedia: () => ({ matches: false }), navigator: { maxTouchPoints: 0 } }, false],
    [{ navigator: {} }, false],
  ];
  for (const [win, expected] of cases) assert.equal(isTouchDevice(win), expected);
});
