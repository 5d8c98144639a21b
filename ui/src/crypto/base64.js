// Base64url without padding, decoded with the same checks in the same order
// as the C++ decoder, so that a bad text gives the same error on both sides.
const SYMBOLS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const INVALID = 0xff;
const PAD = 0x3d; // '='
const TABLE = new Uint8Array(256).fill(INVALID);
for (let i = 0; i < SYMBOLS.length; i++) TABLE[SYMBOLS.charCodeAt(i)] = i;

export function base64Encode(bytes) {
  let out = '';
  let i = 0;
  for (; i + 3 <= bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += SYMBOLS[(n >> 18) & 63] + SYMBOLS[(n >> 12) & 63] + SYMBOLS[(n >> 6) & 63] + SYMBOLS[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    out += SYMBOLS[(n >> 18) & 63] + SYMBOLS[(n >> 12) & 63];
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += SYMBOLS[(n >> 18) & 63] + SYMBOLS[(n >> 12) & 63] + SYMBOLS[(n >> 6) & 63];
  }
  return out;
}

const invalidSymbol = (index, byte) => new Error(`Invalid symbol ${byte}, offset ${index}.`);

// Decodes the UTF-8 bytes of `text`; throws an Error with the decoder's text.
export function base64Decode(text) {
  const input = new TextEncoder().encode(text);
  const len = input.length;
  const rem = len % 4;
  if (rem === 1) {
    const last = input[len - 1];
    if (last !== PAD && TABLE[last] === INVALID) throw invalidSymbol(len - 1, last);
  }
  let body = len - rem;
  if (rem === 0 && body >= 4) body -= 4;

  const out = [];
  for (let i = 0; i < body; i += 4) {
    let n = 0;
    for (let k = 0; k < 4; k++) {
      const v = TABLE[input[i + k]];
      if (v === INVALID) throw invalidSymbol(i + k, input[i + k]);
      n = (n << 6) | v;
    }
    out.push((n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  }

  const morsels = [0, 0, 0, 0];
  let count = 0;
  let pads = 0;
  let firstPad = 0;
  let lastSymbol = 0;
  for (let k = 0; body + k < len; k++) {
    const b = input[body + k];
    if (b === PAD) {
      if (k < 2) throw invalidSymbol(body + k, b);
      if (pads === 0) firstPad = k;
      pads++;
      continue;
    }
    if (pads > 0) throw invalidSymbol(body + firstPad, PAD);
    lastSymbol = b;
    const v = TABLE[b];
    if (v === INVALID) throw invalidSymbol(body + k, b);
    morsels[count++] = v;
  }
  if (len !== 0 && count < 2) throw new Error(`Invalid input length: ${body + count}`);
  if (pads > 0) throw new Error('Invalid padding');

  const extra = Math.floor((count * 6) / 8);
  // 32-bit arithmetic as unsigned: the shifts below stay within 32 bits.
  const n = ((morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8)) >>> 0;
  const mask = extra >= 4 ? 0 : (0xffffffff >>> (extra * 8));
  if ((n & mask) >>> 0 !== 0) throw new Error(`Invalid last symbol ${lastSymbol}, offset ${body + count - 1}.`);
  for (let k = 0; k < extra; k++) out.push((n >>> (24 - 8 * k)) & 0xff);
  return new Uint8Array(out);
}
