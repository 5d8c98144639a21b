// The tests themselves leave the user alone. A person runs make test in
// their own desktop session: a home holding the program's settings and
// identity, a runtime folder with the desktop's keyring running and a
// session bus. Some of the tests (a ctest of the host start, which saves
// settings; the bridge in Qt WebEngine; a node test that starts the program
// and uses its keyring) run here with HOME, the XDG folders, the runtime
// folder and the session bus pointing at such a stand-in desktop, and must
// pass there, leave every file of that home byte for byte as it was, create
// nothing in it, and never call the desktop's keyring.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { buildDir, fileScope, root, scaled, skipWithout } from './harness.mjs';

const files = fileScope('own home');
const ctestSkip = skipWithout(join(buildDir, 'tests', 'app', 'test_app_shell'), join(buildDir, 'src', 'farlin-remote-test'),
  '/usr/bin/Xvfb', '/usr/bin/dbus-daemon', '/usr/bin/gnome-keyring-daemon');
const keyringSkip = ctestSkip || skipWithout('/usr/bin/dbus-monitor', '/usr/bin/gdbus');

// HOME and the XDG folders of a desktop user below `home`, its runtime folder.
const homeEnv = (home, runtime) => ({
  HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share'),
  XDG_CACHE_HOME: join(home, '.cache'), XDG_STATE_HOME: join(home, '.local', 'state'), XDG_RUNTIME_DIR: runtime,
});

// A home as the installed program leaves it, and a little more of a person's.
function userHome(s) {
  const home = s.temp('tqv-user-home-');
  const put = (path, text) => { mkdirSync(join(home, path, '..'), { recursive: true }); writeFileSync(join(home, path), text); };
  put('.config/app.farlin.remote/config.json', '{\n  "device_id": "111222333",\n  "name": "Ola"\n}');
  put('.local/share/Farlin Remote/identity.json',
    `{\n  "device_id": "111222333",\n  "device_key": "${'ab'.repeat(32)}"\n}`);
  put('.local/share/Farlin Remote/host_keys.json', '{"444555666":"key"}');
  put('.config/autostart/other.desktop', '[Desktop Entry]\nName=Other\n');
  put('.cache/notes.txt', 'mine');
  return home;
}

// Every entry below `dir`: its kind, mode and bytes.
function snapshot(dir) {
  const out = new Map();
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const st = lstatSync(p);
      const key = relative(dir, p);
      if (st.isDirectory()) { out.set(key, `dir ${st.mode}`); walk(p); }
      else if (st.isFile()) out.set(key, `file ${st.mode} ${readFileSync(p).toString('base64')}`);
      else out.set(key, `other ${st.mode}`);
    }
  };
  walk(dir);
  return out;
}

function assertSame(before, after, what) {
  const changed = [...new Set([...before.keys(), ...after.keys()])]
    .filter((k) => before.get(k) !== after.get(k))
    .map((k) => `${k}: ${before.has(k) ? (after.has(k) ? 'changed' : 'removed') : 'created'}`);
  assert.deepEqual(changed, [], `${what} was touched`);
}

// A command with its own time limit; its status and output.
function runLimited(cmd, args, env, ms) {
  env = Object.fromEntries(Object.entries(env).filter(([, v]) => v !== undefined));
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'], timeout: ms, killSignal: 'SIGKILL' });
    let output = '';
    for (const stream of [p.stdout, p.stderr]) stream.on('data', (d) => { output = (output + d).slice(-20000); });
    p.on('error', reject);
    p.on('exit', (code, signal) => resolve({ code, signal, output }));
  });
}

// The tests that run inside the stand-in desktop `env`; each must pass.
async function runTests(env) {
  const ctest = await runLimited('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', '2', '-R',
    '^(HostStart\\.|Bridge\\.MainWindowAnswers)'], env, scaled(240000));
  assert.equal(ctest.code, 0, `ctest in the desktop session:\n${ctest.output}`);
  assert.match(ctest.output, /100% tests passed, 0 tests failed out of [1-9]/);
  const node = await runLimited(process.execPath, ['--test', '--test-timeout', String(scaled(200000)),
    '--test-name-pattern', 'own bus', join(root, 'tests', 'app', 'secrets.test.mjs')],
  // NODE_TEST_CONTEXT would make it a part of this run instead of a run.
  { ...env, BUILD_DIR: buildDir, NODE_TEST_CONTEXT: undefined }, scaled(240000));
  assert.equal(node.code, 0, `the program's keyring test in the desktop session:\n${node.output}`);
  assert.match(node.output, /# pass 1\n/, node.output);
  assert.match(node.output, /# fail 0/);
}

test('a home with settings and an identity stays byte for byte as it was, with nothing new in it', { skip: ctestSkip, timeout: scaled(600000) }, async (t) => {
  const s = files.scope(t);
  const home = userHome(s);
  const runtime = s.temp('tqv-user-run-');
  chmodSync(runtime, 0o700);
  const before = snapshot(home);
  const env = { ...process.env, ...homeEnv(home, runtime), DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(runtime, 'bus')}` };
  await runTests(env);
  assertSame(before, snapshot(home), 'the home');
});

test('inside a desktop session with its keyring running, the tests pass and never call that keyring', { skip: keyringSkip, timeout: scaled(600000) }, async (t) => {
  const s = files.scope(t);
  const home = userHome(s);
  const runtime = s.temp('tqv-user-run-');
  chmodSync(runtime, 0o700);
  const desktop = { ...process.env, ...homeEnv(home, runtime) };
  delete desktop.DBUS_SESSION_BUS_ADDRESS;
  // The desktop's bus, and its keyring unlocked on it.
  const bus = await s.program('/usr/bin/dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
    { name: 'desktop bus', ready: /unix:/, env: desktop });
  const address = bus.output.split('\n').find((l) => l.startsWith('unix:')).trim();
  desktop.DBUS_SESSION_BUS_ADDRESS = address;
  const keyring = await s.program('/bin/sh', ['-c',
    'printf desktop | exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets --control-directory="$XDG_RUNTIME_DIR/keyring"'],
  { name: 'desktop keyring', env: desktop });
  const owned = await runLimited('/usr/bin/gdbus', ['wait', '--session', '--timeout', '20', 'org.freedesktop.secrets'], desktop, 25000);
  assert.equal(owned.code, 0, `the desktop keyring on its bus: ${owned.output}${keyring.output}`);
  assert.ok(existsSync(join(runtime, 'keyring', 'control')), 'the desktop keyring has its control socket');
  const monitor = await s.program('/usr/bin/dbus-monitor', ['--address', address, "destination='org.freedesktop.secrets'"],
    { name: 'dbus-monitor' });
  await new Promise((r) => setTimeout(r, 500));
  const before = snapshot(home);
  await runTests(desktop);
  assertSame(before, snapshot(home), 'the desktop\'s home');
  assert.doesNotMatch(monitor.output, /method call/, `calls to the desktop's keyring:\n${monitor.output}`);
});
