// Cross-check of the key exchange and the connection binding: the viewer's
// side runs in the page module (ui/src/crypto), the host's side in the C++
// library through pake_tool, and the other way round.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';

import { ed25519 } from '@noble/curves/ed25519';
import { argon2id, argon2i, argon2d } from '@noble/hashes/argon2';

import {
  labels, pake_respond, pake_confirmed, viewerRespond, spakeStart, spakeFinish, pakeIdentities, confirmMac,
  pake_respond_async, viewerRespondAsync,
} from '../../ui/src/crypto/pake.js';
import {
  argon2 as pageArgon2, wasmArgon2, fastArgon2, startFastArgon2, setArgon2Log,
  WASM_FAILED_LOG, SIMD_MISSING_LOG, FAST_FAILED_LOG,
} from '../../ui/src/crypto/argon2.js';
import * as hashWasm from '../../ui/src/crypto/argon2-wasm.js';
import { base64Decode, base64Encode } from '../../ui/src/crypto/base64.js';
import { loadCrypto } from '../../ui/src/crypto/index.js';
import { pakeTool } from '../support/pake_tool.mjs';
import { skipWithout } from '../support/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { skip, call } = pakeTool();

const enc = new TextEncoder();
const b64 = base64Encode;
const unb64 = base64Decode;
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const argon = { argon2id, argon2i, argon2d };
const macText = (key, role, session) => b64(confirmMac(key, role, session));

// ---- the C++ side ----------------------------------------------------------

const fpOffer = 'sha-1 11:22,sha-256 AA:BB';
const fpAnswer = 'sha-256 CC:DD';
const session = 'sesja-42';
const small = { m: 64, t: 1, p: 1 };

test('labels are ASCII without "|"', () => {
  for (const key of ['binding', 'pake_viewer', 'pake_host', 'pake_confirm']) {
    assert.match(labels[key], /^[ -{}~]+$/);
  }
  assert.deepEqual(labels, JSON.parse(readFileSync(join(here, '../../core/crypto/labels.json'), 'utf8')));
});

test('JavaScript viewer against the C++ host', { skip }, async () => {
  const { phc } = await call({ cmd: 'hash', password: 'tajne hasło', salt: 'sol-testowa-1234', ...small });
  const cases = [
    { name: 'matching', password: 'tajne hasło', offer: fpOffer, accepted: true },
    { name: 'wrong password', password: 'tajne haslo', offer: fpOffer, accepted: false },
    { name: 'other fpOffer', password: 'tajne hasło', offer: 'sha-256 AA:BB', accepted: false },
  ];
  for (const c of cases) {
    const { challenge } = await call({ cmd: 'host_start', hash: phc, session, fpOffer, fpAnswer });
    assert.deepEqual(Object.keys(challenge), ['alg', 'i', 'len', 'm', 'msg', 'p', 'salt', 't', 'ver']);
    const viewer = viewerRespond(c.password, challenge, session, c.offer, fpAnswer);
    const { confirm } = await call({ cmd: 'host_finish', ...viewer.answer });
    if (!c.accepted) {
      assert.equal(confirm, null, c.name);
      continue;
    }
    assert.equal(typeof confirm, 'string', c.name);
    assert.equal(confirm, macText(viewer.key, 'host', session), c.name);
  }
});

test('C++ viewer against a JavaScript host', { skip }, async () => {
  const variants = [
    { alg: 'argon2id', ver: 19 },
    { alg: 'argon2i', ver: 16 },
    { alg: 'argon2d', ver: 19 },
  ];
  for (const v of variants) {
    const salt = randomBytes(16);
    const raw = argon[v.alg](enc.encode('pw-123'), salt, { t: 2, m: 32, p: 2, dkLen: 24, version: v.ver });
    const state = spakeStart('B', raw);
    const challenge = { t: 'pake', alg: v.alg, ver: v.ver, m: 32, i: 2, p: 2, len: 24, salt: b64(salt), msg: b64(state.msg) };
    const r = await call({ cmd: 'viewer_respond', password: 'pw-123', challenge, session, fpOffer, fpAnswer });
    assert.ok(r.answer, `${v.alg}: ${r.error}`);
    const [idA, idB] = pakeIdentities(fpOffer, fpAnswer);
    const key = spakeFinish(state, unb64(r.answer.msg), idA, idB);
    assert.equal(hex(key), r.key, v.alg);
    assert.equal(r.answer.confirm, macText(key, 'viewer', session));
    // The host's confirmation made here is accepted by the C++ check.
    const hostConfirm = macText(key, 'host', session);
    assert.deepEqual(await call({ cmd: 'check_confirm', key: r.key, role: 'host', session, confirm: hostConfirm }), { ok: true });
    assert.deepEqual(await call({ cmd: 'check_confirm', key: r.key, role: 'host', session: 'x', confirm: hostConfirm }), { ok: false });
  }
  const bad = await call({ cmd: 'viewer_respond', password: 'x', challenge: { alg: 'argon2id', m: 262145, i: 1, p: 1, len: 32, ver: 19 }, session, fpOffer, fpAnswer });
  assert.equal(bad.error, 'pake: parametry poza limitem');
});

test('binding signatures verify across both sides', { skip }, async () => {
  const sdp = 'v=0\r\na=fingerprint:sha-256 ab:cd:ef\r\na=fingerprint:SHA-1 01:02\r\n';
  const fp = 'sha-1 01:02,sha-256 AB:CD:EF';
  const seed = randomBytes(32);
  const pub = b64(ed25519.getPublicKey(seed));

  const jsProof = { v: 1, fp, sig: b64(ed25519.sign(enc.encode(`${labels.binding}|${session}|viewer|${fp}`), seed)) };
  assert.deepEqual(await call({ cmd: 'verify', presented: pub, session, role: 'viewer', sdp, proof: jsProof }), { result: pub });
  assert.deepEqual(await call({ cmd: 'verify', presented: pub, session, role: 'host', sdp, proof: jsProof }), { result: 'BadSignature' });

  const signed = await call({ cmd: 'sign', seed: hex(seed), session, role: 'host', sdp });
  assert.equal(signed.public, pub);
  assert.equal(signed.proof.fp, fp);
  assert.ok(ed25519.verify(unb64(signed.proof.sig), enc.encode(`${labels.binding}|${session}|host|${fp}`), ed25519.getPublicKey(seed)));
});

// Every variant and version the key exchange accepts, on the page's
// WebAssembly Argon2 against the C++ host: the host's hash is made here
// (PHC text of @noble's JavaScript result), so the host derives with exactly
// these parameters.
const variantRows = [
  { alg: 'argon2id', ver: 19 }, { alg: 'argon2id', ver: 16 },
  { alg: 'argon2i', ver: 19 }, { alg: 'argon2i', ver: 16 },
  { alg: 'argon2d', ver: 19 }, { alg: 'argon2d', ver: 16 },
];
const phcOf = (alg, ver, { m, t, p }, salt, raw) =>
  `$${alg}$v=${ver}$m=${m},t=${t},p=${p}$${Buffer.from(salt).toString('base64').replace(/=+$/, '')}$${Buffer.from(raw).toString('base64').replace(/=+$/, '')}`;

test('the WebAssembly Argon2 gives the JavaScript bytes, and its viewer passes the C++ host', { skip }, async () => {
  assert.ok(await wasmArgon2(), 'the WebAssembly module starts in Node');
  const params = { m: 64, t: 2, p: 2 };
  for (const { alg, ver } of variantRows) {
    const label = `${alg} v${ver}`;
    const salt = randomBytes(16);
    const pw = enc.encode('hasło wasm');
    const js = argon[alg](pw, salt, { t: params.t, m: params.m, p: params.p, dkLen: 32, version: ver });
    const page = await pageArgon2(alg, pw, salt, { t: params.t, m: params.m, p: params.p, dkLen: 32, version: ver });
    assert.equal(hex(page), hex(js), label);

    const phc = phcOf(alg, ver, params, salt, js);
    for (const [password, accepted] of [['hasło wasm', true], ['haslo wasm', false]]) {
      const { challenge } = await call({ cmd: 'host_start', hash: phc, session, fpOffer, fpAnswer });
      assert.equal(challenge.alg, alg, label);
      assert.equal(challenge.ver, ver, label);
      const viewer = await viewerRespondAsync(password, challenge, session, fpOffer, fpAnswer);
      const { confirm } = await call({ cmd: 'host_finish', ...viewer.answer });
      if (!accepted) { assert.equal(confirm, null, `${label}: wrong password`); continue; }
      assert.equal(confirm, macText(viewer.key, 'host', session), label);
    }
  }
  // Lengths at the edges and an empty password (which hash-wasm refuses: the
  // JavaScript code answers instead).
  for (const [password, dkLen] of [['pw', 16], ['pw', 64], ['', 32]]) {
    const salt = randomBytes(16);
    const js = argon2id(enc.encode(password), salt, { t: 1, m: 32, p: 1, dkLen });
    assert.equal(hex(await pageArgon2('argon2id', enc.encode(password), salt, { t: 1, m: 32, p: 1, dkLen })), hex(js), `len ${dkLen} "${password}"`);
  }
});

test('pake_respond_async: the same answers and error texts as pake_respond', { skip }, async () => {
  const { phc } = await call({ cmd: 'hash', password: 'hasło-8', salt: 'sol-testowa-4321', ...small });
  const { challenge } = await call({ cmd: 'host_start', hash: phc, session, fpOffer, fpAnswer });
  const answer = JSON.parse(await pake_respond_async(session, 'hasło-8', JSON.stringify(challenge), fpOffer, fpAnswer));
  assert.deepEqual(Object.keys(answer), ['t', 'msg', 'confirm']);
  const { confirm } = await call({ cmd: 'host_finish', ...answer });
  assert.equal(pake_confirmed(session, confirm), true);

  const bad = [
    { ...challenge, m: 262145 }, { ...challenge, ver: 18 }, { ...challenge, alg: 'scrypt' }, { ...challenge, i: 0 },
    { ...challenge, salt: b64(randomBytes(7)) }, { ...challenge, msg: b64(unb64(challenge.msg).subarray(0, 32)) },
  ];
  for (const c of bad) {
    let want;
    try { pake_respond('sync', 'x', JSON.stringify(c), fpOffer, fpAnswer); } catch (e) { want = e.message; }
    assert.equal(typeof want, 'string');
    await assert.rejects(pake_respond_async('async', 'x', JSON.stringify(c), fpOffer, fpAnswer), (e) => e.message === want, want);
  }
  await assert.rejects(pake_respond_async('j', 'pw', '{"alg"', fpOffer, fpAnswer), / at line 1 column \d+$/);
});

test('a WebAssembly module that cannot start: JavaScript answers, one log line', async () => {
  const lines = [];
  setArgon2Log((l) => lines.push(l));
  try {
    assert.equal(await wasmArgon2({ reset: true, start: () => Promise.reject(new Error("WebAssembly.compile(): Refused to compile: 'wasm-unsafe-eval'")) }), null);
    const salt = randomBytes(16);
    for (let i = 0; i < 2; i++) {
      const got = await pageArgon2('argon2id', enc.encode('pw'), salt, { t: 1, m: 32, p: 1, dkLen: 32 });
      assert.equal(hex(got), hex(argon2id(enc.encode('pw'), salt, { t: 1, m: 32, p: 1, dkLen: 32 })));
    }
    assert.equal(lines.length, 1);
    assert.ok(lines[0].startsWith(WASM_FAILED_LOG), lines[0]);
  } finally {
    setArgon2Log(undefined);
    await wasmArgon2({ reset: true });
  }
});

// Argon2id of version 0x13 on the argon2id package, its SIMD build and its
// plain one, against libargon2 in the C++ library (32 bytes) and @noble
// (other lengths). The rows take the lane counts the key exchange admits,
// memory sizes that are not a multiple of 4 lanes (Argon2 uses fewer blocks
// than asked), a one-byte password and the shortest salt, and a size past
// the module's first memory.
const fastRows = [
  { password: 'hasło wasm', salt: 'sol-testowa-1234', m: 64, t: 2, p: 1 },
  { password: '1', salt: 'osiembaj', m: 8, t: 1, p: 1 },
  { password: 'correct horse 42', salt: 'bench-salt-1234', m: 37, t: 3, p: 2 },
  { password: 'correct horse 42', salt: 'bench-salt-1234', m: 515, t: 1, p: 8 },
  { password: 'correct horse 42', salt: 'bench-salt-1234', m: 97, t: 2, p: 3 },
  { password: 'correct horse 42', salt: 'bench-salt-1234', m: 66623, t: 1, p: 4 },
];
const rawOfPhc = (phc) => Buffer.from(phc.slice(phc.lastIndexOf('$') + 1), 'base64');

test('Argon2id on the SIMD and the plain build gives the C++ bytes', { skip }, async () => {
  const want = [];
  for (const { password, salt, m, t, p } of fastRows) {
    const { phc } = await call({ cmd: 'hash', password, salt, m, t, p });
    assert.ok(phc);
    want.push(hex(rawOfPhc(phc)));
  }
  for (const simd of [true, false]) {
    const a2 = await startFastArgon2({ simd });
    assert.equal(a2.simd, simd);
    fastRows.forEach(({ password, salt, m, t, p }, i) => {
      const label = `${simd ? 'SIMD' : 'plain'} ${JSON.stringify(fastRows[i])}`;
      assert.equal(hex(a2.hash(enc.encode(password), enc.encode(salt), { m, t, p, dkLen: 32 })), want[i], label);
    });
    // Other lengths, and the same instance again after a large derivation.
    for (const dkLen of [4, 16, 63, 64]) {
      const pw = enc.encode('hasło wasm');
      const salt = randomBytes(8);
      assert.equal(hex(a2.hash(pw, salt, { m: 16, t: 2, p: 2, dkLen })), hex(argon2id(pw, salt, { m: 16, t: 2, p: 2, dkLen })), `${simd} len ${dkLen}`);
    }
  }
});

// Past 64 bytes the output is a chain of hashes: the argon2 program (package
// argon2, which set-up installs) is the reference there.
const argon2Program = '/usr/bin/argon2';
test('past 64 bytes the SIMD and the plain build give the argon2 program\'s bytes', { skip: skipWithout(argon2Program) }, async () => {
  for (const simd of [true, false]) {
    const a2 = await startFastArgon2({ simd });
    for (const dkLen of [65, 66, 96, 97, 1024]) {
      const want = execFileSync(argon2Program, ['sol-testowa-1234', '-id', '-v', '13', '-t', '2', '-k', '16', '-p', '2', '-l', String(dkLen), '-r'],
        { input: 'hasło wasm' }).toString().trim();
      assert.equal(hex(a2.hash(enc.encode('hasło wasm'), enc.encode('sol-testowa-1234'), { m: 16, t: 2, p: 2, dkLen })), want, `${simd} len ${dkLen}`);
    }
  }
});

test('the SIMD build is what this engine takes', async () => {
  assert.equal((await fastArgon2()).simd, true, 'Node has WebAssembly SIMD');
});

// Counts the derivations each WebAssembly library does, from a fresh start.
async function countingPaths() {
  const count = { fast: 0, hashWasm: 0 };
  const fast = await startFastArgon2();
  const { hash } = fast;
  fast.hash = (...a) => { count.fast++; return hash(...a); };
  await fastArgon2({ reset: true, start: async () => fast });
  const lib = Object.fromEntries(['argon2id', 'argon2i', 'argon2d'].map((k) => [k, (o) => { count.hashWasm++; return hashWasm[k](o); }]));
  await wasmArgon2({ reset: true, start: async () => lib });
  return count;
}

test('which library derives what: argon2id 0x13 on the package, the rest on hash-wasm or JavaScript, the same bytes', async () => {
  const rows = [
    { alg: 'argon2id', ver: 19, password: 'hasło wasm', salt: 16, path: 'fast' },
    { alg: 'argon2id', ver: 19, password: '12345678', salt: 8, path: 'fast' },
    { alg: 'argon2id', ver: 19, password: 'x', salt: 16, path: 'fast' },
    { alg: 'argon2id', ver: 19, password: '', salt: 16, path: 'js' },
    { alg: 'argon2id', ver: 16, password: 'hasło wasm', salt: 16, path: 'js' },
    { alg: 'argon2i', ver: 19, password: 'hasło wasm', salt: 16, path: 'hashWasm' },
    { alg: 'argon2d', ver: 19, password: 'hasło wasm', salt: 16, path: 'hashWasm' },
    { alg: 'argon2i', ver: 16, password: 'hasło wasm', salt: 16, path: 'js' },
  ];
  try {
    for (const r of rows) {
      const count = await countingPaths();
      const label = `${r.alg} v${r.ver} "${r.password}" salt ${r.salt}`;
      const pw = enc.encode(r.password);
      const salt = randomBytes(r.salt);
      const params = { t: 2, m: 32, p: 2, dkLen: 32, version: r.ver };
      assert.equal(hex(await pageArgon2(r.alg, pw, salt, params)), hex(argon[r.alg](pw, salt, params)), label);
      assert.deepEqual(count, { fast: r.path === 'fast' ? 1 : 0, hashWasm: r.path === 'hashWasm' ? 1 : 0 }, label);
    }
  } finally {
    await fastArgon2({ reset: true });
    await wasmArgon2({ reset: true });
  }
});

// Each way down from the SIMD build: the C++ bytes all the same, and one log
// line for the page however many derivations follow.
test('fall-backs below the SIMD build: the same bytes, one log line', { skip }, async () => {
  const refused = () => Promise.reject(new Error("WebAssembly.compile(): Refused to compile: 'wasm-unsafe-eval'"));
  const rows = [
    { name: 'no SIMD in the engine', fast: () => startFastArgon2({ simd: false }), line: SIMD_MISSING_LOG },
    { name: 'the package refused, hash-wasm runs', fast: refused, line: FAST_FAILED_LOG },
    { name: 'no WebAssembly at all', fast: refused, hashWasm: refused, line: WASM_FAILED_LOG },
    {
      name: 'the package fails mid-way (memory)',
      fast: async () => ({ simd: true, hash: () => { throw new RangeError('WebAssembly.Memory.grow(): Maximum memory size exceeded'); } }),
      line: FAST_FAILED_LOG,
    },
  ];
  const { phc } = await call({ cmd: 'hash', password: 'hasło wasm', salt: 'sol-testowa-1234', ...small });
  const want = hex(rawOfPhc(phc));
  const lines = [];
  setArgon2Log((l) => lines.push(l));
  try {
    for (const r of rows) {
      lines.length = 0;
      await wasmArgon2({ reset: true, ...(r.hashWasm ? { start: r.hashWasm } : {}) });
      await fastArgon2({ reset: true, start: r.fast });
      for (let i = 0; i < 3; i++) {
        const got = await pageArgon2('argon2id', enc.encode('hasło wasm'), enc.encode('sol-testowa-1234'), { ...small, dkLen: 32 });
        assert.equal(hex(got), want, `${r.name}, derivation ${i}`);
      }
      assert.equal(lines.length, 1, `${r.name}: ${JSON.stringify(lines)}`);
      assert.ok(lines[0].startsWith(r.line), `${r.name}: ${lines[0]}`);
    }
  } finally {
    setArgon2Log(undefined);
    await wasmArgon2({ reset: true });
    await fastArgon2({ reset: true });
  }
});

// ---- the page module's own operations --------------------------------------

// A challenge from a JavaScript host; `state` finishes the host's side.
function jsHostChallenge(password, { alg = 'argon2id', ver = 19, m = 32, i = 1, p = 1, len = 32 } = {}) {
  const salt = randomBytes(16);
  const raw = argon[alg](enc.encode(password), salt, { t: i, m, p, dkLen: len, version: ver });
  const state = spakeStart('B', raw);
  return { state, challenge: { t: 'pake', alg, ver, m, i, p, len, salt: b64(salt), msg: b64(state.msg) } };
}

function jsHostFinish(state, answer) {
  const [idA, idB] = pakeIdentities(fpOffer, fpAnswer);
  return spakeFinish(state, unb64(answer.msg), idA, idB);
}

test('pake_respond and pake_confirmed against the native host', { skip }, async () => {
  const { phc } = await call({ cmd: 'hash', password: 'hasło-7', salt: 'sol-testowa-5678', ...small });
  const { challenge } = await call({ cmd: 'host_start', hash: phc, session, fpOffer, fpAnswer });
  const text = pake_respond(session, 'hasło-7', JSON.stringify(challenge), fpOffer, fpAnswer);
  const answer = JSON.parse(text);
  assert.deepEqual(Object.keys(answer), ['t', 'msg', 'confirm']);
  assert.doesNotMatch(text, /=/);
  const { confirm } = await call({ cmd: 'host_finish', ...answer });
  assert.equal(typeof confirm, 'string');
  assert.equal(pake_confirmed(session, confirm), true);
  assert.equal(pake_confirmed(session, confirm), false, 'a second call finds no entry');
});

test('bad challenges give the same error text on both sides', { skip }, async () => {
  const { phc } = await call({ cmd: 'hash', password: 'x', salt: 'sol-testowa-9999', ...small });
  const { challenge: good } = await call({ cmd: 'host_start', hash: phc, session, fpOffer, fpAnswer });
  const msg = unb64(good.msg);
  const asSideA = Uint8Array.from(msg); asSideA[0] = 0x41;
  // y = 2 is not on the curve.
  const offCurve = new Uint8Array(33); offCurve[0] = 0x42; offCurve[1] = 2;
  // The identity point: small order.
  const identity = new Uint8Array(33); identity[0] = 0x42; identity[1] = 1;
  const without = (k) => { const c = { ...good }; delete c[k]; return c; };
  const cases = [
    [{ ...good, m: 262145 }, 'pake: parametry poza limitem'],
    [{ ...good, len: 15 }, 'pake: parametry poza limitem'],
    [{ ...good, len: 65 }, 'pake: parametry poza limitem'],
    [{ ...good, i: 17 }, 'pake: parametry poza limitem'],
    [{ ...good, p: 9 }, 'pake: parametry poza limitem'],
    [without('m'), 'pake: brak m'],
    [{ ...good, i: -1 }, 'pake: brak i'],
    [{ ...good, p: '1' }, 'pake: brak p'],
    [{ ...good, len: 4294967296 }, 'pake: brak len'],
    [without('ver'), 'pake: brak ver'],
    [{ ...good, ver: 18 }, 'invalid version'],
    [{ ...good, alg: 'scrypt' }, 'unsupported algorithm'],
    [without('alg'), 'unsupported algorithm'],
    [{ ...good, m: 7 }, 'memory cost is too small'],
    [{ ...good, m: 16, p: 4 }, 'memory cost is too small'],
    [{ ...good, p: 0 }, 'not enough threads'],
    [{ ...good, i: 0 }, 'time cost is too small'],
    [without('salt'), 'salt is too short'],
    [{ ...good, salt: b64(randomBytes(7)) }, 'salt is too short'],
    [{ ...good, salt: 'AAAAAAAAAAA=' }, 'Invalid padding'],
    [{ ...good, msg: `${good.msg}=` }, null],
    [{ ...good, msg: good.msg.replace(/^./, '+') }, 'Invalid symbol 43, offset 0.'],
    [{ ...good, msg: b64(msg.subarray(0, 32)) }, 'pake: WrongLength'],
    [{ ...good, msg: b64(asSideA) }, 'pake: BadSide'],
    [{ ...good, msg: b64(offCurve) }, 'pake: CorruptMessage'],
    [{ ...good, msg: b64(identity) }, 'pake: CorruptMessage'],
  ];
  for (const [challenge, expected] of cases) {
    const label = JSON.stringify(challenge);
    const native = await call({ cmd: 'viewer_respond', password: 'x', challenge, session, fpOffer, fpAnswer });
    assert.equal(typeof native.error, 'string', `native accepted ${label}`);
    if (expected) assert.equal(native.error, expected, label);
    assert.throws(() => pake_respond('bad-' + label, 'x', JSON.stringify(challenge), fpOffer, fpAnswer),
      (e) => e instanceof Error && e.message === native.error, label);
    assert.equal(pake_confirmed('bad-' + label, 'AAAA'), false, 'nothing stored after a failure');
  }
});

test('challenge limits at their edges, JSON errors, padding', () => {
  for (const len of [16, 64]) {
    const { state, challenge } = jsHostChallenge('pw', { len });
    const answer = JSON.parse(pake_respond(`len-${len}`, 'pw', JSON.stringify(challenge), fpOffer, fpAnswer));
    const key = jsHostFinish(state, answer);
    assert.equal(answer.confirm, macText(key, 'viewer', `len-${len}`));
    assert.equal(pake_confirmed(`len-${len}`, macText(key, 'host', `len-${len}`)), true);
  }
  assert.throws(() => pake_respond('j', 'pw', '{"alg":"argon2id",\n "m": }', fpOffer, fpAnswer),
    (e) => / at line 2 column \d+$/.test(e.message));
  assert.throws(() => pake_respond('j', 'pw', '{"alg"', fpOffer, fpAnswer), / at line 1 column \d+$/);
  const { challenge } = jsHostChallenge('pw');
  const padded = { ...challenge, msg: b64(randomBytes(32)) + '=' };
  assert.throws(() => pake_respond('j', 'pw', JSON.stringify(padded), fpOffer, fpAnswer), /padding|Invalid symbol/);
  assert.throws(() => unb64('QQ=='), /Invalid padding/);
  assert.deepEqual([...unb64('QQ')], [0x41]);
});

test('session table: kept apart, replaced, removed once', () => {
  assert.equal(pake_confirmed('never', 'AAAA'), false);
  const a = jsHostChallenge('pw-a');
  const b = jsHostChallenge('pw-b');
  const keyA = jsHostFinish(a.state, JSON.parse(pake_respond('s-a', 'pw-a', JSON.stringify(a.challenge), fpOffer, fpAnswer)));
  const keyB = jsHostFinish(b.state, JSON.parse(pake_respond('s-b', 'pw-b', JSON.stringify(b.challenge), fpOffer, fpAnswer)));
  assert.equal(pake_confirmed('s-a', macText(keyB, 'host', 's-a')), false, "another session's key");
  assert.equal(pake_confirmed('s-a', macText(keyA, 'host', 's-a')), false, 'the entry went with the first call');
  assert.equal(pake_confirmed('s-b', macText(keyB, 'viewer', 's-b')), false, 'the viewer role is not the host');

  const first = jsHostChallenge('pw');
  const second = jsHostChallenge('pw');
  const k1 = jsHostFinish(first.state, JSON.parse(pake_respond('s-r', 'pw', JSON.stringify(first.challenge), fpOffer, fpAnswer)));
  const k2 = jsHostFinish(second.state, JSON.parse(pake_respond('s-r', 'pw', JSON.stringify(second.challenge), fpOffer, fpAnswer)));
  assert.notEqual(hex(k1), hex(k2));
  pake_respond('s-r2', 'pw', JSON.stringify(first.challenge), fpOffer, fpAnswer);
  assert.equal(pake_confirmed('s-r', macText(k2, 'host', 's-r')), true, 'the later exchange replaced the first');
  assert.equal(pake_confirmed('s-r2', 'not base64!'), false);
});

test('a failed load is reported and retried', async () => {
  let calls = 0;
  const failing = () => { calls++; return Promise.reject(new Error('no module')); };
  await assert.rejects(loadCrypto(failing), { message: 'pake_unsupported: no module' });
  const mod = await loadCrypto(async () => { calls++; return { ok: true }; });
  assert.deepEqual(mod, { ok: true });
  assert.equal(await loadCrypto(failing), mod, 'the first good load is kept');
  assert.equal(calls, 2);
});
