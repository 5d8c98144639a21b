// The viewer's alias pins through both back-ends: the application's native
// commands (the command harness over a real trust store) and the page's own
// store in local storage must give the same answer to every step, and keep
// the same pins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope } from '../support/harness.mjs';
import { MemoryStorage } from '../support/viewer/storage.mjs';
import { createPageTrust, HOST_ALIASES } from '../../ui/src/crypto/trust.js';
import { Commands, skip } from './command_client.mjs';

const files = fileScope('alias-pins');

// [operation, alias, device id, the answer both must give]
const steps = [
  ['check', 'shop@fl', '111111111', 'first'],
  ['check', 'shop@fl', '111111111', 'same'],
  // The host renames itself: a new alias for the same device.
  ['check', 'shop2@fl', '111111111', 'first'],
  ['check', 'shop2@fl', '111111111', 'same'],
  // Someone else takes the old alias over: the pin must still catch it.
  ['check', 'shop@fl', '999999999', 'changed'],
  ['check', 'shop@fl', '999999999', 'changed'],
  ['check', 'shop@fl', '111111111', 'same'],
  // The user accepts the new device for the old alias.
  ['pin', 'shop@fl', '999999999', null],
  ['check', 'shop@fl', '999999999', 'same'],
  ['check', 'shop@fl', '111111111', 'changed'],
  ['check', 'shop2@fl', '111111111', 'same'],
  ['check', 'shop2@fl', '999999999', 'changed'],
  // One device under two aliases, both pinned.
  ['check', 'dom@fl', '222222222', 'first'],
  ['check', 'biuro@fl', '222222222', 'first'],
  ['check', 'dom@fl', '222222222', 'same'],
  ['check', 'biuro@fl', '222222222', 'same'],
  ['pin', 'dom@fl', '333333333', null],
  ['check', 'biuro@fl', '222222222', 'same'],
  ['check', 'dom@fl', '222222222', 'changed'],
];

test('native alias commands and the page store answer every step alike', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const storage = new MemoryStorage();
  const page = createPageTrust({ storage });
  const window = 'viewer-shop-1';
  for (const [i, [op, alias, id, expected]] of steps.entries()) {
    const row = `row ${i}: ${op} ${alias} ${id}`;
    const native = await c.call(op === 'check' ? 'alias_check' : 'alias_pin', { alias, id }, window);
    assert.equal(native.err, undefined, `${row}: native error`);
    const mine = op === 'check' ? await page.aliasCheck(alias, id) : ((await page.aliasPin(alias, id)) ?? null);
    assert.equal(native.ok, expected, `${row}: native`);
    assert.equal(mine, expected, `${row}: page`);
  }
  // Both keep alias → device id, one entry per alias.
  assert.deepEqual(c.file('host_aliases.json'), JSON.parse(storage.getItem(HOST_ALIASES)));
  assert.deepEqual(c.file('host_aliases.json'),
    { 'shop@fl': '999999999', 'shop2@fl': '111111111', 'dom@fl': '333333333', 'biuro@fl': '222222222' });
});
