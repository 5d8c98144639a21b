// A display's X clipboard through xclip: owning it with given bytes as one
// target (as a copy in another program would), and reading a target back.
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import { createDeflate, createInflate, deflateSync } from 'node:zlib';
import { until } from './harness.mjs';

export const XCLIP = '/usr/bin/xclip';

export { until };

// The display's clipboard as `target`, or null when it has none (an owner
// without the target may also answer zero bytes).
export function readClipboard(display, target) {
  return new Promise((resolve) => {
    execFile(XCLIP, ['-o', '-selection', 'clipboard', '-t', target], { env: { ...process.env, DISPLAY: display }, encoding: 'buffer',
      timeout: 5000, maxBuffer: 64 * 1024 * 1024 }, (err, stdout) => resolve(err ? null : stdout));
  });
}

// Owns the display's clipboard with `data` (text or bytes) as `target` until
// another owner takes it or the scope ends; resolves once the display
// answers with it.
export async function ownClipboard(s, display, data, target = 'UTF8_STRING') {
  const bytes = Buffer.from(data);
  const p = spawn(XCLIP, ['-quiet', '-selection', 'clipboard', '-i', '-t', target],
    { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
  p.stdin.end(bytes);
  s.defer(() => { if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM'); });
  await until(async () => {
    const got = await readClipboard(display, target);
    return got !== null && got.equals(bytes);
  }, 10000, `xclip to own the clipboard as ${target}`);
}

// A file list as text/uri-list.
export const uriList = (paths) => paths.map((p) => `file://${encodeURI(p)}\r\n`).join('');

export const parseUriList = (text) => String(text).split(/\r?\n/).filter((l) => l && !l.startsWith('#'))
  .map((u) => decodeURIComponent(u.replace(/^file:\/\//, '')));

// An RGBA image as PNG bytes (8 bits a channel, no filter).
export function pngOf(w, h, rgba) {
  const rows = Buffer.alloc(h * (1 + 4 * w));
  for (let y = 0; y < h; y++) Buffer.from(rgba.subarray(y * 4 * w, (y + 1) * 4 * w)).copy(rows, y * (1 + 4 * w) + 1);
  return pngOfRows(w, h, rows);
}

// A w x h image of one RGBA colour: a small file for a large picture. The
// rows go through the compressor one by one (no buffer of the whole image).
export async function flatPng(w, h, [r, g, b, a]) {
  const row = Buffer.alloc(1 + 4 * w);
  row.subarray(1).fill(Buffer.from([r, g, b, a]));
  const z = createDeflate({ level: 9 });
  const parts = [];
  z.on('data', (c) => parts.push(c));
  const ended = once(z, 'end');
  for (let y = 0; y < h; y++) if (!z.write(row)) await once(z, 'drain');
  z.end();
  await ended;
  return pngOfIdat(w, h, Buffer.concat(parts));
}

function pngOfRows(w, h, rows) {
  return pngOfIdat(w, h, deflateSync(rows));
}

function pngOfIdat(w, h, idat) {
  const table = new Int32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c;
  });
  const crc = (buf) => {
    let c = -1;
    for (const b of buf) c = table[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ -1) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', idat),
    chunk('IEND', Buffer.alloc(0))]);
}

// The width and height of PNG bytes.
export const pngSize = (png) => (png && png.length > 24 && png.subarray(1, 4).toString() === 'PNG'
  ? [png.readUInt32BE(16), png.readUInt32BE(20)] : null);

// The header and the image data of PNG bytes: the width, the height, the
// IHDR chunk's bytes and the IDAT chunks in order (their bytes not copied).
export function pngChunks(png) {
  let ihdr = Buffer.alloc(13);
  const idat = [];
  for (let at = 8; at + 12 <= png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') ihdr = data;
    if (type === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  return { width: ihdr.readUInt32BE(0), height: ihdr.readUInt32BE(4), ihdr, idat };
}

// The width and height of an 8-bit RGBA PNG and the colour of its pixels
// when they are all one ([r, g, b, a]; null when they differ). The rows are
// unfiltered one by one as they inflate (no buffer of the whole image).
export async function pngOneColour(png) {
  const { width, height, ihdr, idat } = pngChunks(png);
  if (ihdr[8] !== 8 || ihdr[9] !== 6 || ihdr[12] !== 0) throw new Error(`not 8-bit RGBA: ${[...ihdr.subarray(8)]}`);
  const stride = 4 * width;
  const raw = Buffer.alloc(stride + 1);
  let fill = 0;
  let prev = Buffer.alloc(stride);
  let cur = Buffer.alloc(stride);
  let rows = 0;
  let oneRow = null;
  let same = true;
  // One loop per filter: the byte arrays wrap the sums themselves.
  const unfilter = () => {
    const filter = raw[0];
    const r = raw.subarray(1);
    if (filter === 0) r.copy(cur);
    else if (filter === 1) {
      for (let x = 0; x < 4; x++) cur[x] = r[x];
      for (let x = 4; x < stride; x++) cur[x] = r[x] + cur[x - 4];
    } else if (filter === 2) {
      for (let x = 0; x < stride; x++) cur[x] = r[x] + prev[x];
    } else if (filter === 3) {
      for (let x = 0; x < 4; x++) cur[x] = r[x] + (prev[x] >> 1);
      for (let x = 4; x < stride; x++) cur[x] = r[x] + ((cur[x - 4] + prev[x]) >> 1);
    } else if (filter === 4) {
      for (let x = 0; x < stride; x++) {
        const a = x >= 4 ? cur[x - 4] : 0;
        const b = prev[x];
        const c = x >= 4 ? prev[x - 4] : 0;
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        cur[x] = r[x] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
      }
    } else throw new Error(`row ${rows}: filter ${filter}`);
    if (!oneRow) {
      oneRow = Buffer.alloc(stride);
      for (let x = 0; x < stride; x += 4) cur.copy(oneRow, x, 0, 4);
    }
    if (same && !cur.equals(oneRow)) same = false;
    [prev, cur] = [cur, prev];
    rows++;
  };
  const z = createInflate();
  z.on('data', (chunk) => {
    for (let at = 0; at < chunk.length;) {
      const n = Math.min(chunk.length - at, raw.length - fill);
      chunk.copy(raw, fill, at, at + n);
      fill += n;
      at += n;
      if (fill === raw.length) {
        if (rows < height) unfilter();
        fill = 0;
      }
    }
  });
  const ended = once(z, 'end');
  for (const part of idat) z.write(part);
  z.end();
  await ended;
  if (rows !== height) throw new Error(`${rows} of ${height} rows`);
  return { width, height, colour: same && oneRow ? [...oneRow.subarray(0, 4)] : null };
}
