// Draws the program's icon (a screen on a blue rounded square) as PNG files:
// the page icons in ui/public and the XDG icon theme sizes in
// src/app/icons. Run by hand when the icon changes; the files are kept.
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// Coverage of one point of the unit square: 0 outside, 1 background, 2 screen.
function shape(x, y) {
  const r = 0.2;
  const cx = Math.min(Math.max(x, r), 1 - r), cy = Math.min(Math.max(y, r), 1 - r);
  if ((x - cx) ** 2 + (y - cy) ** 2 > r * r) return 0;
  const inRect = (x0, y0, x1, y1) => x >= x0 && x <= x1 && y >= y0 && y <= y1;
  const frame = inRect(0.18, 0.24, 0.82, 0.66) && !inRect(0.24, 0.30, 0.76, 0.60);
  const stand = inRect(0.45, 0.66, 0.55, 0.74) || inRect(0.34, 0.74, 0.66, 0.79);
  const dot = (x - 0.5) ** 2 + (y - 0.45) ** 2 < 0.06 ** 2;
  return frame || stand || dot ? 2 : 1;
}

function png(size) {
  const ss = 4;
  const rows = [];
  for (let py = 0; py < size; py++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let px = 0; px < size; px++) {
      let a = 0, r = 0, g = 0, b = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const x = (px + (sx + 0.5) / ss) / size, y = (py + (sy + 0.5) / ss) / size;
          const s = shape(x, y);
          if (!s) continue;
          a += 1;
          if (s === 2) { r += 255; g += 255; b += 255; } else { // blue, lighter at the top
            r += 37 + 30 * (1 - y); g += 99 + 40 * (1 - y); b += 235;
          }
        }
      }
      const o = 1 + px * 4;
      if (a) { row[o] = Math.round(r / a); row[o + 1] = Math.round(g / a); row[o + 2] = Math.round(b / a); }
      row[o + 3] = Math.round((255 * a) / (ss * ss));
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; ihdr[9] = 6; // 8-bit RGBA
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

function write(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
}

write(join(root, 'ui', 'public', 'favicon-32.png'), png(32));
write(join(root, 'ui', 'public', 'logo-64.png'), png(64));
write(join(root, 'ui', 'public', 'apple-touch-icon.png'), png(180));
for (const s of [16, 24, 32, 48, 64, 128, 256]) {
  write(join(root, 'src', 'app', 'icons', 'hicolor', `${s}x${s}`, 'apps', 'farlin-remote.png'), png(s));
}
