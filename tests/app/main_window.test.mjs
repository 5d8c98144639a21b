// The test program on a private display against the loopback signalling
// server: the main window, registration, the connection state, the accept
// window, the start lines and the ways the program ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { built, fileScope, groupMembers, run } from '../support/harness.mjs';
import { acceptWindowTitle, readJson, readText, pageShows, skip, testProgram as testProgramPath, until, updateLog, viewerAsks, viewerSkip, waitState } from './app_support.mjs';

const files = fileScope();

test('a test instance registers, keeps its id, shows it, and goes offline and online with the link', { skip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const app = await s.app({ signalUrl: signal.url });
  await app.waitWindows('^Tovana \\(TEST\\)$');
  const reg = await signal.waitFor((m) => m.ev === 'registered' && m.role === 'host', 30000, 'the host to register');
  const page = await app.page();
  await waitState(app, page, 'online');
  await pageShows(app, page, reg.id);
  await until(() => readJson(join(app.dataDir, 'config.json'))?.device_id === reg.id, 10000, 'the id in config.json');

  signal.send({ cmd: 'drop' });
  const offline = await waitState(app, page, 'offline');
  assert.equal(typeof offline.retry_in_secs, 'number');
  const again = await waitState(app, page, 'online', 40000);
  assert.equal(again.id, reg.id, 'the same id after the link came back');
});

test('a viewer\'s request opens one accept window on top at 440 x 680', { skip: viewerSkip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const app = await s.app({ signalUrl: signal.url });
  const { session } = await viewerAsks(s, signal);

  const [win] = await app.waitWindows(acceptWindowTitle, { count: 1, ms: 30000 });
  const g = await app.geometry(win);
  assert.deepEqual([g.width, g.height], [440, 680]);
  assert.ok((await app.netWmState(win)).includes('_NET_WM_STATE_ABOVE'), 'kept above the others');
  await app.page((x) => x.url === `farlin://app/accept.html?session=${session}`, { what: 'the accept page' });
  assert.equal((await app.targets()).filter((x) => x.url.includes('accept.html')).length, 1);
});

test('start lines in update.log and last_version', { skip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const data = s.temp('tqv-app-data-');
  const lines = [];
  const cases = [
    // [last_version before, arguments, the line's text]
    [null, [], 'start 0.1.12'],
    ['0.1.12\n', [], 'start 0.1.12'],
    ['0.1.9', ['--background'], 'start 0.1.12 (w tle) - po aktualizacji z 0.1.9'],
  ];
  for (const [before, args, want] of cases) {
    if (before !== null) writeFileSync(join(data, 'last_version'), before);
    const app = await s.app({ signalUrl: signal.url, dataDir: data, args });
    await until(() => updateLog(data).split('\n').filter((l) => / v0\.1\.12 start /.test(l)).length > lines.length,
      60000, `the start line ${want}`);
    const all = updateLog(data).split('\n').filter((l) => / v0\.1\.12 start /.test(l));
    lines.push(all.at(-1));
    assert.match(all.at(-1), new RegExp(`^[0-9]+ v0\\.1\\.12 ${want.replace(/[().]/g, '\\$&')}$`));
    // The start line is written before last_version: wait for the second write.
    await until(() => readText(join(data, 'last_version')) === '0.1.12', 10000, 'last_version 0.1.12');
    const end = await app.terminate('SIGTERM');
    assert.equal(end.code, 0, `exit ${JSON.stringify(end)}${app.tail()}`);
  }
});

test('SIGTERM ends the program with 0 within 5 s and no process of it is left', { skip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const app = await s.app({ signalUrl: signal.url });
  await signal.waitFor((m) => m.ev === 'registered' && m.role === 'host', 30000, 'the host to register');
  const page = await app.page();
  await waitState(app, page, 'online');
  assert.ok(groupMembers(app.pid).length > 1, 'the browser runs in processes of its own');
  const end = await app.terminate('SIGTERM', 5000);
  assert.deepEqual([end.code, end.signal], [0, null]);
  await until(() => groupMembers(app.pid).length === 0, 3000, 'every process of the program to end');
});

test('closing the main window ends the program', { skip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const app = await s.app({ signalUrl: signal.url });
  const [win] = await app.waitWindows('^Tovana \\(TEST\\)$');
  await app.page();
  app.expectEnd();
  // As a window manager would ask: WM_DELETE_WINDOW.
  const close = await run(built('tests', 'app', 'tqv_wm_close'), [win], { DISPLAY: app.display });
  assert.equal(close.code, 0, close.stderr);
  const end = await app.ended(10000);
  assert.deepEqual([end.code, end.signal], [0, null]);
});

test('without an X display the program says so and ends with 101', { skip }, async () => {
  const env = { DISPLAY: undefined, QT_QPA_PLATFORM: undefined, TQV_DATA_DIR: '/nonexistent/never-made' };
  const { code, stderr } = await run(testProgramPath, [], env);
  assert.equal(code, 101);
  assert.match(stderr, /nie udało się uruchomić Farlin Remote: brak ekranu X11/);
});
