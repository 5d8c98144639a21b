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

export function toBase64(bytes) {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  let i = 0;
  let o = 0;
  for (const whole = n - (n % 3); i < whole; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o] = ENC[v >>> 18];
    out[o + 1] = ENC[(v >>> 12) & 63];
    out[o + 2] = ENC[(v >>> 6) & 63];
    out[o + 3] = ENC[v & 63];
    o += 4;
  }
  if (n - i === 1) {
    const v = bytes[i];
    out[o] = ENC[v >>> 2];
    out[o + 1] = ENC[(v & 3) << 4];
    out[o + 2] = PAD;
    out[o + 3] = PAD;
  } else if (n - i === 2) {
    const v = (bytes[i] << 8) | bytes[i + 1];
    out[o] = ENC[v >>> 10];
    out[o + 1] = ENC[(v >>> 4) & 63];
    out[o + 2] = ENC[(v & 15) << 2];
    out[o + 3] = PAD;
  }
  return ascii.decode(out);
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
