// The clipboard and file commands through the command harness: receive
// offers written below a private HOME's Downloads/Tovana, the local offer
// of the test hook, reveal, images and each window's own transfer state.
// The clipboard is the harness's in-memory one; clipx_files reads back
// what clipx_recv_done put there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync, inflateSync } from 'node:zlib';
import { fileScope, scaled } from '../support/harness.mjs';
import { pngChunks } from '../support/xclip.mjs';
import { Commands, skip } from './command_client.mjs';

const files = fileScope('clipx');
const V = 'viewer-123456789-1';
const sha = (b) => createHash('sha256').update(b).digest('hex');
const EMPTY = sha(Buffer.alloc(0));

// A harness with HOME (and so the receive root) in a fresh folder.
function clipHarness(s, env = {}, options = {}) {
  const home = s.temp('tqv-clipx-home-');
  const c = new Commands(s, {
    env: { HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), ...env },
    ...options,
  });
  c.home = home;
  c.root = join(home, 'Downloads', 'Tovana');
  return c;
}

const listing = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);

test('a host offer: folder and every file at begin, chunks checked, hashes, done puts the top items on the clipboard', { skip }, async (t) => {
  const c = clipHarness(files.scope(t));
  const items = [
    { i: 0, path: 'docs/', size: 0, dir: true },
    { i: 1, path: 'docs/a.txt', size: 5, dir: false },
    { i: 2, path: 'b.txt', size: 7, dir: false },
    { i: 3, path: 'z.txt', size: 0, dir: false },
  ];
  assert.equal((await c.call('clipx_recv_begin', { id: 7, files: items }, V)).ok, null);
  const [name] = listing(c.root);
  assert.match(name, /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-7$/);
  const folder = join(c.root, name);
  assert.ok(statSync(join(folder, 'docs')).isDirectory());
  // The empty file never gets a chunk, yet it is there.
  assert.equal(statSync(join(folder, 'z.txt')).size, 0);
  assert.match(c.log(), new RegExp(`farlin_remote_lib::clipx.*pliki: odbiór oferty 7 do ${folder} \\(4 pozycji\\)`));

  const body = Buffer.from('1234567');
  const bad = [
    [{ 'x-id': '7 ', 'x-i': '2' }, 'bad_body'],
    [{ 'x-id': '-7', 'x-i': '2' }, 'bad_body'],
    [{ 'x-id': '', 'x-i': '2' }, 'bad_body'],
    [{ 'x-id': '7' }, 'bad_body'],
    [{ 'x-id': '7', 'x-i': '2\u00e9' }, 'bad_body'],
    [{ 'x-id': String(2 ** 32 + 7), 'x-i': '2' }, 'bad_body'],
    [{ 'x-id': '18446744073709551616', 'x-i': '2' }, 'bad_body'],
    [{ 'x-id': '8', 'x-i': '2' }, 'unknown_offer'],
    [{ 'x-id': '7', 'x-i': '0' }, 'unknown_offer'],
    [{ 'x-id': '7', 'x-i': '9' }, 'unknown_offer'],
  ];
  for (const [headers, err] of bad) {
    assert.equal((await c.raw('clipx_recv_chunk', body, headers, V)).err, err, JSON.stringify(headers));
  }
  assert.equal((await c.call('clipx_recv_chunk', { 'x-id': '7', 'x-i': '2' }, V)).err, 'bad_body');
  assert.equal(statSync(join(folder, 'b.txt')).size, 0);

  // "+7" is offer 7; the bytes land in order.
  assert.equal((await c.raw('clipx_recv_chunk', body.subarray(0, 3), { 'x-id': '+7', 'x-i': '2' }, V)).ok, null);
  assert.equal((await c.raw('clipx_recv_chunk', body.subarray(3), { 'X-Id': '7', 'x-i': '+2' }, V)).ok, null);
  // One byte past the announced size: nothing written.
  assert.equal((await c.raw('clipx_recv_chunk', Buffer.from('x'), { 'x-id': '7', 'x-i': '2' }, V)).err, 'too_large');
  assert.deepEqual(readFileSync(join(folder, 'b.txt')), body);
  assert.equal((await c.raw('clipx_recv_chunk', Buffer.from('hello'), { 'x-id': '7', 'x-i': '1' }, V)).ok, null);

  const upper = sha('hello').toUpperCase();
  assert.equal((await c.call('clipx_recv_file_end', { id: 7, i: 1, sha256: upper }, V)).ok, null);
  assert.equal((await c.call('clipx_recv_file_end', { id: 7, i: 1, sha256: upper }, V)).err, 'unknown_offer');
  assert.equal((await c.call('clipx_recv_file_end', { id: 7, i: 2, sha256: sha(body) }, V)).ok, null);
  assert.equal((await c.call('clipx_recv_file_end', { id: 7, i: 3, sha256: EMPTY }, V)).ok, null);
  assert.match(c.log(), /pliki: oferta 7 pozycja 1 odebrana, sha256 zgodny/);

  assert.equal((await c.call('clipx_recv_done', { id: 7 }, V)).ok, folder);
  assert.equal((await c.call('clipx_recv_done', { id: 7 }, V)).err, 'unknown_offer');
  // The clipboard holds the top-level items, not every file: walked again,
  // they give the whole offer.
  const back = (await c.call('clipx_files', {}, V)).ok;
  assert.deepEqual(back.map((x) => [x.path, x.size, x.dir]),
    [['docs', 0, true], ['docs/a.txt', 5, false], ['b.txt', 7, false], ['z.txt', 0, false]]);
  assert.deepEqual(listing(c.root), [name]);
});

test('a wrong digest deletes the file; done with a file missing, and cancel, remove the folder', { skip }, async (t) => {
  const c = clipHarness(files.scope(t));
  const offer = (id) => c.call('clipx_recv_begin', { id, files: [{ i: 0, path: 'f.bin', size: 3, dir: false },
    { i: 1, path: 'g.bin', size: 1, dir: false }] }, V);
  await offer(1);
  const folder1 = join(c.root, listing(c.root).find((n) => n.endsWith('-1')));
  await c.raw('clipx_recv_chunk', Buffer.from('abc'), { 'x-id': '1', 'x-i': '0' }, V);
  assert.equal((await c.call('clipx_recv_file_end', { id: 1, i: 0, sha256: sha('abd') }, V)).err, 'checksum');
  assert.equal(existsSync(join(folder1, 'f.bin')), false);
  assert.match(c.log(), /pliki: oferta 1 pozycja 0 odebrana, sha256 NIEZGODNY/);
  // g.bin never ended.
  assert.equal((await c.call('clipx_recv_done', { id: 1 }, V)).err, 'incomplete');
  assert.equal(existsSync(folder1), false);
  assert.match(c.log(), /WARN.*pliki: oferta 1 niekompletna - brak 1 plików, usuwam/);

  await offer(2);
  const folder2 = join(c.root, listing(c.root).find((n) => n.endsWith('-2')));
  assert.equal((await c.call('clipx_recv_cancel', { id: 2 }, V)).ok, null);
  assert.equal(existsSync(folder2), false);
  assert.match(c.log(), new RegExp(`pliki: odbiór oferty 2 przerwany - usuwam ${folder2}`));
  const before = c.log();
  assert.equal((await c.call('clipx_recv_cancel', { id: 2 }, V)).ok, null);
  assert.equal((await c.call('clipx_recv_cancel', { id: 99 }, V)).ok, null);
  assert.equal(c.log(), before);
});

test('item paths: the unsafe ones refuse the offer, doubled and trailing slashes are harmless', { skip }, async (t) => {
  const c = clipHarness(files.scope(t));
  const bad = ['../x', 'a/../x', 'a/..', 'C:/x', 'a\\b', '/x', '', './x', 'a\u0000b', '..'];
  for (const [k, path] of bad.entries()) {
    const r = await c.call('clipx_recv_begin', { id: 100 + k, files: [{ i: 0, path, size: 1, dir: false }] }, V);
    assert.equal(r.err, 'bad_path', JSON.stringify(path));
    // No offer was stored.
    assert.equal((await c.raw('clipx_recv_chunk', Buffer.from('x'), { 'x-id': String(100 + k), 'x-i': '0' }, V)).err,
      'unknown_offer');
  }
  assert.equal((await c.call('clipx_recv_begin', { id: 5, files: [{ i: 0, path: 'a//b', size: 1, dir: false },
    { i: 1, path: 'c/', size: 0, dir: true }, { i: 2, path: 'c/./d', size: 0, dir: true }] }, V)).ok, null);
  const folder = join(c.root, listing(c.root).find((n) => n.endsWith('-5')));
  assert.ok(statSync(join(folder, 'a', 'b')).isFile());
  assert.ok(statSync(join(folder, 'c', 'd')).isDirectory());
  assert.equal((await c.raw('clipx_recv_chunk', Buffer.from('x'), { 'x-id': '5', 'x-i': '0' }, V)).ok, null);
});

test('reveal: only real folders inside the receive root, shown through the file manager', { skip }, async (t) => {
  const c = clipHarness(files.scope(t));
  await c.call('clipx_recv_begin', { id: 3, files: [{ i: 0, path: 'sub/', size: 0, dir: true },
    { i: 1, path: 'f.txt', size: 0, dir: false }] }, V);
  const folder = join(c.root, listing(c.root)[0]);
  const shown = await c.call('clipx_reveal', { dir: join(folder, 'sub') }, V);
  assert.deepEqual(shown, { n: shown.n, ok: null, caused: [{ dbus: 'ShowFolders', uris: [`file://${encodeURI(join(folder, 'sub'))}`] }] });
  symlinkSync(c.home, join(folder, 'home'));
  mkdirSync(join(c.home, 'elsewhere'));
  for (const dir of [c.home, join(c.home, 'elsewhere'), `${folder}/sub/../..`, `${c.root}/x/../..`,
    join(folder, 'home'), join(folder, 'home', 'elsewhere'), join(folder, 'f.txt'), join(folder, 'missing'),
    `${c.root}x`, 'Downloads/Tovana', '']) {
    const r = await c.call('clipx_reveal', { dir }, V);
    assert.deepEqual(r, { n: r.n, err: 'bad_path', caused: [] }, dir);
  }
});

test('each window its own offers: the same id in two windows, a taken folder name, a closed window', { skip }, async (t) => {
  const c = clipHarness(files.scope(t));
  const W2 = 'viewer-987654321-2';
  const one = [{ i: 0, path: 'f.txt', size: 4, dir: false }];
  // The folder names of this second and the next few (more in a slower
  // build) are taken already.
  const now = Date.now();
  mkdirSync(c.root, { recursive: true });
  const taken = [];
  for (let k = 0; k < scaled(5000) / 1000; k++) {
    const d = new Date(now + k * 1000).toISOString().replace('T', '_').replace(/:/g, '-').slice(0, 19);
    taken.push(`${d}-5`);
    mkdirSync(join(c.root, `${d}-5`));
    writeFileSync(join(c.root, `${d}-5`, 'f.txt'), 'old!');
  }
  assert.equal((await c.call('clipx_recv_begin', { id: 5, files: one }, V)).ok, null);
  assert.equal((await c.call('clipx_recv_begin', { id: 5, files: one }, W2)).ok, null);
  const fresh = listing(c.root).filter((n) => !taken.includes(n));
  assert.equal(fresh.length, 2);
  for (const n of fresh) assert.match(n, /-5-[23]$/);
  assert.equal((await c.raw('clipx_recv_chunk', Buffer.from('one!'), { 'x-id': '5', 'x-i': '0' }, V)).ok, null);
  assert.equal((await c.raw('clipx_recv_chunk', Buffer.from('two!'), { 'x-id': '5', 'x-i': '0' }, W2)).ok, null);
  const contents = fresh.map((n) => readFileSync(join(c.root, n, 'f.txt'), 'utf8')).sort();
  assert.deepEqual(contents, ['one!', 'two!']);
  for (const n of taken) assert.equal(readFileSync(join(c.root, n, 'f.txt'), 'utf8'), 'old!');
  assert.equal((await c.call('clipx_recv_file_end', { id: 5, i: 0, sha256: sha('one!') }, V)).ok, null);
  const f1 = (await c.call('clipx_recv_done', { id: 5 }, V)).ok;
  assert.equal(readFileSync(join(f1, 'f.txt'), 'utf8'), 'one!');

  // A window that closes takes its unfinished offers with it.
  await c.ctl('open_window', { label: 'viewer-3' });
  await c.call('clipx_recv_begin', { id: 9, files: one }, 'viewer-3');
  const f9 = join(c.root, listing(c.root).find((n) => n.endsWith('-9')));
  await c.ctl('close_window', { label: 'viewer-3' });
  assert.equal(existsSync(f9), false);
  assert.match(c.log(), new RegExp(`pliki: odbiór oferty 9 przerwany - usuwam ${f9}`));
  assert.equal((await c.raw('clipx_recv_chunk', Buffer.from('x'), { 'x-id': '9', 'x-i': '0' }, 'viewer-3')).err, 'unknown_offer');
  // The other window's offer is still there.
  assert.equal((await c.call('clipx_recv_file_end', { id: 5, i: 0, sha256: sha('two!') }, W2)).ok, null);
});

test('the local offer of the test hook: walk, reads of 64 KiB, the running hash, one window only', { skip }, async (t) => {
  const s = files.scope(t);
  const src = s.temp('tqv-clipx-src-');
  const big = Buffer.alloc(100000);
  for (let k = 0; k < big.length; k++) big[k] = (k * 7 + 3) & 0xff;
  writeFileSync(join(src, 'big.bin'), big);
  const d = join(src, 'dir');
  mkdirSync(join(d, 'sub'), { recursive: true });
  writeFileSync(join(d, 'b.txt'), 'bb');
  writeFileSync(join(d, 'B.txt'), 'B');
  writeFileSync(join(d, 'sub', 'x'), 'xyz');
  symlinkSync(join(src, 'big.bin'), join(d, 'link'));
  execFileSync('/usr/bin/mkfifo', [join(d, 'fifo')]);
  const c = clipHarness(s, { TQV_DEMO_OFFER: `file://file://${join(src, 'big.bin')};;${d}/;relative;/` });
  assert.equal((await c.call('clipx_read', { i: 0, offset: 0 }, V)).err, 'unknown_offer');
  const items = (await c.call('clipx_files', {}, V)).ok;
  assert.deepEqual(items, [
    { i: 0, path: 'big.bin', size: 100000, dir: false },
    { i: 1, path: 'dir', size: 0, dir: true },
    { i: 2, path: 'dir/B.txt', size: 1, dir: false },
    { i: 3, path: 'dir/b.txt', size: 2, dir: false },
    { i: 4, path: 'dir/sub', size: 0, dir: true },
    { i: 5, path: 'dir/sub/x', size: 3, dir: false },
  ]);
  const read = async (offset) => Buffer.from((await c.call('clipx_read', { i: 0, offset }, V)).ok_raw, 'base64');
  const parts = [await read(0), await read(0), await read(65536), await read(100000)];
  assert.deepEqual(parts.map((b) => b.length), [65536, 65536, 34464, 0]);
  assert.deepEqual(Buffer.concat([parts[0], parts[2]]), big);
  assert.equal((await c.call('clipx_read_sha', { i: 0 }, V)).ok, sha(big));
  assert.equal((await c.call('clipx_read_sha', { i: 0 }, V)).ok, EMPTY);
  assert.equal((await c.call('clipx_read_sha', { i: 77 }, V)).ok, EMPTY);
  assert.equal((await c.call('clipx_read', { i: 6, offset: 0 }, V)).err, 'unknown_offer');
  assert.equal((await c.call('clipx_read', { i: 1, offset: 0 }, V)).err, 'read_error');
  // Another window has no offer of its own.
  assert.equal((await c.call('clipx_read', { i: 0, offset: 0 }, 'viewer-2')).err, 'unknown_offer');
  assert.equal((await c.call('clipx_read_sha', { i: 0 }, 'viewer-2')).err, 'unknown_offer');
  assert.deepEqual((await c.call('clipx_demo', {}, V)).ok, { offer: true, autoget: false });
});

test('the walk refuses what it cannot read; the old offer stays', { skip }, async (t) => {
  const s = files.scope(t);
  const src = s.temp('tqv-clipx-src-');
  writeFileSync(join(src, 'a'), 'a');
  const c = clipHarness(s, { TQV_DEMO_OFFER: `${join(src, 'a')};${join(src, 'missing')}` });
  const r = await c.call('clipx_files', {}, V);
  assert.match(r.err, /missing: No such file or directory/);
  assert.equal((await c.call('clipx_read', { i: 0, offset: 0 }, V)).err, 'unknown_offer');
});

// ---- images

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGBA PNG; with `pixels` null only its header (and an empty image
// stream), announcing a size nothing backs.
function png(width, height, pixels) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  let raw = Buffer.alloc(0);
  if (pixels) {
    const rows = [];
    for (let y = 0; y < height; y++) rows.push(Buffer.from([0]), pixels.subarray(y * width * 4, (y + 1) * width * 4));
    raw = Buffer.concat(rows);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The RGBA pixels of an 8-bit RGBA PNG, any row filter.
function pixelsOf(file) {
  const { width, height, ihdr, idat } = pngChunks(file);
  assert.deepEqual([ihdr[8], ihdr[9]], [8, 6]);
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const pred = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + x] = (v + pred) & 0xff;
    }
  }
  return { width, height, pixels: out };
}

test('images: PNG only, 20 MiB bodies, sizes refused before decoding, pixels kept both ways', { skip }, async (t) => {
  const c = clipHarness(files.scope(t));
  assert.equal((await c.call('clipx_image_get', {}, V)).ok_raw, '');
  assert.equal((await c.call('clipx_image_set', {}, V)).err, 'bad_body');
  const pixels = Buffer.alloc(3 * 2 * 4);
  for (let k = 0; k < pixels.length; k++) pixels[k] = (k * 37) & 0xff;
  assert.equal((await c.raw('clipx_image_set', png(3, 2, pixels), {}, V)).ok, null);
  const back = Buffer.from((await c.call('clipx_image_get', {}, V)).ok_raw, 'base64');
  assert.deepEqual(pixelsOf(back), { width: 3, height: 2, pixels });
  // The text is gone from a clipboard that holds an image.
  assert.equal((await c.call('clip_write', { text: 'zażółć' }, V)).ok, null);
  assert.equal((await c.call('clip_read', {}, V)).ok, 'zażółć');
  assert.equal((await c.call('clipx_image_get', {}, V)).ok_raw, '');

  for (const [w, h] of [[100000, 100000], [17000, 4000], [4000, 17000]]) {
    const r = await c.raw('clipx_image_set', png(w, h, null), {}, V);
    assert.match(r.err, /^png: /, `${w} x ${h}`);
  }
  const limit = 20971520;
  const atLimit = await c.line(JSON.stringify({ n: ++c.n, call: 'clipx_image_set', window: V,
    raw: Buffer.alloc(limit, 1).toString('base64') }), c.n, 30000);
  assert.match(atLimit.err, /^png: /);
  const over = await c.line(JSON.stringify({ n: ++c.n, call: 'clipx_image_set', window: V,
    raw: Buffer.alloc(limit + 1, 1).toString('base64') }), c.n, 30000);
  assert.equal(over.err, 'too_large');
  assert.equal((await c.call('clip_read', {}, V)).ok, 'zażółć');
});

test('clipx_demo: each hook counts with a value; an empty offer hook reads the clipboard', { skip }, async (t) => {
  const s = files.scope(t);
  const c = clipHarness(s, { TQV_DEMO_AUTOGET: '1', TQV_DEMO_OFFER: '' });
  assert.deepEqual((await c.call('clipx_demo', {}, V)).ok, { offer: false, autoget: true });
  // An empty hook reads the clipboard, which holds no files: an empty offer.
  assert.deepEqual((await c.call('clipx_files', {}, V)).ok, []);
  assert.equal((await c.call('clipx_read', { i: 0, offset: 0 }, V)).err, 'unknown_offer');
  assert.equal((await c.call('clipx_read_sha', { i: 0 }, V)).ok, EMPTY);
});

test('--qt-clipboard: the display\'s clipboard through the Qt provider, calls on its GUI thread', { skip: skip || !existsSync('/usr/bin/Xvfb') }, async (t) => {
  const s = files.scope(t);
  const { display } = await s.xvfb();
  const c = clipHarness(s, { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' }, { qtClipboard: true });
  assert.equal((await c.call('clip_read', {}, V)).ok, null);
  assert.equal((await c.call('clip_write', { text: 'na ekranie' }, V)).ok, null);
  assert.equal((await c.call('clip_read', {}, V)).ok, 'na ekranie');
  const pixels = Buffer.alloc(2 * 2 * 4, 200);
  assert.equal((await c.raw('clipx_image_set', png(2, 2, pixels), {}, V)).ok, null);
  const back = Buffer.from((await c.call('clipx_image_get', {}, V)).ok_raw, 'base64');
  assert.deepEqual(pixelsOf(back).pixels, pixels);
  await c.call('clipx_recv_begin', { id: 1, files: [{ i: 0, path: 'q.txt', size: 2, dir: false }] }, V);
  await c.raw('clipx_recv_chunk', Buffer.from('qq'), { 'x-id': '1', 'x-i': '0' }, V);
  await c.call('clipx_recv_file_end', { id: 1, i: 0, sha256: sha('qq') }, V);
  const folder = (await c.call('clipx_recv_done', { id: 1 }, V)).ok;
  assert.ok(folder.startsWith(c.root));
  assert.deepEqual((await c.call('clipx_files', {}, V)).ok, [{ i: 0, path: 'q.txt', size: 2, dir: false }]);
});
