// The viewer's side of "clip-bin" as the test pages read it: blob headers,
// binary chunks and blob_end / blob_abort assembled into whole blobs, with
// the SHA-256 of the bytes that came, and a PNG decoded to its pixels. The
// page's import map names @noble/hashes.
import { sha256 } from '@noble/hashes/sha2.js';

export const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

// Feed every text and binary message of "clip-bin"; `blobs` holds each blob
// once it has ended: { header, chunks (sizes), bytes, sha256 (of the bytes),
// end (the blob_end or blob_abort), endedAt (Date.now() when its end came) }. Frames outside a blob go to `stray`.
// onEnd(header) is called for every blob that ends.
export class BlobReader {
  constructor({ onEnd = () => {} } = {}) {
    this.blobs = [];
    this.stray = [];
    this.open = null;
    this.onEnd = onEnd;
  }

  text(text) {
    let msg;
    try { msg = JSON.parse(text); } catch { this.stray.push(text); return; }
    if (msg.t === 'blob') {
      if (this.open) this.stray.push({ replaced: this.open.header });
      this.open = { header: msg, parts: [] };
    } else if ((msg.t === 'blob_end' || msg.t === 'blob_abort') && this.open && msg.id === this.open.header.id) {
      const endedAt = Date.now();
      const { header, parts } = this.open;
      this.open = null;
      const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
      let at = 0;
      for (const p of parts) { bytes.set(p, at); at += p.length; }
      this.blobs.push({ header, chunks: parts.map((p) => p.length), bytes, sha256: hex(sha256(bytes)), end: msg, endedAt });
      this.onEnd(header);
    } else {
      this.stray.push(msg);
    }
  }

  binary(data) {
    if (this.open) this.open.parts.push(new Uint8Array(data));
    else this.stray.push({ binary: data.byteLength });
  }

  // What a test compares, without the bytes.
  summary() {
    return {
      blobs: this.blobs.map(({ header, chunks, sha256: sha, end, endedAt }) => ({ header, chunks, sha256: sha, end, endedAt })),
      stray: this.stray,
      open: this.open ? this.open.header : null,
    };
  }
}

// When a host offer is complete at the viewer. files_done on "control" says
// that the host has sent every blob of the offer, not that they have all
// arrived: "control" and "clip-bin" are separate streams of one association,
// and the host's stack may still hold the last bytes of "clip-bin" when
// files_done goes out, so files_done can come first. A round (one files_get)
// therefore finishes once files_done has come and as many of the offer's
// file blobs have ended as the host's "start" status listed files, or, when
// one never ends, once "clip-bin" has been quiet for quietMs after
// files_done (then it is incomplete). onFinish gets
// { id, expected, ended, endedAtDone, complete, by: "blobs" | "quiet" }.
export class HostOfferEnds {
  constructor({ quietMs = 10000, now = () => Date.now(), onFinish = () => {} } = {}) {
    this.quietMs = quietMs;
    this.now = now;
    this.onFinish = onFinish;
    this.rounds = new Map();
    this.lastActivity = now();
  }

  round(id) {
    if (!this.rounds.has(id)) this.rounds.set(id, { expected: null, ended: 0, doneAt: null, endedAtDone: null, finished: false });
    return this.rounds.get(id);
  }

  // The viewer sent files_get: blobs of this offer from now on belong to a new round.
  requested(id) {
    this.rounds.delete(id);
    this.round(id);
  }

  // Every "control" message of the host.
  control(msg) {
    if (msg.t === 'xfer' && msg.dir === 'from_host' && msg.state === 'start') {
      this.round(msg.id).expected = Array.isArray(msg.files) ? msg.files.length : null;
    } else if (msg.t === 'files_done') {
      const r = this.round(msg.id);
      r.doneAt = this.now();
      r.endedAtDone = r.ended;
      this.check(msg.id);
    }
  }

  // Every message of "clip-bin", before it is read.
  activity() { this.lastActivity = this.now(); }

  // Every blob that ended (BlobReader's onEnd).
  blobEnded(header) {
    if (header.kind !== 'file' || header.offer === undefined || header.offer === null) return;
    this.round(header.offer).ended += 1;
    this.check(header.offer);
  }

  // Run now and then: rounds waiting on a blob that never ends.
  tick() {
    for (const [id, r] of this.rounds) {
      if (r.finished || r.doneAt === null) continue;
      if (this.now() - Math.max(r.doneAt, this.lastActivity) >= this.quietMs) this.finish(id, r, 'quiet');
    }
  }

  check(id) {
    const r = this.rounds.get(id);
    if (r.finished || r.doneAt === null || r.expected === null || r.ended < r.expected) return;
    this.finish(id, r, 'blobs');
  }

  finish(id, r, by) {
    r.finished = true;
    this.onFinish({ id, expected: r.expected, ended: r.ended, endedAtDone: r.endedAtDone,
      complete: r.expected !== null && r.ended === r.expected, by });
  }
}

// A PNG's pixels as RGBA bytes, as the image holds them: no colour-space
// conversion and no premultiplication on the way (the 2D canvas still keeps
// premultiplied pixels, so only opaque pixels come back exactly).
export async function decodePng(bytes) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }),
    { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const ctx = canvas.getContext('2d', { colorSpace: 'srgb' });
  ctx.drawImage(bitmap, 0, 0);
  const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
  return { w: bitmap.width, h: bitmap.height, rgba: new Uint8Array(data.buffer, data.byteOffset, data.byteLength) };
}
