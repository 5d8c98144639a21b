// The Quality popover and the network indicator against fake elements,
// statistics and timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createQualityPanel } from '../../ui/src/viewer/quality-panel.js';
import { StatsTracker } from '../../ui/src/viewer/stats.js';

class FakeEl {
  constructor(tag) {
    this.tagName = tag; this.l = {}; this.children = []; this.hidden = false; this.textContent = ''; this.title = '';
    this.attrs = {}; this.dataset = {}; this.style = {}; this.className = ''; this.cls = new Set();
    this.classList = { toggle: (c, on) => (on ? this.cls.add(c) : this.cls.delete(c)) };
  }
  addEventListener(n, f) { (this.l[n] ||= []).push(f); }
  removeEventListener() {}
  fire(n, e = {}) { for (const f of this.l[n] || []) f({ stopPropagation() {}, ...e }); }
  setAttribute(k, v) { this.attrs[k] = v; }
  appendChild(c) { this.children.push(c); }
  replaceChildren() { this.children = []; }
  get text() { return this.textContent + this.children.map((c) => c.text).join(''); }
}

function rig({ stored = null } = {}) {
  const els = {};
  const el = (id) => (els[id] ||= new FakeEl('X'));
  el('q-fit').dataset.view = 'fit';
  el('q-actual').dataset.view = 'actual';
  el('quality-pop').hidden = true;
  const video = new FakeEl('VIDEO');
  video.videoWidth = 1920;
  video.videoHeight = 1080;
  const stage = new FakeEl('MAIN');
  const win = new FakeEl('WIN');
  win.devicePixelRatio = 1.5;
  const map = new Map(stored ? [['tqv.view', stored]] : []);
  const sent = [];
  const timers = [];
  let report = null;
  let now = 0;
  const panel = createQualityPanel({
    send: (s) => { sent.push(s); return true; },
    stats: () => (report ? Promise.resolve(report) : null),
    video, stage, win, el, make: (tag) => new FakeEl(tag), t: (k, p) => (p ? `${k}:${p.stream}/${p.source}` : k),
    initial: { mode: 'speed' },
    storage: { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v) },
    setInterval: (f, ms) => { timers.push({ f, ms, live: true }); return timers.length - 1; },
    clearInterval: (i) => { timers[i].live = false; },
    tracker: new StatsTracker(() => now),
  });
  return { els, el, video, stage, win, sent, timers, panel, map,
    setReport: (r) => { report = r; }, setNow: (t) => { now = t; } };
}

const inbound = (bytes, frames) => new Map([['in', { id: 'in', type: 'inbound-rtp', kind: 'video', bytesReceived: bytes,
  framesDecoded: frames, packetsLost: 0, packetsReceived: 100, frameWidth: 1280, frameHeight: 720 }]]);

test('popover: modes disabled until the host supports quality, change and slider release send, reset', () => {
  const r = rig();
  r.el('btn-quality').fire('click');
  assert.equal(r.el('quality-pop').hidden, false);
  const radios = () => r.el('q-modes').children.map((l) => l.children[0]);
  assert.deepEqual(radios().map((x) => [x.value, x.checked, x.disabled]),
    [['auto', false, true], ['best', false, true], ['balanced', false, true], ['speed', true, true]]);
  assert.equal(r.el('q-hint').hidden, false);
  assert.equal(r.el('q-modes').title, 'q.needs_host');
  assert.equal(r.el('q-fps-v').textContent, 'q.no_limit');
  assert.equal(r.el('q-fps').value, '60');
  // No scale limit is the whole picture, where the slider stands.
  assert.deepEqual([r.el('q-scale').value, r.el('q-scale-v').textContent], ['1', '100%']);
  r.panel.hostStats({ fps: 30 });
  assert.deepEqual(radios().map((x) => x.disabled), [false, false, false, false]);
  assert.equal(r.el('q-hint').hidden, true);
  radios()[1].fire('change');
  assert.deepEqual(r.sent.pop(), { mode: 'best', maxFps: null, maxKbps: null, scale: null });
  r.el('q-kbps').value = '2500';
  r.el('q-kbps').fire('input');
  assert.equal(r.sent.length, 0);
  assert.equal(r.el('q-kbps-v').textContent, `${(2.5).toLocaleString()} Mb/s`);
  r.el('q-kbps').fire('change');
  assert.deepEqual(r.sent.pop(), { mode: 'best', maxFps: null, maxKbps: 2500, scale: null });
  r.el('q-reset').fire('click');
  assert.deepEqual(r.sent.pop(), { mode: 'best', maxFps: null, maxKbps: null, scale: null });
  r.win.fire('click');
  assert.equal(r.el('quality-pop').hidden, true);
});

test('popover: a choice of mode or view closes it, the sliders and Reset leave it open', () => {
  const r = rig();
  r.panel.hostStats({ fps: 30 });
  const radio = (k) => r.el('q-modes').children[k].children[0];
  const cases = [
    ['a mode', () => radio(2).fire('change'), true],
    ['Fit to window', () => r.el('q-fit').fire('click'), true],
    ['Actual size', () => r.el('q-actual').fire('click'), true],
    ['a slider', () => { r.el('q-fps').value = '30'; r.el('q-fps').fire('input'); r.el('q-fps').fire('change'); }, false],
    ['Reset', () => r.el('q-reset').fire('click'), false],
  ];
  for (const [what, act, closed] of cases) {
    r.el('btn-quality').fire('click');
    assert.equal(r.el('quality-pop').hidden, false, what);
    act();
    assert.equal(r.el('quality-pop').hidden, closed, what);
    if (!closed) r.el('btn-quality').fire('click');
  }
  assert.equal(r.panel.view, 'actual');
  assert.equal(r.panel.settings.mode, 'balanced');
});

test('the Quality button works only in a session', () => {
  const r = rig();
  assert.equal(r.el('btn-quality').disabled, true);
  r.panel.connected();
  assert.equal(r.el('btn-quality').disabled, false);
  r.el('btn-quality').fire('click');
  r.panel.stopped();
  assert.deepEqual([r.el('btn-quality').disabled, r.el('quality-pop').hidden], [true, true]);
});

test('view modes: stored choice, actual size by the device-pixel ratio', () => {
  const r = rig({ stored: 'actual' });
  assert.ok(r.stage.cls.has('actual'));
  assert.deepEqual([r.video.style.width, r.video.style.height], ['1280px', '720px']);
  r.el('q-fit').fire('click');
  assert.equal(r.stage.cls.has('actual'), false);
  assert.equal(r.video.style.width, '');
  assert.equal(r.map.get('tqv.view'), 'fit');
  assert.deepEqual([r.el('q-fit').attrs['aria-checked'], r.el('q-actual').attrs['aria-checked']], ['true', 'false']);
});

test('sampling: one timer, the indicator after the first sample, host grade and source size, stopped hides', async () => {
  const r = rig();
  r.panel.connected();
  r.panel.connected();
  assert.deepEqual(r.timers.map((x) => [x.ms, x.live]), [[1000, false], [1000, true]]);
  assert.equal(r.sent.length, 2);
  assert.equal(r.el('net').hidden, true);
  await r.timers[1].f(); // no report yet: skipped
  assert.equal(r.el('net').hidden, true);
  r.setReport(inbound(0, 0));
  await r.timers[1].f();
  r.setNow(1000);
  r.setReport(inbound(250000, 30));
  r.panel.setSource({ w: 1920, h: 1080 });
  await r.timers[1].f();
  assert.equal(r.el('net').hidden, false);
  assert.equal(r.el('net').className, 'net good');
  const tip = r.el('net-tip').text;
  assert.match(tip, /net\.desc_direct, net\.q_good/);
  assert.match(tip, /30 fps · 2 Mb\/s/);
  assert.match(tip, /net\.res: net\.res_of:1280×720\/1920×1080/);
  r.panel.hostStats({ quality: 'poor', w: 1920, h: 1080, fps: 12 });
  assert.equal(r.el('net').className, 'net bad');
  assert.doesNotMatch(r.el('net-tip').text, /res_of/);
  // A failing or unreadable report keeps the display.
  r.setReport(Promise.reject(new Error('gone')));
  await r.timers[1].f();
  r.setReport({ values() { throw new Error('bad report'); } });
  await r.timers[1].f();
  assert.equal(r.el('net').className, 'net bad');
  r.panel.stopped();
  assert.equal(r.timers[1].live, false);
  assert.equal(r.el('net').hidden, true);
  assert.equal(r.el('q-hint').hidden, false);
});
