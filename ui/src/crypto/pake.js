// The viewer's side of the password key exchange for pages that run in a
// plain browser. It computes what the native pake_respond / pake_confirmed
// commands compute, byte for byte, so a host cannot tell the two apart.
// Holds no identity key: the page signs the connection binding itself.
import { ed25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2';
import { hkdf } from '@noble/hashes/hkdf';
import { hmac } from '@noble/hashes/hmac';
import { argon2id, argon2i, argon2d } from '@noble/hashes/argon2';

import labels from '../../../core/crypto/labels.json' with { type: 'json' };
import { base64Decode, base64Encode } from './base64.js';
import { argon2 } from './argon2.js';

export { labels };

const Point = ed25519.ExtendedPoint;
const ORDER = ed25519.CURVE.n;
// The SPAKE2 blinding points of the Ed25519 group, as the C++ side has them.
const M = Point.fromHex('15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312');
const N = Point.fromHex('f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3');
const SIDE_A = 0x41;
const SIDE_B = 0x42;

// Bounds on what a host's challenge may make the page compute.
export const PAKE_LIMITS = Object.freeze({ maxMemory: 262144, maxPasses: 16, maxLanes: 8, minLen: 16, maxLen: 64 });

const ARGON2 = { argon2id, argon2i, argon2d };
const enc = new TextEncoder();

const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const beInt = (bytes) => bytes.reduce((n, b) => (n << 8n) | BigInt(b), 0n);
const mod = (a) => ((a % ORDER) + ORDER) % ORDER;

function randomBytes(length) {
  const out = new Uint8Array(length);
  globalThis.crypto.getRandomValues(out);
  return out;
}

function randomScalar() {
  for (;;) {
    const s = mod(beInt(randomBytes(64)));
    if (s !== 0n) return s;
  }
}

const passwordScalar = (pw) => mod(beInt(hkdf(sha256, pw, new Uint8Array(0), 'SPAKE2 pw', 48)));

export function pakeIdentities(fpOffer, fpAnswer) {
  return [enc.encode(`${labels.pake_viewer}|${fpOffer}`), enc.encode(`${labels.pake_host}|${fpAnswer}`)];
}

export const confirmMac = (key, role, session) =>
  hmac(sha256, key, enc.encode(`${labels.pake_confirm}|${role}|${session}`));

// One side of SPAKE2 over Ed25519. `secret` is for tests that need a fixed
// message; otherwise it is fresh.
export function spakeStart(side, password, secret = randomScalar()) {
  const w = passwordScalar(password);
  const own = Point.BASE.multiply(secret).add((side === 'A' ? M : N).multiply(w));
  return { side, password, w, secret, own, msg: concat([side === 'A' ? SIDE_A : SIDE_B], own.toRawBytes()) };
}

class SpakeError extends Error {}

function decodePoint(bytes) {
  let p;
  try {
    p = Point.fromHex(bytes, false);
  } catch {
    throw new SpakeError('CorruptMessage');
  }
  // Only points of the prime-order subgroup, as libsodium's validity check.
  if (p.is0() || p.isSmallOrder() || !p.isTorsionFree()) throw new SpakeError('CorruptMessage');
  return p;
}

export function spakeFinish(state, peerMsg, idA, idB) {
  if (peerMsg.length !== 33) throw new SpakeError('WrongLength');
  if (peerMsg[0] !== (state.side === 'A' ? SIDE_B : SIDE_A)) throw new SpakeError('BadSide');
  const peer = decodePoint(peerMsg.subarray(1));
  const unblinded = peer.subtract((state.side === 'A' ? N : M).multiply(state.w));
  if (unblinded.is0()) throw new SpakeError('CorruptMessage');
  const z = unblinded.multiply(state.secret);
  if (z.is0()) throw new SpakeError('CorruptMessage');
  const [x, y] = state.side === 'A' ? [state.own, peer] : [peer, state.own];
  return sha256(concat(sha256(state.password), sha256(idA), sha256(idB), x.toRawBytes(), y.toRawBytes(), z.toRawBytes()));
}

// A JSON syntax error names its place as line and column.
function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    const m = /^(.*?)(?: in JSON)? at position (\d+)/s.exec(e.message);
    const base = m ? m[1] : e.message;
    const at = Math.min(m ? Number(m[2]) : text.length, text.length);
    const before = text.slice(0, at).split('\n');
    throw new Error(`${base} at line ${before.length} column ${before[before.length - 1].length + 1}`);
  }
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function uintField(ch, name) {
  const v = isObject(ch) ? ch[name] : undefined;
  if (!Number.isInteger(v) || v < 0 || v > 0xffffffff) throw new Error(`pake: brak ${name}`);
  return v;
}

const stringMember = (ch, name) => (isObject(ch) && typeof ch[name] === 'string' ? ch[name] : '');

// The Argon2 parameters of a host challenge, checked as the native side
// checks them, with the same error texts.
function challengeParams(challenge) {
  const alg = isObject(challenge) ? challenge.alg : undefined;
  if (typeof alg !== 'string' || !Object.hasOwn(ARGON2, alg)) throw new Error('unsupported algorithm');
  const m = uintField(challenge, 'm');
  const t = uintField(challenge, 'i');
  const p = uintField(challenge, 'p');
  const len = uintField(challenge, 'len');
  const L = PAKE_LIMITS;
  if (m > L.maxMemory || t > L.maxPasses || p > L.maxLanes || len < L.minLen || len > L.maxLen) {
    throw new Error('pake: parametry poza limitem');
  }
  const ver = uintField(challenge, 'ver');
  if (ver !== 16 && ver !== 19) throw new Error('invalid version');

  const salt = base64Decode(stringMember(challenge, 'salt'));
  const hostMsg = base64Decode(stringMember(challenge, 'msg'));

  if (m < 8) throw new Error('memory cost is too small');
  if (p === 0) throw new Error('not enough threads');
  if (m < 8 * p) throw new Error('memory cost is too small');
  if (t === 0) throw new Error('time cost is too small');
  if (salt.length < 8) throw new Error('salt is too short');
  return { alg, salt, hostMsg, params: { t, m, p, dkLen: len, version: ver } };
}

function answerFrom(raw, hostMsg, session, fpOffer, fpAnswer) {
  const [idA, idB] = pakeIdentities(fpOffer, fpAnswer);
  const state = spakeStart('A', raw);
  let key;
  try {
    key = spakeFinish(state, hostMsg, idA, idB);
  } catch (e) {
    if (e instanceof SpakeError) throw new Error(`pake: ${e.message}`);
    throw e;
  }
  const answer = { t: 'pake', msg: base64Encode(state.msg), confirm: base64Encode(confirmMac(key, 'viewer', session)) };
  return { key, answer };
}

// The viewer's answer to a host challenge: { key, answer } or a thrown Error
// with the same text as the native side. Argon2 on JavaScript, in one go.
export function viewerRespond(password, challenge, session, fpOffer, fpAnswer) {
  const { alg, salt, hostMsg, params } = challengeParams(challenge);
  const raw = ARGON2[alg](enc.encode(password), salt, params);
  return answerFrom(raw, hostMsg, session, fpOffer, fpAnswer);
}

// The same answer with Argon2 on WebAssembly where it runs (see argon2.js);
// what the pages use.
export async function viewerRespondAsync(password, challenge, session, fpOffer, fpAnswer) {
  const { alg, salt, hostMsg, params } = challengeParams(challenge);
  const raw = await argon2(alg, enc.encode(password), salt, params);
  return answerFrom(raw, hostMsg, session, fpOffer, fpAnswer);
}

// Keys of exchanges that wait for the host's confirmation, by session id.
const pending = new Map();

export function pake_respond(session, password, host, fpOffer, fpAnswer) {
  const challenge = parseJson(String(host));
  const { key, answer } = viewerRespond(String(password), challenge, String(session), String(fpOffer), String(fpAnswer));
  pending.set(String(session), key);
  return JSON.stringify(answer);
}

export async function pake_respond_async(session, password, host, fpOffer, fpAnswer) {
  const challenge = parseJson(String(host));
  const { key, answer } = await viewerRespondAsync(String(password), challenge, String(session), String(fpOffer), String(fpAnswer));
  pending.set(String(session), key);
  return JSON.stringify(answer);
}

function equalBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export function pake_confirmed(session, confirm) {
  const key = pending.get(String(session));
  if (!key) return false;
  pending.delete(String(session));
  try {
    const got = base64Decode(String(confirm));
    return got.length === 32 && equalBytes(got, confirmMac(key, 'host', String(session)));
  } catch {
    return false;
  }
}
