// A display's X clipboard through xclip: owning it with given bytes as one
// target (as a copy in another program would), and reading a target back.
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import { createDeflate, deflateSync } from 'node:zlib';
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
