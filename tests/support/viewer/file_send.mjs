// The viewer's side of sending files on "clip-bin", as the test pages and
// the transfer bench do it: one blob per file (header, binary chunks of
// 64 KiB, blob_end with the SHA-256), with the page's own flow control:
// chunks go while the channel's bufferedAmount is below a mark, then the
// sender waits for "bufferedamountlow".

export const CHUNK = 65536;
export const HIGH_MARK = 1024 * 1024;
export const LOW_MARK = 256 * 1024;

// n bytes that differ from file to file (xorshift32 from the seed).
export function patternBytes(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = (seed * 2654435761) >>> 0 || 1;
  const words = new Uint32Array(out.buffer, 0, n >>> 2);
  for (let k = 0; k < words.length; k++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    words[k] = x;
  }
  for (let k = words.length * 4; k < n; k++) out[k] = (k * 31 + seed) & 0xff;
  return out;
}

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Resolves when the buffered amount has fallen to the low mark; fails when
// the channel closes first.
function drained(ch) {
  return new Promise((resolve, reject) => {
    const done = () => { ch.removeEventListener('close', closed); resolve(); };
    const closed = () => { ch.removeEventListener('bufferedamountlow', done); reject(new Error('clip-bin closed')); };
    ch.addEventListener('bufferedamountlow', done, { once: true });
    ch.addEventListener('close', closed, { once: true });
  });
}

// Sends one blob; `sha256` (lower-case hex) is what blob_end carries.
export async function sendBlob(ch, { id, kind, offer, i, bytes, sha256 }) {
  ch.bufferedAmountLowThreshold = LOW_MARK;
  const header = { t: 'blob', id, kind, size: bytes.length };
  if (offer !== undefined) header.offer = offer;
  if (i !== undefined) header.i = i;
  ch.send(JSON.stringify(header));
  for (let at = 0; at < bytes.length; at += CHUNK) {
    if (ch.bufferedAmount >= HIGH_MARK) await drained(ch);
    ch.send(bytes.subarray(at, Math.min(at + CHUNK, bytes.length)));
  }
  ch.send(JSON.stringify({ t: 'blob_end', id, sha256 }));
}

// The files of an offer, one blob each: { i, size, seed, digest } where
// digest "wrong" sends the digest of other bytes. Returns what was sent:
// [{ i, size, sha256 }], sha256 of the bytes themselves.
let nextBlob = 1;
export async function sendFiles(ch, offer, files) {
  const sent = [];
  for (const f of files) {
    const bytes = patternBytes(f.size, f.seed ?? f.i + 1);
    const sha256 = await sha256Hex(bytes);
    const told = f.digest === 'wrong' ? await sha256Hex(patternBytes(f.size + 1, 99)) : sha256;
    await sendBlob(ch, { id: nextBlob++, kind: 'file', offer, i: f.i, bytes, sha256: told });
    sent.push({ i: f.i, size: f.size, sha256 });
  }
  return sent;
}
