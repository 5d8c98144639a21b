// Cross-check of the key exchange and the connection binding: the viewer's
// side runs here in JavaScript (as the web pages will), the host's side in
// the C++ library through pake_tool, and the other way round.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';

import { ed25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2';
import { hkdf } from '@noble/hashes/hkdf';
import { hmac } from '@noble/hashes/hmac';
import { argon2id, argon2i, argon2d } from '@noble/hashes/argon2';

const here = dirname(fileURLToPath(import.meta.url));
const labels = JSON.parse(readFileSync(join(here, '../../core/crypto/labels.json'), 'utf8'));
const tool = process.env.BUILD_DIR ? join(process.env.BUILD_DIR, 'tests/crypto/pake_tool') : null;
const skip = !tool ? 'BUILD_DIR is not set: C++ side unavailable'
  : !existsSync(tool) ? `${tool} is not built` : false;

// ---- the viewer's (and a host's) side in JavaScript ------------------------

const Point = ed25519.ExtendedPoint;
const ORDER = ed25519.CURVE.n;
const M = Point.fromHex('15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312');
const N = Point.fromHex('f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3');
const enc = new TextEncoder();

const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const beInt = (bytes) => BigInt('0x' + (hex(bytes) || '0'));
const mod = (a) => ((a % ORDER) + ORDER) % ORDER;
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};

const passwordScalar = (pw) => mod(beInt(hkdf(sha256, pw, new Uint8Array(0), 'SPAKE2 pw', 48)));
const randomScalar = () => mod(beInt(randomBytes(64)));
const identities = (fpOffer, fpAnswer) =>
  [enc.encode(`${labels.pake_viewer}|${fpOffer}`), enc.encode(`${labels.pake_host}|${fpAnswer}`)];
const confirmMac = (key, role, session) => b64(hmac(sha256, key, enc.encode(`${labels.pake_confirm}|${role}|${session}`)));

function spakeStart(side, pw) {
  const w = passwordScalar(pw);
  const secret = randomScalar();
  const own = Point.BASE.multiply(secret).add((side === 'A' ? M : N).multiply(w));
  return { side, pw, w, secret, own, msg: concat([side === 'A' ? 0x41 : 0x42], own.toRawBytes()) };
}

function spakeFinish(state, peerMsg, idA, idB) {
  if (peerMsg.length !== 33) throw new Error('WrongLength');
  if (peerMsg[0] !== (state.side === 'A' ? 0x42 : 0x41)) throw new Error('BadSide');
  const peer = Point.fromHex(peerMsg.slice(1));
  const z = peer.subtract((state.side === 'A' ? N : M).multiply(state.w)).multiply(state.secret);
  const [x, y] = state.side === 'A' ? [state.own, peer] : [peer, state.own];
  return sha256(concat(sha256(state.pw), sha256(idA), sha256(idB), x.toRawBytes(), y.toRawBytes(), z.toRawBytes()));
}

const argon = { argon2id, argon2i, argon2d };

function jsViewerRespond(password, ch, session, fpOffer, fpAnswer) {
  const raw = argon[ch.alg](enc.encode(password), unb64(ch.salt),
    { t: ch.i, m: ch.m, p: ch.p, dkLen: ch.len, version: ch.ver });
  const [idA, idB] = identities(fpOffer, fpAnswer);
  const state = spakeStart('A', raw);
  const key = spakeFinish(state, unb64(ch.msg), idA, idB);
  return { key, answer: { t: 'pake', msg: b64(state.msg), confirm: confirmMac(key, 'viewer', session) } };
}

// ---- the C++ side ----------------------------------------------------------

let child;
let lines;
async function call(cmd) {
  child.stdin.write(JSON.stringify(cmd) + '\n');
  const { value, done } = await lines.next();
  assert.ok(!done, 'pake_tool ended early');
  return JSON.parse(value);
}

before(() => {
  if (skip) return;
  child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
});
after(() => { if (child) child.stdin.end(); });

const fpOffer = 'sha-1 11:22,sha-256 AA:BB';
const fpAnswer = 'sha-256 CC:DD';
const session = 'sesja-42';
const small = { m: 64, t: 1, p: 1 };

test('labels are ASCII without "|"', () => {
  for (const key of ['binding', 'pake_viewer', 'pake_host', 'pake_confirm']) {
    assert.match(labels[key], /^[ -{}~]+$/);
  }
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
    const viewer = jsViewerRespond(c.password, challenge, session, c.offer, fpAnswer);
    const { confirm } = await call({ cmd: 'host_finish', ...viewer.answer });
    if (!c.accepted) {
      assert.equal(confirm, null, c.name);
      continue;
    }
    assert.equal(typeof confirm, 'string', c.name);
    assert.equal(confirm, confirmMac(viewer.key, 'host', session), c.name);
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
    const [idA, idB] = identities(fpOffer, fpAnswer);
    const key = spakeFinish(state, unb64(r.answer.msg), idA, idB);
    assert.equal(hex(key), r.key, v.alg);
    assert.equal(r.answer.confirm, confirmMac(key, 'viewer', session));
    // The host's confirmation made here is accepted by the C++ check.
    const hostConfirm = confirmMac(key, 'host', session);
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
