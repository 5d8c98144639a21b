// The page's trust back-end: its key, host pins, alias pins, offer signing,
// answer checks, and the fingerprint set against the C++ form (pake_tool).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';

import { ed25519 } from '@noble/curves/ed25519';

import { createPageTrust, VIEWER_KEY, HOST_KEYS } from '../../ui/src/crypto/trust.js';
import { fpSet } from '../../ui/src/crypto/fingerprints.js';
import { labels } from '../../ui/src/crypto/pake.js';
import { base64Encode, base64Decode } from '../../ui/src/crypto/base64.js';
import { MemoryStorage } from '../support/viewer/storage.mjs';
import { pakeTool } from '../support/pake_tool.mjs';

const { skip, call } = pakeTool();
const enc = new TextEncoder();

const session = 'sesja-7';
const answer = 'v=0\r\na=fingerprint:sha-256 ab:cd:ef\r\na=fingerprint:SHA-1 01:02\r\n';
const answerFp = 'sha-1 01:02,sha-256 AB:CD:EF';

// A host key and its binding over `fp` exactly as given.
function host(fp = answerFp, seed = randomBytes(32)) {
  const pub = base64Encode(ed25519.getPublicKey(seed));
  const sig = { v: 1, fp, sig: base64Encode(ed25519.sign(enc.encode(`${labels.binding}|${session}|host|${fp}`), seed)) };
  return { seed, pub, sig };
}

const fpVectors = [
  '',
  'v=0\r\n',
  answer,
  'a=fingerprint:sha-256 AA:BB\na=fingerprint:sha-256 aa:bb\n',
  '  a=fingerprint:  SHA-512   0a:0B  \r\na=fingerprint:nospace\r\na=fingerprint:sha-1 ff\r\n',
  'a=fingerprint:sha-256 ab\r\na=Fingerprint:sha-1 cd\r\nx a=fingerprint:sha-1 ee\n',
  'a=fingerprint:sha-256 é:ab\n',
];

test('fpSet matches the C++ normal form', { skip }, async () => {
  const seed = randomBytes(32).toString('hex');
  for (const sdp of fpVectors) {
    const { proof } = await call({ cmd: 'sign', seed, session, role: 'host', sdp });
    assert.equal(fpSet(sdp), proof.fp, JSON.stringify(sdp));
  }
  assert.equal(fpSet(answer), answerFp);
});

test('the page key is made once, stored, and kept across loads', async () => {
  const storage = new MemoryStorage();
  const first = await createPageTrust({ storage }).viewerPub();
  assert.equal(first.length, 43);
  assert.equal(base64Decode(storage.getItem(VIEWER_KEY)).length, 32);
  assert.equal(await createPageTrust({ storage }).viewerPub(), first, 'a second page load');
  storage.setItem(VIEWER_KEY, 'not*base64');
  const replaced = await createPageTrust({ storage }).viewerPub();
  assert.notEqual(replaced, first);
  storage.failWrites = true;
  storage.clear();
  const memoryOnly = createPageTrust({ storage });
  assert.equal(await memoryOnly.viewerPub(), await memoryOnly.viewerPub(), 'kept in memory when storage fails');
});

test('signed offers verify on the native side', { skip }, async () => {
  const trust = createPageTrust({ storage: new MemoryStorage() });
  const sdp = 'v=0\r\na=fingerprint:SHA-256 12:ab\r\n';
  const proof = await trust.signOffer(session, sdp);
  assert.deepEqual(Object.keys(proof), ['v', 'fp', 'sig']);
  assert.equal(proof.fp, 'sha-256 12:AB');
  const pub = await trust.viewerPub();
  assert.deepEqual(await call({ cmd: 'verify', presented: pub, session, role: 'viewer', sdp, proof }), { result: pub });
  assert.deepEqual(await call({ cmd: 'verify', presented: pub, session: 'x', role: 'viewer', sdp, proof }), { result: 'BadSignature' });
});

test('answer checks: legacy, first pin, key change, repin', async () => {
  const storage = new MemoryStorage();
  const trust = createPageTrust({ storage });
  const h = host();
  assert.deepEqual(await trust.verify({ target: '123456789', session, answer, sig: h.sig, serverPub: null }), { result: 'legacy' });
  assert.deepEqual(await trust.verify({ target: '123456789', session, answer, sig: h.sig, serverPub: h.pub }), { result: 'ok', first: true });
  assert.equal(JSON.parse(storage.getItem(HOST_KEYS))['123456789'], h.pub);
  assert.deepEqual(await trust.verify({ target: '123456789', session, answer, sig: h.sig, serverPub: h.pub }), { result: 'ok', first: false });
  assert.deepEqual(await trust.verify({ target: '123456789', session, answer, sig: h.sig, serverPub: null }), { result: 'ok', first: false }, 'the pin alone');

  const n = host();
  assert.deepEqual(await trust.verify({ target: '123456789', session, answer, sig: null, serverPub: n.pub }), { result: 'key_changed', key: n.pub },
    'before the signature is looked at');
  await trust.repin('123456789', n.pub);
  assert.deepEqual(await trust.verify({ target: '123456789', session, answer, sig: n.sig, serverPub: n.pub }), { result: 'ok', first: false });
  assert.deepEqual(await trust.verify({ target: '123456789', session, answer, sig: h.sig, serverPub: n.pub }), { result: 'bad_signature' }, 'the old key signed it');
});

test('bad bindings give bad_signature, never an error', async () => {
  const storage = new MemoryStorage();
  const trust = createPageTrust({ storage });
  const h = host();
  await trust.repin('t', h.pub);
  const other = host(' SHA-256 ab:cd:ef ,  sha-1 01:02', h.seed);
  const cases = [
    ['null', null, answer, 'bad_signature'],
    ['array', [h.sig], answer, 'bad_signature'],
    ['fp missing', { ...h.sig, fp: undefined }, answer, 'bad_signature'],
    ['fp of another set', host('sha-1 01:02', h.seed).sig, answer, 'bad_signature'],
    ['no fingerprint in the answer', host('', h.seed).sig, 'v=0\r\n', 'bad_signature'],
    ['signature not base64', { ...h.sig, sig: '***' }, answer, 'bad_signature'],
    ['signature cut short', { ...h.sig, sig: h.sig.sig.slice(0, 40) }, answer, 'bad_signature'],
    ['fp reordered, re-cased and blank after comma, signed as received', other.sig, answer, 'ok'],
    ['fp changed in form after signing', { ...other.sig, fp: answerFp }, answer, 'bad_signature'],
    ['standard alphabet with padding', { ...h.sig, sig: Buffer.from(base64Decode(h.sig.sig)).toString('base64') }, answer, 'ok'],
  ];
  for (const [name, sig, sdp, result] of cases) {
    const r = await trust.verify({ target: 't', session, answer: sdp, sig, serverPub: h.pub });
    assert.equal(r.result, result, name);
  }
  storage.setItem(HOST_KEYS, JSON.stringify({ t: 'not a key' }));
  assert.equal((await trust.verify({ target: 't', session, answer, sig: h.sig, serverPub: null })).result, 'bad_signature');
  storage.setItem(HOST_KEYS, '[broken');
  assert.equal((await trust.verify({ target: 't', session, answer, sig: h.sig, serverPub: null })).result, 'legacy', 'unreadable pins read as none');
});

test('alias pins: first, same, changed until pinned again', async () => {
  const trust = createPageTrust({ storage: new MemoryStorage() });
  assert.equal(await trust.aliasCheck('anna@fl', '111111111'), 'first');
  assert.equal(await trust.aliasCheck('anna@fl', '111111111'), 'same');
  assert.equal(await trust.aliasCheck('anna@fl', '222222222'), 'changed');
  assert.equal(await trust.aliasCheck('anna@fl', '222222222'), 'changed', 'nothing stored by a change');
  await trust.aliasPin('anna@fl', '222222222');
  assert.equal(await trust.aliasCheck('anna@fl', '222222222'), 'same');
  const full = new MemoryStorage();
  full.failWrites = true;
  assert.equal(await createPageTrust({ storage: full }).aliasCheck('anna@fl', '1'), 'first', 'a failed write is ignored');
});

test('key exchange through the module, and a missing module retried', async () => {
  let loads = 0;
  const trust = createPageTrust({
    storage: new MemoryStorage(),
    loadModule: async () => {
      loads++;
      throw new Error('pake_unsupported: no module');
    },
  });
  await assert.rejects(trust.pakeRespond({ session, password: 'x', host: {}, fpOffer: '', fpAnswer: '' }), /^Error: pake_unsupported: /);
  await assert.rejects(trust.pakeConfirmed(session, 'x'), /pake_unsupported: /);
  assert.equal(loads, 2);

  const seen = [];
  const fake = {
    pake_respond_async: async (...args) => { seen.push(args); return '{"t":"pake","msg":"AA","confirm":"BB"}'; },
    pake_confirmed: (s, c) => s === session && c === 'ok',
  };
  const good = createPageTrust({ storage: new MemoryStorage(), loadModule: async () => fake });
  assert.deepEqual(await good.pakeRespond({ session, password: 'pw', host: { t: 'pake', m: 1 }, fpOffer: 'o', fpAnswer: 'a' }),
    { t: 'pake', msg: 'AA', confirm: 'BB' });
  assert.deepEqual(seen, [[session, 'pw', '{"t":"pake","m":1}', 'o', 'a']]);
  assert.equal(await good.pakeConfirmed(session, 'ok'), true);
  assert.equal(await good.pakeConfirmed(session, 'no'), false);
});
