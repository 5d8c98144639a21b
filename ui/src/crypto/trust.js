// The viewer's trust back-end in a plain browser: its own Ed25519 key, the
// pinned host keys and alias pins in local storage, offer signing, answer
// checks, and the key exchange through the page crypto module. Gives the
// same results as the application's native trust commands.
import { ed25519 } from '@noble/curves/ed25519';

import labels from '../../../core/crypto/labels.json' with { type: 'json' };
import { base64Decode, base64Encode } from './base64.js';
import { fpSet, fpSetOfList } from './fingerprints.js';
import { loadCrypto } from './index.js';

export const VIEWER_KEY = 'tqv.viewerKey';
export const HOST_KEYS = 'tqv.hostKeys';
export const HOST_ALIASES = 'tqv.hostAliases';

const enc = new TextEncoder();

// Written URL-safe without padding; read in either alphabet, padded or not.
function decodeAny(text) {
  if (typeof text !== 'string') throw new Error('not a text');
  return base64Decode(text.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''));
}

const bindingText = (session, role, fp) => `${labels.binding}|${session}|${role}|${fp}`;

// storage: a Storage-like object or a function giving one. loadModule: the
// crypto module's loader (a failure gives "pake_unsupported: ..." and is retried).
export function createPageTrust({ storage, loadModule = loadCrypto, randomBytes } = {}) {
  const store = () => (typeof storage === 'function' ? storage() : storage);
  const random = randomBytes ?? ((n) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
  let seed = null;

  function privateKey() {
    if (seed) return seed;
    try {
      const stored = decodeAny(store().getItem(VIEWER_KEY));
      if (stored.length === 32) seed = stored;
    } catch {
      // absent or unreadable: a new key below
    }
    if (!seed) {
      seed = random(32);
      try {
        store().setItem(VIEWER_KEY, base64Encode(seed));
      } catch {
        // the key then lives as long as the page
      }
    }
    return seed;
  }

  function readMap(key) {
    try {
      const v = JSON.parse(store().getItem(key));
      return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch {
      return {};
    }
  }

  function setEntry(key, name, value) {
    try {
      const map = readMap(key);
      map[name] = value;
      store().setItem(key, JSON.stringify(map));
    } catch {
      // dropped: the next connection asks again
    }
  }

  const entry = (key, name) => {
    const map = readMap(key);
    return Object.hasOwn(map, name) && typeof map[name] === 'string' ? map[name] : null;
  };

  function signatureValid(keyText, session, sig) {
    try {
      const pub = decodeAny(keyText);
      const signature = decodeAny(sig.sig);
      if (pub.length !== 32 || signature.length !== 64) return false;
      return ed25519.verify(signature, enc.encode(bindingText(session, 'host', sig.fp)), pub, { zip215: false });
    } catch {
      return false;
    }
  }

  return {
    async viewerPub() {
      return base64Encode(ed25519.getPublicKey(privateKey()));
    },

    async signOffer(session, sdp) {
      const fp = fpSet(sdp);
      const sig = ed25519.sign(enc.encode(bindingText(session, 'viewer', fp)), privateKey());
      return { v: 1, fp, sig: base64Encode(sig) };
    },

    async verify({ target, session, answer, sig, serverPub }) {
      const pinned = entry(HOST_KEYS, target);
      const presented = typeof serverPub === 'string' ? serverPub : null;
      if (pinned !== null && presented !== null && pinned !== presented) return { result: 'key_changed', key: presented };
      const key = pinned ?? presented;
      if (key === null) return { result: 'legacy' };
      if (sig === null || typeof sig !== 'object' || Array.isArray(sig)) return { result: 'bad_signature' };
      const expected = fpSet(answer);
      if (!expected || typeof sig.fp !== 'string' || fpSetOfList(sig.fp) !== expected) return { result: 'bad_signature' };
      if (!signatureValid(key, session, sig)) return { result: 'bad_signature' };
      if (pinned === null) setEntry(HOST_KEYS, target, presented);
      return { result: 'ok', first: pinned === null };
    },

    async repin(target, key) {
      setEntry(HOST_KEYS, target, key);
    },

    async aliasCheck(alias, id) {
      const stored = entry(HOST_ALIASES, alias);
      if (stored === id) return 'same';
      if (stored !== null) return 'changed';
      setEntry(HOST_ALIASES, alias, id);
      return 'first';
    },

    async aliasPin(alias, id) {
      setEntry(HOST_ALIASES, alias, id);
    },

    async pakeRespond({ session, password, host, fpOffer, fpAnswer }) {
      const mod = await loadModule();
      return JSON.parse(await mod.pake_respond_async(session, password, JSON.stringify(host), fpOffer, fpAnswer));
    },

    async pakeConfirmed(session, confirm) {
      const mod = await loadModule();
      return mod.pake_confirmed(session, confirm);
    },
  };
}
