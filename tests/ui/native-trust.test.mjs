// The application's trust back-end: each operation is one native command
// with the argument names of the command table, and answers pass through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createNativeTrust } from '../../ui/src/viewer/trust-backend.js';
import { createPageTrust } from '../../ui/src/crypto/trust.js';
import { MemoryStorage } from '../support/viewer/storage.mjs';

function fakeInvoke(answers = {}) {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push([command, args]);
    const a = answers[command];
    if (a instanceof Error) throw a.message; // the bridge rejects with the error text
    return typeof a === 'function' ? a(args) : a;
  };
  return { calls, invoke };
}

test('every operation calls its command with the table\'s argument names', async () => {
  const f = fakeInvoke({
    viewer_pub: 'PUB', sign_offer: { v: 1, fp: 'sha-256 AA', sig: 'S' }, host_verify: { result: 'ok', first: true },
    host_repin: null, alias_check: 'same', alias_pin: null, pake_respond: { t: 'pake', msg: 'M', confirm: 'C' }, pake_confirmed: true,
  });
  const t = createNativeTrust(f.invoke);
  const challenge = { t: 'pake', alg: 'argon2id', m: 8, i: 1, p: 1, len: 32, ver: 19, salt: 's', msg: 'm' };
  assert.equal(await t.viewerPub(), 'PUB');
  assert.deepEqual(await t.signOffer('S1', 'v=0'), { v: 1, fp: 'sha-256 AA', sig: 'S' });
  assert.deepEqual(await t.verify({ target: '123456789', session: 'S1', answer: 'v=0', sig: undefined, serverPub: undefined }), { result: 'ok', first: true });
  assert.equal(await t.repin('123456789', 'KEY'), undefined);
  assert.equal(await t.aliasCheck('anna@fl', '123456789'), 'same');
  assert.equal(await t.aliasPin('anna@fl', '123456789'), undefined);
  assert.deepEqual(await t.pakeRespond({ session: 'S1', password: 'pw', host: challenge, fpOffer: 'a', fpAnswer: 'b' }), { t: 'pake', msg: 'M', confirm: 'C' });
  assert.equal(await t.pakeConfirmed('S1', 'C'), true);
  assert.deepEqual(f.calls, [
    ['viewer_pub', {}],
    ['sign_offer', { session: 'S1', sdp: 'v=0' }],
    ['host_verify', { target: '123456789', session: 'S1', answer: 'v=0', sig: null, serverPub: null }],
    ['host_repin', { target: '123456789', key: 'KEY' }],
    ['alias_check', { alias: 'anna@fl', id: '123456789' }],
    ['alias_pin', { alias: 'anna@fl', id: '123456789' }],
    ['pake_respond', { session: 'S1', password: 'pw', host: challenge, fpOffer: 'a', fpAnswer: 'b' }],
    ['pake_confirmed', { session: 'S1', confirm: 'C' }],
  ]);
  // Both back-ends offer the same operations.
  const page = createPageTrust({ storage: new MemoryStorage() });
  assert.deepEqual(Object.keys(t).sort(), Object.keys(page).sort());
});

test('a failed command is raised with its text; only true confirms', async () => {
  const f = fakeInvoke({ pake_respond: new Error('pake: parametry poza limitem'), pake_confirmed: 'true', host_repin: new Error('EACCES') });
  const t = createNativeTrust(f.invoke);
  await assert.rejects(t.pakeRespond({ session: 'S', password: 'p', host: {}, fpOffer: '', fpAnswer: '' }), (e) => e === 'pake: parametry poza limitem');
  await assert.rejects(t.repin('123456789', 'K'), (e) => e === 'EACCES');
  assert.equal(await t.pakeConfirmed('S', 'C'), false, 'a text "true" is not a confirmation');
});
