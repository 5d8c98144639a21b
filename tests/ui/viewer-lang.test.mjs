// The viewer's texts that its code writes (not the data-i18n ones, which the
// page layer translates itself), each drawn again when the language changes:
// the notices on the picture, the diagnostics panel and its button, the
// display selector and the resolution switch, and the transfer chip. The
// fake translate marks each text with the language it was made in.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createNotices } from '../../ui/src/viewer/notices.js';
import { createPanels } from '../../ui/src/viewer/panels.js';
import { createDisplays } from '../../ui/src/viewer/displays.js';
import { createTransferView } from '../../ui/src/viewer/transfer.js';

class FakeEl {
  constructor(tag) {
    this.tagName = tag; this.l = {}; this.children = []; this.hidden = false; this.textContent = ''; this.title = '';
    this.disabled = false; this.value = ''; this.className = '';
  }
  addEventListener(n, f) { (this.l[n] ||= []).push(f); }
  appendChild(c) { this.children.push(c); }
  replaceChildren(...c) { this.children = c; }
  focus() {}
  get text() { return [this.textContent, ...this.children.map((c) => c.text)].filter(Boolean).join('|'); }
}

function fakes() {
  const els = {};
  const el = (id) => (els[id] ||= new FakeEl(id));
  const lang = { now: 'en' };
  const t = (k, p) => `${lang.now}:${k}${p ? ' ' + JSON.stringify(p) : ''}`;
  const timers = [];
  const timer = (f, ms) => { timers.push({ f, ms, live: true }); return timers.length - 1; };
  const clear = (i) => { if (timers[i]) timers[i].live = false; };
  const run = (ms) => { for (const x of timers) if (x.live && x.ms === ms) { x.live = false; x.f(); } };
  return { el, lang, t, timer, clear, run, make: (tag) => new FakeEl(tag) };
}

const notices = (f) => createNotices({ el: f.el, t: f.t, log: () => {}, now: () => 0, setInterval: f.timer, clearInterval: f.clear });
const panels = (f) => createPanels({
  el: f.el, make: f.make, t: f.t, lang: () => f.lang.now, send: () => true, focusStage: () => {}, writeClip: () => {},
  toast: () => {}, header: () => '', setTimeout: f.timer, clearTimeout: f.clear,
});
const displays = (f) => createDisplays({
  el: f.el, make: f.make, t: f.t, send: () => true, log: () => {}, toast: () => {}, storage: null, win: { devicePixelRatio: 1 },
  authed: () => true, perm: () => ({ input: false }), fitRemote: true, onFeatures: () => {}, setSource: () => {},
  now: () => 0, setTimeout: f.timer, clearTimeout: f.clear,
});
const transferView = (f) => createTransferView({
  el: f.el, make: f.make, t: f.t, toast: () => {}, now: () => 1000, setTimeout: f.timer, clearTimeout: f.clear,
  download: () => {}, cancel: () => {}, reveal: () => {},
});
const offer = { id: 1, dir: 'from_host', files: [['a', 1], ['b', 2]], needsApproval: true, total: 3, done: 0, state: 'offer', at: 1000 };

test('a change of language writes again what the viewer wrote from code', () => {
  const screens = [{ id: 0, w: 1920, h: 1080, name: 'A' }, { id: 1, w: 1280, h: 1024, name: 'B' }];
  // what, the piece and what brings the text up, where it shows, the text in a language (`l` translates)
  const cases = [
    ['host state', (f) => { const n = notices(f); n.host({ t: 'host_state', state: 'uac', cad: false }); return n; },
      (f) => f.el('host-state').textContent, (l) => l('hs.uac')],
    ['host error', (f) => { const n = notices(f); n.host({ t: 'error', code: 'encode_failed', msg: '' }); return n; },
      (f) => f.el('host-error').textContent, (l) => l('e.encode_failed')],
    ['session limit, at once', (f) => { const n = notices(f); n.host({ t: 'session_limit', leftSecs: 45 }); return n; },
      (f) => f.el('limit-note').textContent, (l) => l('viewer.limit', { s: 45 })],
    ['diagnostics collecting', (f) => {
      const p = panels(f);
      p.host({ t: 'auth_ok', perm: { diag: true } });
      f.el('btn-diag').l.click[0]();
      return p;
    }, (f) => f.el('diag-body').text, (l) => l('diag.loading')],
    ['diagnostics never answered', (f) => {
      const p = panels(f);
      p.host({ t: 'auth_ok', perm: { diag: true } });
      f.el('btn-diag').l.click[0]();
      f.run(30000);
      return p;
    }, (f) => f.el('diag-body').text, (l) => l('diag.none')],
    ['diagnostics button of an older host', (f) => {
      const p = panels(f);
      p.host({ t: 'auth_ok', perm: { diag: true } });
      p.setFeatures(new Set(['chat']));
      return p;
    }, (f) => f.el('btn-diag').title, (l) => l('q.needs_host')],
    ['all monitors', (f) => {
      const d = displays(f);
      d.host({ t: 'displays', screens, active: 0, all: false, allSupported: true });
      return d;
    }, (f) => f.el('screen-select').children.map((o) => o.textContent).join(', '), (l) => `A (1920×1080), B (1280×1024), ${l('viewer.all_displays')}`],
    ['resolution switch without input', (f) => {
      const d = displays(f);
      d.host({ t: 'caps', features: ['resize'] });
      return d;
    }, (f) => f.el('q-fitres-row').title, (l) => l('viewer.view_only')],
    ['resolution switch of an older host', (f) => {
      const d = displays(f);
      d.host({ t: 'caps', features: ['diag'] });
      return d;
    }, (f) => f.el('q-fitres-row').title, (l) => l('q.needs_host')],
    ['transfer chip, drawn again', (f) => {
      const v = transferView(f);
      v.render([offer]);
      return { onLang: () => v.render([offer]) };
    }, (f) => f.el('xfer-chip-text').textContent, (l) => `${l('xfer.chip_many', { n: 2 })} ${l('xfer.chip_approval')}`],
  ];
  for (const [what, bring, read, want] of cases) {
    const f = fakes();
    const piece = bring(f);
    assert.equal(read(f), want(f.t), `${what}, as written`);
    f.lang.now = 'de';
    piece.onLang();
    assert.equal(read(f), want(f.t), `${what}, after a change of language`);
  }
});

test('a change of language leaves hidden notices hidden and the normal host state without a notice', () => {
  const f = fakes();
  const n = notices(f);
  n.host({ t: 'host_state', state: 'locked', cad: false });
  n.host({ t: 'host_state', state: 'normal', cad: false });
  n.host({ t: 'error', code: 'capture_failed', msg: '' });
  n.host({ t: 'stats', data: { fps: 10 } });
  n.host({ t: 'session_limit', leftSecs: 0 });
  f.lang.now = 'de';
  n.onLang();
  assert.deepEqual(['host-state', 'host-error', 'limit-note'].map((id) => f.el(id).hidden), [true, true, true]);
});
