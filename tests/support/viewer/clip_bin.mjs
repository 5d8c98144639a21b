// The viewer's side of "clip-bin" as the test pages read it: blob headers,
// binary chunks and blob_end / blob_abort assembled into whole blobs, with
// the SHA-256 of the bytes that came, and a PNG decoded to its pixels. The
// page's import map names @noble/hashes.
import { sha256 } from '@noble/hashes/sha2.js';

export const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

// Feed every text and binary message of "clip-bin"; `blobs` holds each blob
// once it has ended: { header, chunks (sizes), bytes, sha256 (of the bytes),
// end (the blob_end or blob_abort) }. Frames outside a blob go to `stray`.
export class BlobReader {
  constructor() {
    this.blobs = [];
    this.stray = [];
    this.open = null;
  }

  text(text) {
    let msg;
    try { msg = JSON.parse(text); } catch { this.stray.push(text); return; }
    if (msg.t === 'blob') {
      if (this.open) this.stray.push({ replaced: this.open.header });
      this.open = { header: msg, parts: [] };
    } else if ((msg.t === 'blob_end' || msg.t === 'blob_abort') && this.open && msg.id === this.open.header.id) {
      const { header, parts } = this.open;
      this.open = null;
      const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
      let at = 0;
      for (const p of parts) { bytes.set(p, at); at += p.length; }
      this.blobs.push({ header, chunks: parts.map((p) => p.length), bytes, sha256: hex(sha256(bytes)), end: msg });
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
      blobs: this.blobs.map(({ header, chunks, sha256: sha, end }) => ({ header, chunks, sha256: sha, end })),
      stray: this.stray,
      open: this.open ? this.open.header : null,
    };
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
