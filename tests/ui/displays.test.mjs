// The feature list, the display selector and remote-resolution matching,
// against fake elements and a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createDisplays, initialFitRemote, CAPS_FALLBACK_MS, FIT_DELAY_MS } from '../../ui/src/viewer/displays.js';

class FakeEl {
  constructor() { this.l = {}; this.children = []; this.hidden = false; this.textContent = ''; this.title = ''; this.value = ''; }
  addEventListener(n, f) { (this.l[n] ||= []).push(f); }
  fire(n) { for (const f of this.l[n] || []) f({}); }
  appendChild(c) { this.children.push(c); }
  replaceChildren() { this.children = []; }
}

function rig({ input = true } = {}) {
  const els = {};
  const el = (id) => (els[id] ||= new FakeEl());
  el('stage').clientWidth = 1000;
  el('stage').clientHeight = 600;
  const sent = [];
  const logs = [];
  const toasts = [];
  const timers = [];
  const sources = [];
  let features = null;
  let now = 0;
  const map = new Map();
  const d = createDisplays({
    el, make: () => new FakeEl(), t: (k) => k, send: (m) => { sent.push(m); return true; }, log: (l) => logs.push(l),
    toast: (x) => toasts.push(x), storage: { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v) },
    win: { devicePixelRatio: 2 }, authed: () => true, perm: () => ({ input }), fitRemote: true,
    onFeatures: (f) => { features = f; }, setSource: (s) => sources.push(s), now: () => now,
    setTimeout: (f, ms) => { timers.push({ f, ms, live: true }); return timers.length - 1; },
    clearTimeout: (i) => { timers[i].live = false; },
  });
  const run = (ms) => { for (const x of timers) if (x.live && x.ms === ms) { x.live = false; x.f(); } };
  return { el, sent, logs, toasts, timers, sources, d, map, run, features: () => features, advance: (ms) => { now += ms; } };
}

const screens = [{ id: 0, w: 1920, h: 1080, name: 'A' }, { id: 1, w: 1280, h: 1024, name: '<b>B</b>' }];

test('starting value of the matching switch', () => {
  const store = (v) => ({ getItem: () => v });
  assert.equal(initialFitRemote('0', store(null)), false);
  assert.equal(initialFitRemote(null, store('0')), false);
  assert.equal(initialFitRemote(null, store('1')), true);
  assert.equal(initialFitRemote(null, { getItem() { throw new Error('denied'); } }), true);
});

test('caps: the 1,500 ms fallback, the display list asked for, the selector and its choice', () => {
  const r = rig();
  r.d.host({ t: 'auth_ok', perm: { input: true }, screens: [screens[0]], active: 0 });
  assert.equal(r.el('screen-select').hidden, true);
  assert.deepEqual(r.sources.pop(), { w: 1920, h: 1080 });
  r.run(CAPS_FALLBACK_MS);
  assert.deepEqual([...r.features()], ['diag', 'clip', 'chat']);
  r.d.host({ t: 'auth_ok', perm: { input: true }, screens: [], active: 0 });
  r.d.host({ t: 'caps', features: ['displays', 'resize', 'quality'] });
  r.run(CAPS_FALLBACK_MS); // cancelled by caps
  assert.deepEqual([...r.features()], ['displays', 'resize', 'quality']);
  assert.deepEqual(r.sent.splice(0), [{ t: 'displays' }]);
  r.d.host({ t: 'displays', screens, active: 1, all: false, allSupported: true });
  const opts = r.el('screen-select').children.map((x) => [x.value, x.textContent, x.selected]);
  assert.deepEqual(opts, [['0', 'A (1920×1080)', false], ['1', '<b>B</b> (1280×1024)', true], ['all', 'viewer.all_displays', false]]);
  assert.equal(r.el('screen-select').hidden, false);
  assert.deepEqual(r.sources.pop(), { w: 1280, h: 1024 });
  r.el('screen-select').value = 'all';
  r.el('screen-select').fire('change');
  r.el('screen-select').value = '0';
  r.el('screen-select').fire('change');
  assert.deepEqual(r.sent.splice(0), [{ t: 'select_display', all: true }, { t: 'select_display', id: 0 }]);
  r.d.host({ t: 'displays', screens, active: 0, all: true, allSupported: true });
  assert.equal(r.sources.pop(), null);
});

test('resolution matching: debounced, in physical pixels, once per size, loop guard, switch off restores', () => {
  const r = rig();
  r.d.host({ t: 'auth_ok', perm: { input: true }, screens, active: 0 });
  r.d.host({ t: 'caps', features: ['resize'] });
  r.d.scheduleFit();
  r.run(FIT_DELAY_MS);
  assert.deepEqual(r.sent.splice(0), [{ t: 'resize_request', w: 2000, h: 1200 }]);
  r.d.scheduleFit();
  r.run(FIT_DELAY_MS);
  assert.deepEqual(r.sent, []); // same size
  for (let i = 0; i < 3; i++) {
    r.el('stage').clientWidth += 10;
    r.advance(1000);
    r.d.scheduleFit();
    r.run(FIT_DELAY_MS);
  }
  assert.equal(r.sent.splice(0).length, 3);
  r.el('stage').clientWidth += 10;
  r.advance(1000);
  r.d.scheduleFit();
  r.run(FIT_DELAY_MS);
  assert.deepEqual(r.sent.splice(0), [{ t: 'resize_request', restore: true }]);
  assert.equal(r.logs.at(-1), 'resize: pętla zmian rozmiaru, dopasowanie wyłączone na tę sesję');
  assert.equal(r.el('q-fitres').checked, false);
  assert.equal(r.map.get('tqv.fitRemote'), undefined); // not stored
  // Switched on by hand: a fresh count, stored.
  r.el('q-fitres').checked = true;
  r.el('q-fitres').fire('change');
  assert.deepEqual(r.sent.splice(0), [{ t: 'resize_request', w: 2080, h: 1200 }]);
  r.el('q-fitres').checked = false;
  r.el('q-fitres').fire('change');
  assert.deepEqual(r.sent.splice(0), [{ t: 'resize_request', restore: true }]);
  assert.equal(r.map.get('tqv.fitRemote'), '0');
  // The hint once when the host could not match and the window is much smaller.
  r.d.host({ t: 'resize', w: 3840, h: 2160, originalW: 3840, originalH: 2160, changed: false });
  r.d.host({ t: 'resize', w: 3840, h: 2160, originalW: 3840, originalH: 2160, changed: false });
  assert.deepEqual(r.toasts, ['viewer.try_actual']);
});

test('without the input permission nothing is matched and the switch says why', () => {
  const r = rig({ input: false });
  r.d.host({ t: 'auth_ok', perm: { input: false }, screens, active: 0 });
  r.d.host({ t: 'caps', features: ['resize'] });
  r.run(FIT_DELAY_MS);
  assert.deepEqual(r.sent, []);
  assert.deepEqual([r.el('q-fitres').disabled, r.el('q-fitres-row').title], [true, 'viewer.view_only']);
});
