// The connection binding as a viewer signs and checks it: the SDP's
// fingerprint list signed with the viewer's Ed25519 key for the offer, the
// host's signature checked on the answer. The page's import map names
// @noble/curves.
import { ed25519 } from '@noble/curves/ed25519.js';

export const b64url = (bytes) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
export function unb64url(text) {
  if (/[=+/]/.test(text)) throw new Error('not unpadded url-safe base64');
  const s = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}
const utf8 = (s) => new TextEncoder().encode(s);

// The fingerprint list of an SDP: normal forms sorted by bytes, unique, joined by ",".
export function fingerprints(sdp) {
  const out = [];
  for (let line of sdp.split('\n')) {
    line = line.replace(/\r$/, '').trim();
    if (line.length < 14 || !line.startsWith('a=fingerprint:')) continue;
    const rest = line.slice(14).trim();
    const sp = rest.indexOf(' ');
    if (sp < 0) continue;
    out.push(rest.slice(0, sp).toLowerCase() + ' ' + rest.slice(sp + 1).trim().toUpperCase());
  }
  out.sort();
  return out.filter((v, i) => i === 0 || v !== out[i - 1]).join(',');
}
const fpToSdp = (fp) => fp.split(',').map((p) => `a=fingerprint:${p.trim()}\n`).join('');
const bindingMessage = (label, session, role, fp) => `${label}|${session}|${role}|${fp}`;

// A viewer key pair; `pub` as the signalling server passes it on. A fixed
// secret (32 bytes, base64url) gives the same viewer on every run, as a
// viewer that comes back after the host's update.
export function viewerKey(fixedSecret) {
  const secret = fixedSecret ? unb64url(fixedSecret) : ed25519.utils.randomSecretKey();
  return { secret, pub: b64url(ed25519.getPublicKey(secret)) };
}

// The offer's dtls_sig. tamper signs it in the host's role (a wrong
// binding); noSig leaves it out.
export function signOffer({ label, session, sdp, secret, tamper = false, noSig = false }) {
  if (noSig) return undefined;
  const fp = fingerprints(sdp);
  const sig = ed25519.sign(utf8(bindingMessage(label, session, tamper ? 'host' : 'viewer', fp)), secret);
  return { fp, sig: b64url(sig), v: 1 };
}

// 'ok', or why the answer's binding does not hold.
export function checkAnswer({ label, session, hostPub, sdp, proof }) {
  if (!hostPub) return 'no host key';
  if (!proof || typeof proof.fp !== 'string' || typeof proof.sig !== 'string') return 'missing';
  const local = fingerprints(sdp);
  if (!local) return 'no fingerprint';
  if (fingerprints(fpToSdp(proof.fp)) !== local) return 'fingerprints differ';
  const ok = ed25519.verify(unb64url(proof.sig), utf8(bindingMessage(label, session, 'host', proof.fp)), unb64url(hostPub));
  return ok ? 'ok' : 'bad signature';
}
