// How the harness ends a desktop program at the end of a test: what the
// program's end says must reach the test. Under make sanitize a leak report
// is written at the exit, so a program that reported, or that ended badly
// when asked to end, fails the test instead of vanishing with its group.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Scope, sanitizerReport, until } from './harness.mjs';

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
