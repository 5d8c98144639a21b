// How the harness ends a desktop program at the end of a test: what the
// program's end says must reach the test. Under make sanitize a leak report
// is written at the exit, so a program that reported, or that ended badly
// when asked to end, fails the test instead of vanishing with its group.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Scope, run, sanitizerReport, skipWithout, until } from './harness.mjs';

const leak = 'SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).';

// A stand-in for the program: a shell script that says "ready" once its
// SIGTERM handler is in place, then does what `onTerm` says on SIGTERM (or
// what `body` says right away). No display or bus is reached.
async function standIn(s, { onTerm = 'exit 0', body = '' } = {}) {
  const dir = s.temp('tqv-harness-');
  const binary = join(dir, 'program');
  writeFileSync(binary, `#!/bin/sh\ntrap '${onTerm}' TERM\necho ready\n${body}\nwhile :; do sleep 0.05; done\n`);
  chmodSync(binary, 0o755);
  const app = await s.app({ binary, display: ':0', bus: 'unix:path=/nonexistent', name: 'stand-in' });
  await until(() => app.output.includes('ready') || app.exit, 10000, 'the stand-in to start');
  return app;
}

test('closing a program fails on a sanitizer report, on a session left ending, on a bad end when asked to end, and on no end', async () => {
  const rows = [
    // [what, script, the end the test awaits itself, what close throws (null: nothing)]
    ['ends with 0', { onTerm: 'exit 0' }, false, null],
    ['a leak report at its exit', { onTerm: `echo "${leak}" >&2; exit 1` }, false, /stand-in: SUMMARY: AddressSanitizer: 24 byte/],
    ['another status when asked to end', { onTerm: 'exit 3' }, false, /stand-in exited with status 3 after SIGTERM/],
    ['ends by itself with a status the test judged', { body: 'exit 4' }, true, null],
    ['ends by itself after a report', { body: `echo "${leak}"; exit 4` }, true, /stand-in: SUMMARY: AddressSanitizer/],
    ['does not end on SIGTERM', { onTerm: ':' }, false, /stand-in did not end within \d+ ms of SIGTERM; killed/],
    // The program's own warning that its quit left a session's task running.
    ['a session still ending at its exit', {
      onTerm: 'mkdir -p "$TQV_DATA_DIR/logs"; echo "1.5 WARN  tqv_core::session: sesja: nie wszystkie sesje zakonczyly sie w 2880 ms" >> "$TQV_DATA_DIR/logs/tqv.log"; exit 0',
    }, false, /stand-in ended with a session still ending: .*nie wszystkie sesje zakonczyly sie w 2880 ms/],
  ];
  for (const [what, script, ownEnd, want] of rows) {
    const s = new Scope(what);
    const app = await standIn(s, script);
    if (ownEnd) await app.ended(10000);
    const closing = s.close();
    if (want) await assert.rejects(closing, want, what);
    else await assert.doesNotReject(closing, what);
  }
});

test('a sanitizer report is found by its summary line', () => {
  const rows = [
    [`==12==ERROR: LeakSanitizer: detected memory leaks\n...\n${leak}\n`, leak],
    ['x.cpp:3:5: runtime error: load of null pointer\nSUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cpp:3:5 in \n',
      'SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cpp:3:5 in '],
    ['INFO app: start\nthe SUMMARY: AddressSanitizer line quoted in a log\n', null],
    ['', null],
  ];
  for (const [output, want] of rows) assert.equal(sanitizerReport(output), want, JSON.stringify(output));
});

// A process that is there and not a zombie (an orphan's parent may be slow
// to reap it).
function running(pid) {
  try { return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
}

test('a service the session bus started on demand ends with the bus, also one that never reached the bus', {
  skip: skipWithout('/usr/bin/dbus-daemon', '/usr/bin/dbus-send'),
}, async () => {
  // The stand-in service never connects, as a keyring started just after
  // the bus was asked to end finds no bus; it would hold the bus's output
  // pipes, and with them this process, for as long as it lives.
  const s = new Scope('bus');
  const home = s.temp('tqv-harness-bus-');
  const services = join(home, '.local', 'share', 'dbus-1', 'services');
  mkdirSync(services, { recursive: true });
  const script = join(home, 'stand-in');
  const pidFile = join(home, 'stand-in.pid');
  writeFileSync(script, `#!/bin/sh\necho $$ > '${pidFile}.part' && mv '${pidFile}.part' '${pidFile}'\nexec sleep 600\n`);
  chmodSync(script, 0o755);
  writeFileSync(join(services, 'org.farlin.HarnessStandIn.service'),
    `[D-BUS Service]\nName=org.farlin.HarnessStandIn\nExec=${script}\n`);
  let pid = null;
  try {
    const bus = await s.sessionBus({ home });
    const sent = await run('/usr/bin/dbus-send', ['--session', '--dest=org.freedesktop.DBus', '--type=method_call',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.StartServiceByName', 'string:org.farlin.HarnessStandIn', 'uint32:0'],
    { DBUS_SESSION_BUS_ADDRESS: bus });
    assert.equal(sent.code, 0, sent.stderr);
    await until(() => existsSync(pidFile), 20000, 'the bus to start the stand-in service');
    pid = Number(readFileSync(pidFile, 'utf8'));
    assert.ok(running(pid), 'the stand-in runs');
    await s.close();
    await until(() => !running(pid), 5000, `the stand-in service (pid ${pid}) to end with its bus`);
  } finally {
    if (pid && running(pid)) process.kill(pid, 'SIGKILL');
    await s.close().catch(() => {});
  }
});
