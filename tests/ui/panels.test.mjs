// The diagnostics and chat panels against fake elements and a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createPanels, DIAG_WAIT_MS } from '../../ui/src/viewer/panels.js';
import { parseHostMsg } from '../../ui/src/viewer/host-messages.js';

class FakeEl {
  constructor(tag) { this.tagName = tag; this.l = {}; this.children = []; this.hidden = false; this.textContent = ''; this.disabled = false; this.value = ''; }
  addEventListener(n, f) { (this.l[n] ||= []).push(f); }
  fire(n) { const e = { prevented: false, preventDefault() { this.prevented = true; } }; for (const f of this.l[n] || []) f(e); return e; }
  appendChild(c) { this.children.push(c); }
  replaceChildren() { this.children = []; }
  focus() { this.focused = true; }
  get text() { return this.textContent + this.children.map((c) => c.text).join('|'); }
}

function rig({ sendOk = true } = {}) {
  const els = {};
  const el = (id) => (els[id] ||= new FakeEl(id));
  el('diag-panel').hidden = true;
  el('chat-panel').hidden = true;
  el('chat-badge').hidden = true;
  const sent = [];
  const timers = [];
  const clip = [];
  const toasts = [];
  let focus = 0;
  const ok = { v: sendOk };
  const panels = createPanels({
    el, make: (tag) => new FakeEl(tag), t: (k) => k, lang: () => 'en',
    send: (m) => { if (!ok.v) return false; sent.push(m); return true; },
    focusStage: () => { focus++; }, writeClip: (x) => { clip.push(x); }, toast: (x) => toasts.push(x), header: () => 'Tovana - 1',
    setTimeout: (f, ms) => { timers.push({ f, ms, live: true }); return timers.length - 1; },
    clearTimeout: (i) => { timers[i].live = false; },
  });
  return { el, sent, timers, clip, toasts, panels, ok, focus: () => focus };
}

test('diagnostics: follows the permission, requests once, shows the report as text, never hangs collecting', async () => {
  const r = rig();
  r.panels.host({ t: 'auth_ok', perm: { input: true, diag: false } });
  assert.equal(r.el('btn-diag').disabled, true);
  r.panels.host({ t: 'perm', perm: { input: true } }); // left out: allowed
  assert.equal(r.el('btn-diag').disabled, false);
  r.el('btn-diag').fire('click');
  assert.deepEqual(r.sent, [{ t: 'diag' }]);
  assert.equal(r.el('diag-copy').disabled, true);
  assert.match(r.el('diag-body').text, /diag\.loading/);
  // The host drops the request: the wait ends with "no data".
  assert.equal(r.timers[0].ms, DIAG_WAIT_MS);
  r.timers[0].f();
  assert.equal(r.el('diag-body').text, 'diag.none');
  r.el('diag-refresh').fire('click');
  r.panels.host({ t: 'diag_report', data: { os: { host: '<b>pc</b>' } } });
  assert.equal(r.timers[1].live, false);
  assert.match(r.el('diag-body').text, /<b>pc<\/b>/); // as text: the fake has no markup at all
  assert.equal(r.el('diag-copy').disabled, false);
  r.el('diag-copy').fire('click');
  await new Promise((res) => setImmediate(res));
  assert.match(r.clip[0], /^Tovana - 1\n\ndiag\.system\n {2}<b>pc<\/b>\n/);
  assert.deepEqual(r.toasts, ['diag.copied']);
  // Closing and opening again keeps the report; the chat opens over it.
  r.el('diag-close').fire('click');
  assert.equal(r.focus(), 1);
  r.el('btn-diag').fire('click');
  assert.equal(r.sent.length, 2);
  r.el('btn-chat').fire('click');
  assert.deepEqual([r.el('diag-panel').hidden, r.el('chat-panel').hidden], [true, false]);
  r.panels.setFeatures(new Set(['chat']));
  assert.deepEqual([r.el('btn-diag').disabled, r.el('btn-diag').title], [true, 'q.needs_host']);
  r.panels.setFeatures(new Set(['diag']));
  assert.equal(r.el('btn-diag').disabled, false);
  r.panels.host({ t: 'perm', perm: { diag: false } });
  assert.equal(r.el('btn-diag').disabled, true);
  r.panels.stopped();
  assert.equal(r.el('btn-diag').disabled, true);
});

// As the page gets them: the granted permissions through the host-message reader.
test('diagnostics: the button follows the permissions granted in auth_ok and perm', () => {
  const r = rig();
  const cases = [
    ['{"t":"auth_ok","perm":{"input":false,"clipboard":false,"files":false,"files_from_host":false,"diag":false}}', true],
    ['{"t":"perm","perm":{"input":true,"clipboard":true,"diag":true}}', false],
    ['{"t":"perm","perm":{"input":false,"clipboard":false,"diag":false}}', true],
    ['{"t":"auth_ok","perm":{"input":true,"clipboard":true}}', false],
  ];
  for (const [raw, disabled] of cases) {
    r.panels.host(parseHostMsg(raw));
    assert.equal(r.el('btn-diag').disabled, disabled, raw);
  }
});

test('chat without a session: the button, the input and Send are off, and a send that fails says so', () => {
  const r = rig();
  const off = () => ['btn-chat', 'chat-input', 'chat-send'].map((id) => r.el(id).disabled);
  const cases = [
    ['before any session', () => {}, true],
    ['authenticated', () => r.panels.host({ t: 'auth_ok', perm: { input: true } }), false],
    ['the permissions change', () => r.panels.host({ t: 'perm', perm: { input: false } }), false],
    ['the session ended', () => r.panels.stopped(), true],
  ];
  for (const [what, act, disabled] of cases) {
    act();
    assert.deepEqual(off(), [disabled, disabled, disabled], what);
  }
  r.ok.v = false;
  r.el('chat-input').value = 'hello';
  r.el('chat-form').fire('submit');
  assert.deepEqual(r.toasts, ['xfer.err_no_channel']);
  assert.equal(r.el('chat-input').value, 'hello');
});

test('chat: sent lines only when sent, incoming lines counted while hidden', () => {
  const r = rig({ sendOk: false });
  r.el('chat-input').value = '  hello  ';
  assert.ok(r.el('chat-form').fire('submit').prevented);
  assert.equal(r.el('chat-input').value, '  hello  '); // unsent text stays
  r.ok.v = true;
  r.el('chat-form').fire('submit');
  r.el('chat-input').value = '   ';
  r.el('chat-form').fire('submit');
  assert.deepEqual(r.sent, [{ t: 'chat', text: 'hello' }]);
  assert.equal(r.el('chat-input').value, '   ');
  for (let i = 0; i < 3; i++) r.panels.host({ t: 'chat', text: `<i>${i}</i>` });
  assert.deepEqual([r.el('chat-badge').hidden, r.el('chat-badge').textContent], [false, '3']);
  assert.deepEqual(r.el('chat-log').children.map((c) => [c.className, c.textContent]),
    [['msg out', 'hello'], ['msg in', '<i>0</i>'], ['msg in', '<i>1</i>'], ['msg in', '<i>2</i>']]);
  r.el('btn-chat').fire('click');
  assert.equal(r.el('chat-badge').hidden, true);
  assert.equal(r.panels.unread, 0);
  assert.ok(r.el('chat-input').focused);
  r.panels.host({ t: 'chat', text: 'seen' });
  assert.equal(r.el('chat-badge').hidden, true);
});
