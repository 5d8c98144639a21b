// The pages' secrets through the program and its own session bus: with the
// keyring the bus starts on demand (in the program's own home, never the
// desktop's), and with a Secret Service that takes calls and never answers,
// where every call gives up with an error the page gets and the program
// still ends at once on SIGTERM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, root, scaled } from '../support/harness.mjs';
import { skip } from './app_support.mjs';

const files = fileScope('secrets');
const hungService = join(root, 'tests', 'support', 'hung_secret_service.py');
const keyringSkip = skip || (!existsSync('/usr/bin/gnome-keyring-daemon') && 'no gnome-keyring-daemon');
const hungSkip = skip || (!existsSync('/usr/bin/python3') && 'no /usr/bin/python3');

// One call of the main page, timed in the page: { v } or { e }, and ms.
const timedCall = (name, args) => `(async () => {
  const t0 = performance.now();
  const r = await window.farlin.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})
    .then((v) => ({ v }), (e) => ({ e: String((e && e.message) || e) }));
  return { ...r, ms: Math.round(performance.now() - t0) };
})()`;

test('the keyring of the program\'s own bus: an entry that is not there reads null and deletes', { skip: keyringSkip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const app = await s.app();
  const main = await app.page();
  for (const [name, args] of [['secret_get', { name: 'pw_123456789' }], ['secret_del', { name: 'pw_123456789' }]]) {
    const r = await main.evaluate(timedCall(name, args), scaled(30000));
    assert.deepEqual({ v: r.v, e: r.e }, { v: null, e: undefined }, `${name}: ${JSON.stringify(r)}`);
  }
});

test('a keyring that never answers: each call fails within 10 s, and SIGTERM ends the program within 5 s while one waits', { skip: hungSkip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const bus = await s.sessionBus();
  await s.program('/usr/bin/python3', [hungService], { name: 'hung Secret Service', ready: /ready/, ms: 20000,
    env: { DBUS_SESSION_BUS_ADDRESS: bus } });
  const app = await s.app({ bus });
  const main = await app.page();
  const rows = await main.evaluate(`Promise.all([
    ${timedCall('secret_get', { name: 'pw_1' })}, ${timedCall('secret_set', { name: 'pw_1', value: 'x' })},
    ${timedCall('secret_del', { name: 'pw_1' })}])`, scaled(60000));
  for (const [i, r] of rows.entries()) {
    assert.match(r.e ?? '', /nie odpowiada/, `call ${i}: an error that says the keyring does not answer: ${JSON.stringify(r)}`);
    assert.ok(r.ms < 12000, `call ${i} gave up after ${r.ms} ms`);
  }
  // The program goes on without the secret and its log says why.
  const log = readFileSync(join(app.dataDir, 'logs', 'tqv.log'), 'utf8');
  assert.match(log, /WARN.*secret_get pw_1: magazyn haseł nie odpowiada/, log.slice(-3000));
  // One more call, left waiting, and the program is told to end.
  await main.evaluate(`(window.farlin.invoke('secret_get', { name: 'pw_2' }).catch(() => {}), true)`);
  await new Promise((r) => setTimeout(r, 1000));
  const end = await app.terminate('SIGTERM', scaled(30000));
  t.diagnostic(`the calls gave up after ${rows.map((r) => r.ms).join(', ')} ms; the program ended ${end.ms} ms after SIGTERM`);
  assert.ok(end.ms < 5000, `the program ended ${end.ms} ms after SIGTERM`);
  assert.equal(end.code, 0, JSON.stringify(end));
});
