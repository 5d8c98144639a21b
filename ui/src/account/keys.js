// The account's keys and sealed values. The password never leaves the page:
// Argon2id turns it into 32 bytes from which HKDF makes the authentication
// key (all the server sees) and the key-encryption key (which only wraps the
// vault key). Sealed values are version byte, nonce, XChaCha20-Poly1305
// ciphertext and tag, bound by their associated data to what they hold.
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { hkdf } from '@noble/hashes/hkdf';
import { sha256 } from '@noble/hashes/sha2';
import { base64Encode, base64Decode } from '../crypto/base64.js';
import { ApiError } from './errors.js';
import LABELS from './labels.json' with { type: 'json' };
import { argon2id } from './argon2.js';

export { LABELS };

const VERSION = 1;
const NONCE = 24;
const TAG = 16;
const MIN_SEALED = 1 + NONCE + TAG;
const utf8 = (text) => new TextEncoder().encode(text);

// What the client accepts from a server before it derives anything. A
// hostile server could otherwise ask for parameters cheap enough to
// brute-force the password from the key it receives, or big enough to bring
// the page down.
export const KDF_LIMITS = Object.freeze({ m: [65536, 262144], t: [3, 16], p: [1, 8], saltBytes: 16 });
export const KDF_LOG = 'konto: parametry KDF poza limitem';

const inRange = (v, [lo, hi]) => Number.isInteger(v) && v >= lo && v <= hi;

// The decoded salt of acceptable parameters, or null.
export function kdfSalt(kdf) {
  if (!kdf || typeof kdf !== 'object') return null;
  if (!inRange(kdf.m, KDF_LIMITS.m) || !inRange(kdf.t, KDF_LIMITS.t) || !inRange(kdf.p, KDF_LIMITS.p)) return null;
  if (typeof kdf.salt !== 'string') return null;
  let salt;
  try { salt = base64Decode(kdf.salt); } catch { return null; }
  return salt.length >= KDF_LIMITS.saltBytes ? salt : null;
}

export const randomBytes = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));

export function newKdf() {
  return { alg: 'argon2id', m: 65536, t: 3, p: 1, salt: base64Encode(randomBytes(16)) };
}

// { authKey: base64url text, kek: 32 bytes (the caller wipes it) }. `log`
// hears the refusal of parameters out of bounds, which fail with
// "err.unknown" before any work.
export async function deriveKeys(password, kdf, { argon2 = argon2id, log = () => {} } = {}) {
  const salt = kdfSalt(kdf);
  if (!salt) {
    log(KDF_LOG);
    throw new ApiError('err.unknown');
  }
  const secret = utf8(String(password).normalize('NFC'));
  const master = await argon2(secret, salt, { m: kdf.m, t: kdf.t, p: kdf.p });
  secret.fill(0);
  try {
    const auth = hkdf(sha256, master, undefined, utf8(LABELS.authKey), 32);
    const kek = hkdf(sha256, master, undefined, utf8(LABELS.keyEncryptionKey), 32);
    const authKey = base64Encode(auth);
    auth.fill(0);
    return { authKey, kek };
  } finally {
    master.fill(0);
  }
}

export function seal(key, plaintext, label) {
  const nonce = randomBytes(NONCE);
  const sealed = xchacha20poly1305(key, nonce, utf8(label)).encrypt(plaintext);
  const out = new Uint8Array(1 + NONCE + sealed.length);
  out[0] = VERSION;
  out.set(nonce, 1);
  out.set(sealed, 1 + NONCE);
  return base64Encode(out);
}

const badFormat = () => Object.assign(new Error('bad_format'), { code: 'bad_format' });

// The plaintext bytes; "bad_format" for a value that is not one, any other
// failure for a wrong key, a wrong label or an altered byte.
export function openSealed(key, text, label) {
  if (typeof text !== 'string') throw badFormat();
  let bytes;
  try { bytes = base64Decode(text.replace(/=+$/, '')); } catch { throw badFormat(); }
  if (bytes.length < MIN_SEALED || bytes[0] !== VERSION) throw badFormat();
  return xchacha20poly1305(key, bytes.subarray(1, 1 + NONCE), utf8(label)).decrypt(bytes.subarray(1 + NONCE));
}

export const wrapVaultKey = (kek, vaultKey) => seal(kek, vaultKey, LABELS.vaultKey);

export function unwrapVaultKey(kek, wrapped) {
  const key = openSealed(kek, wrapped, LABELS.vaultKey);
  if (key.length !== 32) {
    key.fill(0);
    throw badFormat();
  }
  return key;
}

const entryLabel = (deviceId) => `${LABELS.entry}:${deviceId}`;

export function sealEntry(vaultKey, deviceId, { password, quality } = {}) {
  const secrets = {};
  if (typeof password === 'string' && password !== '') secrets.password = password;
  if (typeof quality === 'string' && quality !== '') secrets.quality = quality;
  const plain = utf8(JSON.stringify(secrets));
  try {
    return seal(vaultKey, plain, entryLabel(deviceId));
  } finally {
    plain.fill(0);
  }
}

export function openEntry(vaultKey, deviceId, blob) {
  const plain = openSealed(vaultKey, blob, entryLabel(deviceId));
  try {
    const value = JSON.parse(new TextDecoder().decode(plain));
    if (!value || typeof value !== 'object' || Array.isArray(value)) throw badFormat();
    return value;
  } finally {
    plain.fill(0);
  }
}
