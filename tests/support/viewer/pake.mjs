// The viewer's half of the password key exchange of unattended access:
// SPAKE2 over edwards25519 on the Argon2 output of the typed password, the
// viewer's answer to the host's challenge and the confirmation the host
// must send back. The page's import map names @noble/curves and
// @noble/hashes.
import { ed25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { argon2id, argon2i, argon2d } from '@noble/hashes/argon2.js';
import { b64url, unb64url } from './binding.mjs';

const Point = ed25519.ExtendedPoint;
const ORDER = ed25519.CURVE.n;
const M = Point.fromHex('15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312');
const N = Point.fromHex('f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3');
const utf8 = (s) => new TextEncoder().encode(s);
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const beInt = (bytes) => BigInt('0x' + (hex(bytes) || '0'));
const mod = (a) => ((a % ORDER) + ORDER) % ORDER;
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const argon = { argon2id, argon2i, argon2d };

// The answer to the host's "pake" challenge `ch` for `password` (labels as
// in core/crypto/labels.json; fpOffer and fpAnswer the fingerprint lists of
// the two SDPs), and the pake_confirm the host's auth_ok must carry.
// Throws on a malformed challenge.
export function pakeAnswer({ labels, password, ch, session, fpOffer, fpAnswer }) {
  const raw = argon[ch.alg](utf8(password), unb64url(ch.salt), { t: ch.i, m: ch.m, p: ch.p, dkLen: ch.len, version: ch.ver });
  const idA = utf8(`${labels.pake_viewer}|${fpOffer}`);
  const idB = utf8(`${labels.pake_host}|${fpAnswer}`);
  const w = mod(beInt(hkdf(sha256, raw, new Uint8Array(0), 'SPAKE2 pw', 48)));
  const x = mod(beInt(crypto.getRandomValues(new Uint8Array(64))));
  const X = Point.BASE.multiply(x).add(M.multiply(w));
  const peerMsg = unb64url(ch.msg);
  if (peerMsg.length !== 33 || peerMsg[0] !== 0x42) throw new Error('bad host message');
  const Y = Point.fromHex(peerMsg.slice(1));
  const Z = Y.subtract(N.multiply(w)).multiply(x);
  const key = sha256(concat(sha256(raw), sha256(idA), sha256(idB), X.toRawBytes(), Y.toRawBytes(), Z.toRawBytes()));
  const mac = (role) => b64url(hmac(sha256, key, utf8(`${labels.pake_confirm}|${role}|${session}`)));
  return { answer: { t: 'pake', msg: b64url(concat([0x41], X.toRawBytes())), confirm: mac('viewer') }, hostConfirm: mac('host') };
}
