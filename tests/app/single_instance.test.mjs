// One program per user: a second start hands over and ends with 0; the
// running one shows its main window unless the second start was a
// background one. Test instances (TQV_DATA_DIR) run side by side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileScope } from '../support/harness.mjs';
import { readText, skip, testProgram, until } from './app_support.mjs';

const files = fileScope();

// What the starts of one user share: display, home, runtime folder, session
// bus, no TQV_DATA_DIR (the single-instance program) and the signalling fixture.
async function oneUser(s) {
  const signal = await s.signalServer();
  const display = (await s.xvfb()).display;
  const home = s.temp('tqv-app-home-');
  const runtimeDir = s.temp('tqv-app-run-');
  const bus = await s.sessionBus();
  return { runtimeDir, shared: { display, home, runtimeDir, bus, dataDir: null, signalUrl: signal.url } };
}

// The program's log under a home folder (the single-instance program keeps
// it with its other files there), '' before there is one.
function logOf(home) {
  const found = readdirSync(home, { recursive: true }).find((p) => basename(String(p)) === 'tqv.log');
  return found ? readText(join(home, String(found))) : '';
}

test('a second start hands over and ends; "--background" leaves the window hidden, "--Background" shows it', { skip }, async (t) => {
  const s = files.scope(t);
  const { shared } = await oneUser(s);
  const first = await s.app({ ...shared, args: ['--background'], name: 'first' });
  await first.page();
  assert.equal((await first.windows('^Tovana$')).length, 0, 'a background start shows nothing');
  assert.equal((await first.windows('^Tovana$', { all: true })).length > 0, true);

  const second = await s.app({ ...shared, args: ['--background'], name: 'second' });
  assert.equal((await second.ended(15000)).code, 0);
  // Once the first has taken the hand-over, its windows are what it made of it.
  await until(() => /kolejny start przekazany \(w tle/.test(logOf(shared.home)), 30000, 'the first to take the hand-over');
  assert.equal((await first.windows('^Tovana$')).length, 0, '"--background" leaves it hidden');

  const third = await s.app({ ...shared, args: ['--Background'], name: 'third' });
  assert.equal((await third.ended(15000)).code, 0);
  await first.waitWindows('^Tovana$', { ms: 10000 });
});

test('a start while the running program ends (it serves no hand-over any more) waits for it and then starts', { skip }, async (t) => {
  const s = files.scope(t);
  const { shared, runtimeDir } = await oneUser(s);
  const first = await s.app({ ...shared, name: 'first' });
  await first.page();
  await first.waitWindows('^Tovana$');
  // What an ending program does first: its hand-over socket goes, the lock
  // stays until the process is gone.
  rmSync(join(runtimeDir, 'app.farlin.remote.sock'));
  const second = await s.app({ ...shared, name: 'second' });
  // It has found no one to hand over to and the lock still held.
  await until(() => second.output.includes('czekam do 15 s') || second.exit, 30000, 'the second start to wait');
  assert.equal(second.exit, null, 'the second start neither handed over nor gave up');
  await first.terminate('SIGTERM', 10000);
  await second.waitWindows('^Tovana$', { ms: 30000 });
  assert.equal(second.exit, null);
});

test('test instances run side by side', { skip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const display = (await s.xvfb()).display;
  const runtimeDir = s.temp('tqv-app-run-');
  const a = await s.app({ display, runtimeDir, signalUrl: signal.url, name: 'a' });
  const b = await s.app({ display, runtimeDir, signalUrl: signal.url, name: 'b' });
  await a.waitWindows('^Tovana \\(TEST\\)$', { count: 2 });
  await Promise.all([a.page(), b.page()]);
  assert.equal(a.exit, null);
  assert.equal(b.exit, null);
  assert.ok(testProgram);
});

// A `su` shell or a service manager may give no runtime folder: the rule
// holds all the same (two hosts under one ID would answer the same viewers).
test('without XDG_RUNTIME_DIR a second start still hands over and ends', { skip }, async (t) => {
  const s = files.scope(t);
  const { shared } = await oneUser(s);
  const env = { XDG_RUNTIME_DIR: undefined };
  const first = await s.app({ ...shared, env, args: ['--background'], name: 'first' });
  await first.page();
  const second = await s.app({ ...shared, env, name: 'second' });
  const end = await second.ended(20000);
  assert.equal(end.code, 0, `the second start ended with ${JSON.stringify(end)}`);
  await first.waitWindows('^Tovana$', { ms: 10000 });
  assert.equal(first.exit, null);
});
