// The pages' secrets through the program and its own session bus: with the
// keyring the bus starts on demand (in the program's own home, never the
// desktop's).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { fileScope, scaled } from '../support/harness.mjs';
import { skip } from './app_support.mjs';

const files = fileScope('secrets');
const keyringSkip = skip || (!existsSync('/usr/bin/gnome-keyring-daemon') && 'no gnome-keyring-daemon');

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
