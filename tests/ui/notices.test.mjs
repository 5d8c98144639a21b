// Notices on the picture and the connection diagnostics text.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createNotices, connDiagText, routeText } from '../../ui/src/viewer/notices.js';

function rig() {
  const els = {};
  const el = (id) => (els[id] ||= { hidden: true, textContent: '' });
  const timers = [];
  const logs = [];
  let now = 1000;
  const info = {};
  const n = createNotices({
    el, t: (k, p) => (p ? `${k}(${p.s})` : k), log: (l) => logs.push(l), info, now: () => now,
    setInterval: (f, ms) => { timers.push({ f, ms, live: true }); return timers.length - 1; },
    clearInterval: (i) => { timers[i].live = false; },
  });
  return { el, timers, logs, info, n, advance: (ms) => { now += ms; } };
}

test('host state, host errors and the picture flowing again', () => {
  const r = rig();
  r.n.host({ t: 'host_state', state: 'locked', cad: false });
  assert.deepEqual([r.el('host-state').hidden, r.el('host-state').textContent, r.el('btn-cad').hidden], [false, 'hs.locked', true]);
  assert.deepEqual([r.logs[0], r.info.hostState], ['stan hosta: locked, cad false', 'locked']);
  r.n.host({ t: 'host_state', state: 'normal', cad: true });
  assert.deepEqual([r.el('host-state').hidden, r.el('btn-cad').hidden], [true, false]);
  r.n.host({ t: 'error', code: 'encode_failed', msg: '' });
  assert.deepEqual([r.el('host-error').hidden, r.el('host-error').textContent], [false, 'e.encode_failed']);
  r.n.host({ t: 'error', code: 'other', msg: '<b>' });
  assert.equal(r.el('host-error').textContent, 'e.capture_failed');
  r.n.host({ t: 'stats', data: { fps: 0 } });
  assert.equal(r.el('host-error').hidden, false);
  r.n.host({ t: 'stats', data: { fps: 12 } });
  assert.equal(r.el('host-error').hidden, true);
});

test('session-limit countdown: rounded up, hidden and stopped at 0, restarted by a new limit', () => {
  const r = rig();
  r.n.host({ t: 'session_limit', leftSecs: 3 });
  assert.equal(r.el('limit-note').textContent, 'viewer.limit(3)');
  assert.equal(r.el('limit-note').hidden, false);
  r.advance(1500);
  r.timers[0].f();
  assert.equal(r.el('limit-note').textContent, 'viewer.limit(2)');
  r.n.host({ t: 'session_limit', leftSecs: 1 });
  assert.equal(r.timers[0].live, false);
  r.advance(1000);
  r.timers[1].f();
  assert.deepEqual([r.el('limit-note').hidden, r.timers[1].live], [true, false]);
});

test('connection diagnostics lines and the route', () => {
  const report = new Map([
    ['a', { type: 'candidate-pair', nominated: true, state: 'succeeded', currentRoundTripTime: 0.0124 }],
    ['b', { type: 'candidate-pair', nominated: true, state: 'failed', currentRoundTripTime: 0.5 }],
    ['c', { type: 'candidate-pair', nominated: true, state: 'succeeded' }],
  ]);
  assert.equal(routeText(report), 'rtt 0 ms');
  assert.equal(routeText(new Map([['a', report.get('a')]])), 'rtt 12 ms');
  assert.equal(routeText(new Map()), '-');
  assert.equal(connDiagText({ version: '0.1.12', target: '123 456 789', time: '2026-01-01T00:00:00.000Z', state: 'connected',
    info: { auth: 'mysz true, schowek false' }, counts: 'mm=1 mb=0 wh=0 kd=0 ku=0', route: 'rtt 12 ms' }), [
    'Tovana 0.1.12 - 123 456 789 - 2026-01-01T00:00:00.000Z',
    'stan: connected, uprawnienia: mysz true, schowek false',
    'caps: -',
    'stan hosta: normal, ostatnia blokada wejścia: -',
    'wysłane wejście: mm=1 mb=0 wh=0 kd=0 ku=0',
    'trasa: rtt 12 ms',
  ].join('\n'));
});
