// Base64 for the bytes that cross the window's channel (which carries text
// only). A file transfer sends every byte through here. Bytes leave through a
// lookup table into a typed array that the engine's text decoder turns into
// the string: for the megabyte writes of a transfer a third cheaper than btoa
// of a binary string built from char codes.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const PAD = 61; // '='
const ENC = new Uint8Array(64);
for (let i = 0; i < 64; i++) ENC[i] = ALPHABET.charCodeAt(i);
const ascii = new TextDecoder();

// The encoded text's bytes go into one buffer kept for the next call: the
// decoder copies them into the string, and a transfer would otherwise leave a
// buffer of a third more than each write behind for the collector.
let scratch = new Uint8Array(0);

// `bytes` is one typed array or a list of them, encoded as if joined.
export function toBase64(bytes) {
  const parts = Array.isArray(bytes) ? bytes : [bytes];
  let n = 0;
  for (const p of parts) n += p.length;
  const size = Math.ceil(n / 3) * 4;
  if (scratch.length < size) scratch = new Uint8Array(size);
  const out = scratch;
  let o = 0;
  // Up to two bytes that did not fill a group of three at a part's end.
  let carry = 0;
  let held = 0;
  for (const p of parts) {
    let i = 0;
    const len = p.length;
    while (held > 0 && i < len) {
      carry = (carry << 8) | p[i++];
      if (++held === 3) {
        out[o] = ENC[carry >>> 18];
        out[o + 1] = ENC[(carry >>> 12) & 63];
        out[o + 2] = ENC[(carry >>> 6) & 63];
        out[o + 3] = ENC[carry & 63];
        o += 4;
        held = 0;
        carry = 0;
      }
    }
    for (const whole = len - ((len - i) % 3); i < whole; i += 3) {
      const v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
      out[o] = ENC[v >>> 18];
      out[o + 1] = ENC[(v >>> 12) & 63];
      out[o + 2] = ENC[(v >>> 6) & 63];
      out[o + 3] = ENC[v & 63];
      o += 4;
    }
    for (; i < len; i++) {
      carry = (carry << 8) | p[i];
      held += 1;
    }
  }
  if (held === 1) {
    out[o] = ENC[carry >>> 2];
    out[o + 1] = ENC[(carry & 3) << 4];
    out[o + 2] = PAD;
    out[o + 3] = PAD;
  } else if (held === 2) {
    out[o] = ENC[carry >>> 10];
    out[o + 1] = ENC[(carry >>> 4) & 63];
    out[o + 2] = ENC[(carry & 15) << 2];
    out[o + 3] = PAD;
  }
  return ascii.decode(out.subarray(0, size));
}

// The engine's own decoder, which is strict but for white space: a length
// that is not a multiple of four throws too. (A table over the text's bytes,
// as above, measured twice as slow here in the program's web engine.)
export function fromBase64(text) {
  const str = String(text);
  if (str.length % 4 !== 0) throw new TypeError('base64: bad length');
  const bin = atob(str);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
