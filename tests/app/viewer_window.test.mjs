// TQV_DEMO_CONNECT in the test program: the viewer window's title, one
// window for openings of the same target, and "viewer-reopen" to the page
// of the window that is reused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, run } from '../support/harness.mjs';
import { mainOnSignal, pagesAt, skip } from './app_support.mjs';

const files = fileScope();

// Records every message of the page's channel transport whose text holds
// `needle`; installed into a loaded page over CDP.
const recordTransport = (needle) => `(() => {
  const t = qt.webChannelTransport;
  if (t.__recorded) return true;
  const original = t.onmessage;
  window.__channel = [];
  t.onmessage = function (m) {
    const text = typeof m.data === 'string' ? m.data : JSON.stringify(m.data);
    if (text.includes(${JSON.stringify(needle)})) window.__channel.push(text);
    return original.apply(this, arguments);
  };
  t.__recorded = true;
  return true;
})()`;

test('TQV_DEMO_CONNECT opens "123 456 789 - Tovana" once; opening it again reuses the window with "viewer-reopen"', { skip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const app = await s.app({ signalUrl: signal.url,
    env: { TQV_DEMO_CONNECT: '123 456 789', TQV_DEMO_CONNECT_TIMES: '2', TQV_DEMO_REOPEN_AFTER: '4' } });
  // Two openings at 4 s: one window.
  await app.waitWindows('^123 456 789 - Tovana$', { count: 1, ms: 30000 });
  const viewer = await app.page((x) => x.url.startsWith('farlin://app/viewer.html?target=123456789'), { what: 'the viewer page' });
  // A later opening (the second one, if the page had loaded by then, and the
  // third, 4 s later) brings the same window forward: the page counts it,
  // also when it came before this test could look.
  await app.waitInPage(viewer, 'window.tqvViewer && window.tqvViewer.state.reopens >= 1', { ms: 30000, what: '"viewer-reopen" in the viewer page' });
  assert.equal((await app.windows('^123 456 789 - Tovana$')).length, 1);
  assert.equal((await pagesAt(app, 'viewer.html')).length, 1);
});

// The minimum size the window asks of the window manager (WM_NORMAL_HINTS).
async function minimumSize(app, id) {
  const { stdout } = await app.scope.wait(run('/usr/bin/xprop', ['-id', id, 'WM_NORMAL_HINTS'], { DISPLAY: app.display }),
    5000, 'xprop WM_NORMAL_HINTS');
  const m = /minimum size: (\d+) by (\d+)/.exec(stdout);
  return m ? [Number(m[1]), Number(m[2])] : null;
}

test('open_viewer from the main page: "987 654 321 - Tovana", 1280×800, at least 480×320; again: brought forward with "viewer-reopen"', { skip }, async (t) => {
  const s = files.scope(t);
  const { app, main } = await mainOnSignal(s);
  const open = (target) => main.evaluate(`window.farlin.invoke('open_viewer', ${JSON.stringify({ target })})` +
    ".then((v) => ({ ok: v }), (e) => ({ err: e }))");
  assert.deepEqual(await open('987-654 321'), { ok: null });
  const [win] = await app.waitWindows('^987 654 321 - Tovana$', { count: 1, ms: 30000 });
  const g = await app.geometry(win);
  assert.deepEqual([g.width, g.height], [1280, 800]);
  assert.deepEqual(await minimumSize(app, win), [480, 320]);
  const viewer = await app.page((x) => x.url === 'farlin://app/viewer.html?target=987654321', { what: 'the viewer page' });
  assert.equal(await viewer.evaluate(recordTransport('viewer-reopen')), true);

  assert.deepEqual(await open('987654321'), { ok: null });
  await app.waitInPage(viewer, 'window.__channel.length > 0', { ms: 15000, what: '"viewer-reopen" in the viewer page' });
  assert.equal((await app.windows('^987 654 321 - Tovana$')).length, 1);
  assert.equal((await pagesAt(app, 'viewer.html')).length, 1);
  assert.deepEqual(await open('12345'), { err: 'err.id_format' });
});
