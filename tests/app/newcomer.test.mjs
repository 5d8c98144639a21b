// What a newcomer does first: a fresh clone's `make run` on a desktop with
// a display and an empty home. The clone's own setup, scripts and run target
// are used; only the compile is skipped (the clone starts the program of
// this build, BUILD=...) and node_modules is copied in, so nothing is
// fetched and the check stays short.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, fileScope, root, run, scaled, skipWithout } from '../support/harness.mjs';
import { pageShows, productProgram, readText, skip, until } from './app_support.mjs';

const files = fileScope();

test('a fresh clone\'s make run shows a "Tovana" window with the local server\'s device id', {
  skip: skip || skipWithout(productProgram) || (!existsSync(join(root, '.git')) && 'not a git checkout'),
}, async (t) => {
  const s = files.scope(t);
  const clone = join(s.temp('tqv-newcomer-'), 'farlin-remote');
  const cloned = await run('git', ['clone', '--quiet', '--no-hardlinks', root, clone]);
  assert.equal(cloned.code, 0, cloned.stderr);
  // Its contents, also where this checkout's node_modules is a link to
  // another's: the clone's setup may reinstall there.
  cpSync(join(root, 'node_modules'), join(clone, 'node_modules'), { recursive: true, dereference: true });

  const events = join(s.temp('tqv-newcomer-signal-'), 'events');
  const app = await s.app({
    binary: '/usr/bin/make', args: ['-C', clone, '--no-print-directory', 'setup', 'start', `BUILD=${buildDir}`],
    dataDir: null, name: 'make run',
    // The web engine's flags as a newcomer's shell has them: none. As root,
    // make passes the engine's no-sandbox switch itself and says why.
    env: { TQV_SIGNAL_URL: undefined, TQV_DEV_SIGNAL_LOG: events, QTWEBENGINE_CHROMIUM_FLAGS: undefined },
  });
  const started = Date.now();
  await app.waitWindows('Tovana', { ms: 60000 });
  assert.ok(Date.now() - started < scaled(60000));
  const sandboxLines = app.output.split('\n').filter((l) => l.includes('--no-sandbox'));
  if (process.getuid() === 0) assert.equal(sandboxLines.length, 1, `one line on the switch:${app.tail()}`);
  else assert.deepEqual(sandboxLines, [], 'an ordinary user keeps the sandbox');
  const line = await until(() => readText(events).split('\n').find((l) => l.includes('"registered"') && l.includes('"host"')),
    30000, 'the program to register with the local server');
  const { id } = JSON.parse(line);
  await pageShows(app, await app.page(), id);
  // A development build starts nothing at login until the user says so: no
  // autostart entry pointing into the clone's build folder.
  assert.ok(!existsSync(join(app.home, '.config', 'autostart', 'app.farlin.remote.desktop')), 'no autostart entry');
});

test('started as root without the web engine\'s no-sandbox switch, the program says so itself and ends', {
  skip: skip || skipWithout(productProgram) || (process.getuid() !== 0 && 'not root'),
}, async (t) => {
  const s = files.scope(t);
  const app = await s.app({ binary: productProgram, name: 'as root', env: { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu' } });
  const end = await app.ended(30000);
  assert.notEqual(end.code, 0, `ends with a failure status: ${JSON.stringify(end)}`);
  const own = app.output.split('\n').filter((l) => l.includes('Farlin Remote') && l.includes('--no-sandbox'));
  assert.equal(own.length, 1, `one line of its own naming the switch:${app.tail()}`);
  const log = readText(join(app.dataDir, 'logs', 'tqv.log'));
  assert.ok(log.split('\n').some((l) => l.includes(' ERROR ') && l.includes('--no-sandbox')), `the log says it too: ${log}`);
});
