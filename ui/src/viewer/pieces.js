// A control message longer than one data-channel message travels as pieces:
//   {"t":"piece","id":7,"k":0,"n":3,"d":"<base64 of the next bytes>"}
// k counts from 0 to n-1 and the pieces of one message follow each other on
// the ordered channel. The UTF-8 bytes are cut anywhere (base64 carries
// them), so a character split between two pieces comes back whole. The host
// reads them when its caps list "pieces"; a message that fits goes as it is.

// Never more in one message than this, whatever a peer announces: the size
// every peer has taken so far.
export const MAX_MESSAGE = 65536;
// The longest message put together from pieces; a longer one is dropped.
export const MAX_ASSEMBLED = 16 * 1024 * 1024;
const PREFIX = '{"t":"piece",';
// Room for the envelope around "d" with the longest numbers it can hold.
const ENVELOPE = 96;

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

function toBase64(bytes) {
  let s = '';
  for (let at = 0; at < bytes.length; at += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  }
  return btoa(s);
}

function fromBase64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let k = 0; k < s.length; k += 1) out[k] = s.charCodeAt(k);
  return out;
}

// The most one message may hold towards a peer that announced `announced`
// bytes (0, absent or not a number: no word, so MAX_MESSAGE).
export function messageLimit(announced) {
  const n = Number(announced);
  return Number.isFinite(n) && n > 0 ? Math.min(n, MAX_MESSAGE) : MAX_MESSAGE;
}

// The texts to send for `text`: itself when it fits in `limit` bytes,
// otherwise its pieces; null when it cannot go at all (too long, or no room
// for a piece).
export function splitMessage(text, id, limit) {
  const bytes = encoder.encode(text);
  if (bytes.length <= limit) return [text];
  if (limit < ENVELOPE + 4 || bytes.length > MAX_ASSEMBLED) return null;
  const raw = Math.floor((limit - ENVELOPE) / 4) * 3;
  const n = Math.ceil(bytes.length / raw);
  const out = [];
  for (let k = 0; k < n; k += 1) {
    out.push(JSON.stringify({ t: 'piece', id, k, n, d: toBase64(bytes.subarray(k * raw, (k + 1) * raw)) }));
  }
  return out;
}

export const isPiece = (data) => typeof data === 'string' && data.startsWith(PREFIX);

const count = (v) => Number.isInteger(v) && v >= 0;

// Puts pieces back together, one message at a time. take(text) answers
// { message } once the last piece of one came, { dropped: reason } when one
// was given up, or {} meanwhile.
export class PieceAssembler {
  constructor() { this.reset(); }

  reset() {
    this.open = false;
    this.id = 0;
    this.next = 0;
    this.n = 0;
    this.parts = [];
    this.length = 0;
  }

  take(text) {
    let m;
    try { m = JSON.parse(text); } catch { m = null; }
    if (!m || typeof m !== 'object' || !count(m.id) || !count(m.k) || !count(m.n) || m.k >= m.n || typeof m.d !== 'string') {
      this.reset();
      return { dropped: 'a malformed piece' };
    }
    let dropped;
    if (m.k === 0) {
      if (this.open) dropped = 'a message left unfinished';
      this.reset();
      this.open = true;
      this.id = m.id;
      this.n = m.n;
    } else if (!this.open || m.id !== this.id || m.k !== this.next || m.n !== this.n) {
      this.reset();
      return { dropped: 'a piece out of turn' };
    }
    let bytes;
    try { bytes = fromBase64(m.d); } catch {
      this.reset();
      return { dropped: 'a piece that is not base64' };
    }
    if (this.length + bytes.length > MAX_ASSEMBLED) {
      this.reset();
      return { dropped: 'a message too long' };
    }
    this.parts.push(bytes);
    this.length += bytes.length;
    this.next = m.k + 1;
    if (this.next < this.n) return dropped ? { dropped } : {};
    const all = new Uint8Array(this.length);
    let at = 0;
    for (const p of this.parts) { all.set(p, at); at += p.length; }
    this.reset();
    try {
      return { message: decoder.decode(all), ...(dropped ? { dropped } : {}) };
    } catch {
      return { dropped: 'a message that is not UTF-8' };
    }
  }
}
