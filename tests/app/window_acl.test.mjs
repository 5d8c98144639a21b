// What the page of each window may call, asked from the real pages in their
// real windows: the application commands of that window's set answer, the
// others are refused with "not allowed by ACL" before anything runs, and the
// framework operations each page uses work from its own controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope } from '../support/harness.mjs';
import { acceptWindowTitle, mainOnSignal, pagesAt, skip, until, viewerAsks, viewerSkip } from './app_support.mjs';

const files = fileScope();

const call = (name, args) => `window.farlin.invoke(${JSON.stringify(name)}, ${JSON.stringify(args ?? {})})
  .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }))`;
const refusal = (name) => ({ ok: false, e: `Command ${name} not allowed by ACL` });

// Every name of `names` asked from `page` (with arguments that would do
// something if the call ran) is refused by the window's set.
async function assertRefused(page, calls, where) {
  for (const [name, args] of calls) {
    assert.deepEqual(await page.evaluate(call(name, args)), refusal(name), `${name} from ${where}`);
  }
}

// The program's log, every file of its logs folder.
function logText(dataDir) {
  const dir = join(dataDir, 'logs');
  if (!existsSync(dir)) return '';
  return readdirSync(dir).map((f) => readFileSync(join(dir, f), 'utf8')).join('\n');
}

// A page's debug_log line reaches the log under its window's label (a
// viewer window's label carries a suffix of its own).
async function assertLogged(app, page, label) {
  const msg = `acl probe ${label} ${Date.now()}`;
  assert.deepEqual(await page.evaluate(call('debug_log', { msg })), { ok: true, v: null }, `debug_log from ${label}`);
  const line = new RegExp(`\\[${label}(-[0-9]+)?\\] ${msg}$`, 'm');
  await until(() => line.test(logText(app.dataDir)), 10000, `the debug_log line of ${label}`).catch((e) => {
    throw new Error(`${e.message}; logged: ${JSON.stringify(logText(app.dataDir).split('\n').filter((l) => l.includes('acl probe')))}`);
  });
}

const nameOf = async (main) => (await main.evaluate(call('get_config'))).v.name;

test('the main page: its settings and status commands answer, the accept and viewer commands are refused', { skip }, async (t) => {
  const s = files.scope(t);
  const { app, main } = await mainOnSignal(s);
  const config = await main.evaluate(call('get_config'));
  assert.equal(config.ok, true, JSON.stringify(config));
  assert.equal(typeof config.v.device_id, 'string');
  await assertLogged(app, main, 'main');
  await assertRefused(main, [
    ['get_session', { session: 'x' }], ['accept', { session: 'x', perm: {} }], ['reject', { session: 'x' }],
    ['end', { session: 'x' }], ['send_chat', { session: 'x', text: 'hi' }], ['take_viewer_password', {}],
    ['pake_respond', {}], ['clipx_read', {}], ['demo_retry', {}],
  ], 'main');
});

test('the accept page: it reads its request and answers it; main and viewer commands are refused; it closes its own window', { skip: viewerSkip }, async (t) => {
  const s = files.scope(t);
  const { signal, app, main } = await mainOnSignal(s);
  const nameBefore = await nameOf(main);
  const { session } = await viewerAsks(s, signal);
  await app.waitWindows(acceptWindowTitle, { count: 1, ms: 30000 });
  const accept = await app.page((x) => x.url === `farlin://app/accept.html?session=${session}`, { what: 'the accept page' });

  // The page's own get_session filled the caller's line.
  await app.waitInPage(accept, `document.querySelector('#caller-id').textContent !== ''`, { what: 'the caller shown' });
  const info = await accept.evaluate(call('get_session', { session }));
  assert.equal(info.ok, true, JSON.stringify(info));
  assert.equal(info.v.session, session);
  assert.equal(info.v.active, false);
  assert.equal((await accept.evaluate(call('get_config'))).ok, true);
  await assertLogged(app, accept, `accept-${session.replace(/[^A-Za-z0-9_-]/g, '')}`);

  await assertRefused(accept, [
    ['set_config', { patch: { name: 'Renamed by accept' } }], ['set_password', { password: 'hijacked-password' }],
    ['open_viewer', { target: '123456789' }], ['viewer_identity', {}], ['secret_get', { name: 'pw_123456789' }],
    ['clip_write', { text: 'x' }], ['open_page', { page: 'help', lang: 'en' }],
  ], 'accept');
  assert.deepEqual(await accept.evaluate(call('plugin:window|set_position', { x: 0, y: 0 })),
    refusal('plugin:window|set_position'));
  // Only the accept window answers a request: the main page cannot.
  await assertRefused(main, [['reject', { session }], ['accept', { session, perm: {} }]], 'main');
  assert.equal((await accept.evaluate(call('get_session', { session }))).v?.session, session, 'the request still waits');
  assert.equal(await nameOf(main), nameBefore, 'the refused set_config changed nothing');

  // Its Reject button ends the request, and the page then closes its window.
  await accept.evaluate(`(document.querySelector('#btn-reject').click(), true)`);
  await app.waitWindows(acceptWindowTitle, { count: 0, ms: 15000 });
  await until(async () => (await pagesAt(app, 'accept.html')).length === 0, 10000, 'the accept page gone');
});

test('the viewer page: its own commands answer, settings and session commands are refused; it sets its size, its controls go full screen and close the window', { skip }, async (t) => {
  const s = files.scope(t);
  const { app, main } = await mainOnSignal(s, { env: { TQV_DEMO_CONNECT: '123 456 789' } });
  const nameBefore = await nameOf(main);
  const [win] = await app.waitWindows('^123 456 789 - Tovana$', { count: 1, ms: 30000 });
  const viewer = await app.page((x) => x.url.startsWith('farlin://app/viewer.html?target=123456789'), { what: 'the viewer page' });
  await app.waitInPage(viewer, '!!window.farlin', { what: 'the viewer page layer' });

  await assertLogged(app, viewer, 'viewer-123456789');
  assert.deepEqual(await viewer.evaluate(call('demo_retry')), { ok: true, v: false });
  await assertRefused(viewer, [
    ['get_config', {}], ['set_config', { patch: { name: 'Renamed by viewer' } }], ['set_password', { password: 'hijacked-password' }],
    ['set_autostart', { enabled: true }], ['get_session', { session: 'x' }], ['accept', { session: 'x', perm: {} }],
    ['open_viewer', { target: '987654321' }], ['open_page', { page: 'help', lang: 'en' }], ['mock_incoming', { fromId: '1', fromName: 'x' }],
  ], 'viewer');
  assert.equal(await nameOf(main), nameBefore, 'the refused set_config changed nothing');

  // Its own size, then its full-screen button (is_fullscreen, then
  // set_fullscreen) there and back.
  assert.deepEqual(await viewer.evaluate(call('plugin:window|set_size', { width: 900, height: 600 })), { ok: true, v: null });
  await app.waitInPage(viewer, 'window.innerWidth === 900 && window.innerHeight === 600', { what: 'the viewer at 900 x 600' });
  const g = await app.geometry(win);
  assert.deepEqual([g.width, g.height], [900, 600]);
  const clickFullscreen = `(document.querySelector('#btn-fs').click(), true)`;
  const fsText = `document.querySelector('#btn-fs').textContent`;
  const windowed = await viewer.evaluate(fsText);
  await viewer.evaluate(clickFullscreen);
  await app.waitInPage(viewer, `window.farlin.invoke('plugin:window|is_fullscreen')`, { what: 'full screen' });
  // The button then offers the way back, and its first text after that.
  await app.waitInPage(viewer, `${fsText} !== ${JSON.stringify(windowed)}`, { what: 'the exit text' });
  await viewer.evaluate(clickFullscreen);
  await app.waitInPage(viewer, `window.farlin.invoke('plugin:window|is_fullscreen').then((f) => !f)`, { what: 'back from full screen' });
  await app.waitInPage(viewer, `${fsText} === ${JSON.stringify(windowed)}`, { what: 'the full-screen text again' });

  // Its end button closes the window; the main window stays. The click runs
  // after this evaluation has answered: the window (and its debugging
  // connection) may be gone before a reply to the click itself.
  await viewer.evaluate(`(setTimeout(() => document.querySelector('#btn-end').click(), 0), true)`);
  await app.waitWindows('^123 456 789 - Tovana$', { count: 0, all: true, ms: 15000 });
  assert.equal((await pagesAt(app, 'viewer.html')).length, 0, 'no viewer page left');
  assert.equal((await app.windows('^Tovana \\(TEST\\)$')).length, 1, 'the main window stays');
});
