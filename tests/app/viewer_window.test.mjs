// TQV_DEMO_CONNECT in the test program: the viewer window's title, one
// window for openings of the same target, and "viewer-reopen" to the page
// of the window that is reused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope } from '../support/harness.mjs';
import { skip } from './app_support.mjs';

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
  assert.equal(await viewer.evaluate(recordTransport('viewer-reopen')), true);
  // The third opening, 4 s later, brings the same window forward.
  await app.waitInPage(viewer, 'window.__channel.length > 0', { ms: 15000, what: '"viewer-reopen" in the viewer page' });
  assert.equal((await app.windows('^123 456 789 - Tovana$')).length, 1);
  assert.equal((await app.targets()).filter((x) => x.url.includes('viewer.html')).length, 1);
});
