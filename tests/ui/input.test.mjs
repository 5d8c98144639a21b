// The viewer's input mapping and handlers, with a fake stage, window,
// connection, animation frames and clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  letterboxRect, mapPointer, mouseButtonMsg, wheelMsg, keyMsg, inputCountsText, installInput,
} from '../../ui/src/viewer/input.js';

test('letterboxRect and mapPointer', () => {
  const el = { x: 0, y: 0, w: 1000, h: 1000 };
  assert.deepEqual(letterboxRect(el, 1920, 1080), { x: 0, y: 218.75, w: 1000, h: 562.5 });
  assert.deepEqual(letterboxRect({ x: 5, y: 6, w: 100, h: 50 }, 0, 0), { x: 5, y: 6, w: 100, h: 50 });
  const cases = [
    // clientX, clientY, rect, vw, vh, clamp, expected
    [500, 500, el, 1920, 1080, false, { x: 0.5, y: 0.5 }],
    [1000, 781.25, el, 1920, 1080, false, { x: 1, y: 1 }],
    [500, 100, el, 1920, 1080, false, null], // over the black bar
    [500, 100, el, 1920, 1080, true, { x: 0.5, y: 0 }],
    [1200, 900, el, 1920, 1080, true, { x: 1, y: 1 }],
    [123.456, 500, el, 1920, 1080, false, { x: 0.1235, y: 0.5 }],
    [50, 25, { x: 0, y: 0, w: 100, h: 100 }, 0, 0, false, { x: 0.5, y: 0.25 }], // no frame yet
    [50, 25, { x: 0, y: 0, w: 0, h: 0 }, 0, 0, true, null],
  ];
  for (const [cx, cy, r, vw, vh, clamp, want] of cases) {
    assert.deepEqual(mapPointer(cx, cy, r, vw, vh, clamp), want, `${cx},${cy} clamp=${clamp}`);
  }
});

test('message builders: buttons, wheel, keys', () => {
  assert.deepEqual(mouseButtonMsg(2, true), { t: 'mb', b: 2, d: true });
  assert.equal(mouseButtonMsg(3, true), null);
  assert.equal(mouseButtonMsg(4, false), null);
  const wheel = [
    [0, 1, 1, { t: 'wh', dx: 0, dy: 40 }],
    [0, 1, 2, { t: 'wh', dx: 0, dy: 800 }],
    [0, 0.4, 0, null],
    [-0.4, 0.4, 0, null],
    [-2.6, 0, 0, { t: 'wh', dx: -3, dy: 0 }],
    [0, -3, 1, { t: 'wh', dx: 0, dy: -120 }],
  ];
  for (const [dx, dy, mode, want] of wheel) assert.deepEqual(wheelMsg(dx, dy, mode), want, `${dx},${dy},${mode}`);
  assert.deepEqual(keyMsg({ code: 'ShiftLeft', shiftKey: true }, true), { t: 'kd', code: 'ShiftLeft', mods: ['Shift'] });
  assert.deepEqual(keyMsg({ code: 'ShiftLeft' }, false), { t: 'ku', code: 'ShiftLeft', mods: [] });
  assert.deepEqual(keyMsg({ code: 'KeyA', metaKey: true, altKey: true, ctrlKey: true, shiftKey: true }, true),
    { t: 'kd', code: 'KeyA', mods: ['Shift', 'Control', 'Alt', 'Meta'] });
  assert.equal(keyMsg({ code: 'Unidentified' }, true), null);
  assert.equal(keyMsg({ code: '' }, true), null);
  assert.equal(inputCountsText({ mm: 120, mb: 4, kd: 10, ku: 10, hello: 1 }), 'mm=120 mb=4 wh=0 kd=10 ku=10');
});

class FakeTarget {
  constructor(tag) { this.tagName = tag; this.l = {}; this.captured = new Set(); this.focused = 0; }
  addEventListener(n, f) { (this.l[n] ||= []).push(f); }
  removeEventListener(n, f) { this.l[n] = (this.l[n] || []).filter((g) => g !== f); }
  fire(n, props = {}) {
    const e = { pointerId: 1, target: this, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...props };
    for (const f of this.l[n] || []) f(e);
    return e;
  }
  focus() { this.focused++; }
  setPointerCapture(id) { this.captured.add(id); }
  hasPointerCapture(id) { return this.captured.has(id); }
}

function rig({ control = true, open = true } = {}) {
  const stage = new FakeTarget('DIV');
  const win = new FakeTarget(undefined);
  const video = { videoWidth: 1920, videoHeight: 1080, getBoundingClientRect: () => ({ left: 0, top: 0, width: 1000, height: 1000 }) };
  const out = [];
  const conn = { isAuthed: true, sent: {}, open,
    sendControl(m) { if (!this.open) return false; out.push(m); this.sent[m.t] = (this.sent[m.t] || 0) + 1; return true; } };
  const frames = [];
  const timers = [];
  const logs = [];
  const toasts = [];
  const st = { control };
  const input = installInput({
    stage, video, win, getConnection: () => conn, canControl: () => st.control,
    requestFrame: (cb) => frames.push(cb), setInterval: (f, ms) => timers.push({ f, ms }), clearInterval() {},
    debugLog: (l) => logs.push(l), toast: (k) => toasts.push(k), now: () => ({ toLocaleTimeString: () => '12:00:00' }),
  });
  const frame = () => { const fs = frames.splice(0); for (const f of fs) f(); };
  return { stage, win, video, conn, out, frames, frame, timers, logs, toasts, st, input };
}

test('moves are coalesced to one mm per animation frame with the newest position', () => {
  const r = rig();
  r.stage.fire('pointermove', { clientX: 100, clientY: 500 });
  r.stage.fire('pointermove', { clientX: 200, clientY: 500 });
  r.stage.fire('pointermove', { clientX: 300, clientY: 100 }); // over the bar, no capture: dropped
  r.stage.fire('pointermove', { clientX: 500, clientY: 500 });
  assert.equal(r.frames.length, 1);
  assert.deepEqual(r.out, []);
  r.frame();
  assert.deepEqual(r.out, [{ t: 'mm', x: 0.5, y: 0.5 }]);
  r.frame();
  assert.equal(r.out.length, 1);
  r.stage.fire('pointermove', { clientX: 250, clientY: 500 });
  assert.equal(r.frames.length, 1);
});

test('press and release: mm then mb, capture, clamped release, other buttons', () => {
  const r = rig();
  const d = r.stage.fire('pointerdown', { clientX: 500, clientY: 500, button: 0 });
  assert.ok(d.defaultPrevented);
  assert.ok(r.stage.captured.has(1));
  assert.equal(r.stage.focused, 1);
  assert.deepEqual(r.out.splice(0), [{ t: 'mm', x: 0.5, y: 0.5 }, { t: 'mb', b: 0, d: true }]);
  // Held: a move over the bar is clamped to the edge.
  r.stage.fire('pointermove', { clientX: 500, clientY: 10 });
  r.frame();
  assert.deepEqual(r.out.splice(0), [{ t: 'mm', x: 0.5, y: 0 }]);
  r.stage.fire('pointerup', { clientX: 2000, clientY: 500, button: 0 });
  assert.deepEqual(r.out.splice(0), [{ t: 'mm', x: 1, y: 0.5 }, { t: 'mb', b: 0, d: false }]);
  // Back button: not sent, not cancelled; its release sends only mm.
  const back = r.stage.fire('pointerdown', { clientX: 500, clientY: 500, button: 3 });
  assert.equal(back.defaultPrevented, false);
  r.stage.fire('pointerup', { clientX: 500, clientY: 500, button: 3 });
  assert.deepEqual(r.out.splice(0), [{ t: 'mm', x: 0.5, y: 0.5 }]);
  // A press over the bar sends nothing and keeps the default action.
  assert.equal(r.stage.fire('pointerdown', { clientX: 500, clientY: 10, button: 0 }).defaultPrevented, false);
  assert.deepEqual(r.out, []);
});

test('held buttons and keys are released on blur, pointer cancel and lost capture', () => {
  for (const how of ['blur', 'pointercancel', 'lostpointercapture']) {
    const r = rig();
    r.stage.fire('pointerdown', { clientX: 500, clientY: 500, button: 2 });
    r.win.fire('keydown', { code: 'ShiftLeft', shiftKey: true, target: r.stage });
    r.out.splice(0);
    (how === 'blur' ? r.win : r.stage).fire(how);
    const want = [{ t: 'mm', x: 0.5, y: 0.5 }, { t: 'mb', b: 2, d: false }];
    if (how === 'blur') want.unshift({ t: 'ku', code: 'ShiftLeft', mods: [] });
    assert.deepEqual(r.out.splice(0), want, how);
    // Nothing is released twice.
    r.win.fire('blur');
    assert.deepEqual(r.out, how === 'blur' ? [] : [{ t: 'ku', code: 'ShiftLeft', mods: [] }], how);
  }
  // The capture ending after a normal release sends nothing more.
  const r = rig();
  r.stage.fire('pointerdown', { clientX: 500, clientY: 500, button: 0 });
  r.stage.fire('pointerup', { clientX: 500, clientY: 500, button: 0 });
  r.out.splice(0);
  r.stage.fire('lostpointercapture');
  assert.deepEqual(r.out, []);
});

test('keys: text targets left alone, defaults cancelled, Unidentified dropped, blur releases', () => {
  const r = rig();
  const input = new FakeTarget('INPUT');
  const typed = r.win.fire('keydown', { code: 'KeyA', target: input });
  assert.equal(typed.defaultPrevented, false);
  const button = new FakeTarget('BUTTON');
  assert.ok(r.win.fire('keydown', { code: 'KeyA', target: button }).defaultPrevented);
  r.win.fire('keydown', { code: 'KeyA', target: button }); // auto-repeat: sent again
  assert.ok(r.win.fire('keydown', { code: 'Unidentified', target: button }).defaultPrevented);
  assert.deepEqual(r.out.splice(0), [{ t: 'kd', code: 'KeyA', mods: [] }, { t: 'kd', code: 'KeyA', mods: [] }]);
  assert.deepEqual([...r.input.heldKeys.keys()], ['KeyA']);
  r.win.fire('blur');
  assert.deepEqual(r.out.splice(0), [{ t: 'ku', code: 'KeyA', mods: [] }]);
  assert.equal(r.input.heldKeys.size, 0);
});

test('without the input permission nothing is sent; menu and wheel stay suppressed', () => {
  const r = rig({ control: false });
  assert.ok(r.stage.fire('contextmenu').defaultPrevented);
  assert.ok(r.stage.fire('wheel', { deltaX: 0, deltaY: 1, deltaMode: 1 }).defaultPrevented);
  assert.equal(r.win.fire('keydown', { code: 'F5', target: r.stage }).defaultPrevented, false);
  r.stage.fire('pointermove', { clientX: 500, clientY: 500 });
  r.stage.fire('pointerdown', { clientX: 500, clientY: 500, button: 0 });
  assert.equal(r.stage.focused, 1);
  assert.deepEqual(r.out, []);
  assert.equal(r.frames.length, 0);
  r.st.control = true;
  r.stage.fire('wheel', { deltaX: 0, deltaY: 1, deltaMode: 1 });
  r.stage.fire('wheel', { deltaX: 0, deltaY: 0.4, deltaMode: 0 });
  assert.deepEqual(r.out, [{ t: 'wh', dx: 0, dy: 40 }]);
});

test('counts line every 10 s when changed; input_blocked notices', () => {
  const r = rig();
  assert.equal(r.timers[0].ms, 10000);
  r.timers[0].f();
  r.timers[0].f();
  r.win.fire('keydown', { code: 'KeyB', target: r.stage });
  r.timers[0].f();
  r.conn.isAuthed = false;
  r.win.fire('keyup', { code: 'KeyB', target: r.stage });
  r.timers[0].f();
  assert.deepEqual(r.logs, ['wysłane wejście: mm=0 mb=0 wh=0 kd=0 ku=0', 'wysłane wejście: mm=0 mb=0 wh=0 kd=1 ku=0']);
  r.input.inputBlocked('elevated');
  r.input.inputBlocked('');
  assert.deepEqual(r.toasts, ['viewer.input_elevated', 'viewer.input_blocked']);
  assert.equal(r.logs.at(-1), 'wejście zablokowane na hoście: own_window');
  assert.equal(r.input.lastBlock, 'own_window 12:00:00');
  // A closed channel drops messages and does not count them.
  r.conn.open = false;
  r.win.fire('keydown', { code: 'KeyC', target: r.stage });
  assert.equal(r.conn.sent.kd, 1);
});

test('controls: the permission gates input, the stage class and the View only badge', async () => {
  const { createControls } = await import('../../ui/src/viewer/controls.js');
  const stage = new FakeTarget('MAIN');
  const cls = new Set();
  stage.classList = { toggle: (c, on) => (on ? cls.add(c) : cls.delete(c)) };
  const win = new FakeTarget(undefined);
  const badge = { hidden: true, textContent: '' };
  const video = { videoWidth: 100, videoHeight: 100, getBoundingClientRect: () => ({ left: 0, top: 0, width: 100, height: 100 }) };
  const out = [];
  const conn = { isAuthed: true, sent: {}, sendControl(m) { out.push(m); return true; } };
  const c = createControls({ stage, video, win, badge, badgeText: () => 'why', getConnection: () => conn,
    requestFrame() {}, setInterval() {}, clearInterval() {} });
  const key = () => win.fire('keydown', { code: 'KeyA', target: stage });
  key();
  assert.deepEqual(out, []);
  c.hooks.host({ t: 'auth_ok', perm: { input: false } });
  c.hooks.connected(conn);
  key();
  assert.deepEqual(out, []);
  assert.deepEqual([badge.hidden, badge.textContent, cls.has('input')], [false, 'why', false]);
  c.hooks.host({ t: 'perm', perm: { input: true } });
  assert.deepEqual([badge.hidden, cls.has('input')], [true, true]);
  key();
  assert.deepEqual(out.splice(0), [{ t: 'kd', code: 'KeyA', mods: [] }]);
  // The session ends with the key still held: released, then nothing more is sent.
  c.hooks.stopped();
  assert.deepEqual(out.splice(0), [{ t: 'ku', code: 'KeyA', mods: [] }]);
  key();
  assert.deepEqual([out.length, cls.has('input'), badge.hidden], [0, false, true]);
});
