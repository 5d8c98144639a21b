// Clipboard and file transfer of the viewer page against a fake "clip-bin"
// channel, fake native commands and a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { root } from '../support/harness.mjs';

import {
  ViewerTransfer, createTransferView, pushClipboardText, receiveClipboardText, formatSize,
  MAX_HELD, WAIT_MS, WAIT_APPROVAL_MS, QUIET_MS, ROW_KEEP_MS, WRITE_BATCH,
} from '../../ui/src/viewer/transfer.js';

const en = JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'en.json'), 'utf8'));
const t = (key, p = {}) => en[key].replace(/\{(\w+)\}/g, (_, k) => String(p[k]));
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const EMPTY = sha(new Uint8Array(0));
const settle = async () => { for (let k = 0; k < 20; k++) await new Promise((r) => setImmediate(r)); };
// Digests run off the event loop: waits for what must come. The bound only
// ends a wait for something that never comes; a loaded machine may take
// seconds.
const PATIENCE_MS = 60000;
async function until(cond, what) {
  const end = Date.now() + PATIENCE_MS;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`never came: ${what}`);
    await new Promise((r) => setTimeout(r, 1));
  }
  await settle();
}
// Until the transfer's queue of received blobs has run to its end (their
// digests, clipboard calls and the digest of what the clipboard gives back).
async function idle(x, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`never came: ${what}`)), PATIENCE_MS); });
  try { await Promise.race([x.chainIdle(), late]); } finally { clearTimeout(timer); }
  await settle();
}
const bytesOf = (n, seed = 1) => Uint8Array.from({ length: n }, (_, k) => (k * 7 + seed) & 255);

class FakeChannel {
  constructor() {
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.frames = [];
    this.l = {};
  }
  send(x) { this.frames.push(typeof x === 'string' ? JSON.parse(x) : { bin: x.length, bytes: new Uint8Array(x) }); }
  addEventListener(n, f) { (this.l[n] ||= []).push(f); }
  removeEventListener(n, f) { this.l[n] = (this.l[n] || []).filter((g) => g !== f); }
  fire(n) { for (const f of [...(this.l[n] || [])]) f({}); }
  listeners(n) { return (this.l[n] || []).length; }
}

class FakeClock {
  constructor() { this.t = 1000000; this.timers = []; }
  now = () => this.t;
  setTimeout = (f, ms) => { this.timers.push({ f, at: this.t + ms, live: true }); return this.timers.length - 1; };
  clearTimeout = (i) => { if (this.timers[i]) this.timers[i].live = false; };
  advance(ms) {
    const end = this.t + ms;
    for (;;) {
      const next = this.timers.filter((x) => x.live && x.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      this.t = next.at;
      next.live = false;
      next.f();
    }
    this.t = end;
  }
}

// A ViewerTransfer with everything faked; `cmds` answers native commands
// (a function's throw is the command's error).
function rig({ cmds = {}, images = false, files = false, sendOk = true, acks = undefined } = {}) {
  const clock = new FakeClock();
  const ch = new FakeChannel();
  const control = [];
  const logs = [];
  const calls = [];
  const changes = [];
  const answers = { clipx_demo: () => ({ offer: false, autoget: false }), clipx_recv_begin: () => null, clipx_recv_chunk: () => null,
    clipx_recv_file_end: () => null, clipx_recv_cancel: () => null, clipx_recv_done: () => 'Downloads/Tovana/2026-01-01_00-00-00-7', ...cmds };
  const x = new ViewerTransfer({
    sendControl: (m) => { if (!sendOk) return false; control.push(m); return true; },
    channel: () => ch,
    canImages: () => images,
    canFilesToHost: () => files,
    ...(acks === undefined ? {} : { acks: () => acks }),
    onChange: (list) => changes.push(list),
    log: (line) => logs.push(line),
  }, {
    invoke: async (name, args, options) => {
      // A body comes as bytes or as a list of them sent as if joined.
      const parts = args instanceof Uint8Array ? [args] : Array.isArray(args) ? args : null;
      const bytes = parts ? parts.reduce((n, p) => n + p.length, 0) : 0;
      calls.push(parts ? [name, { bytes }, ...(options ? [options.headers] : [])] : [name, args]);
      if (!Object.hasOwn(answers, name)) throw `${name}: no command`;
      return answers[name](args, options);
    },
    now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
  });
  const bin = (m) => x.onBin({ data: typeof m === 'string' || m instanceof Uint8Array ? (m instanceof Uint8Array ? m.slice().buffer : m) : JSON.stringify(m) });
  const names = () => calls.map((c) => c[0]).filter((n) => n !== 'clipx_demo');
  return { x, ch, clock, control, logs, calls, changes, bin, names, item: (dir, id) => x.item(dir, id) };
}

// A host's file blob: header, chunks and end as the host frames them.
function sendFile(r, { id, offer, i, bytes, digest = sha(bytes), size = bytes.length }) {
  r.bin({ t: 'blob', id, kind: 'file', size, offer, i });
  for (let at = 0; at < bytes.length; at += 65536) r.bin(bytes.subarray(at, at + 65536));
  r.bin({ t: 'blob_end', id, sha256: digest });
}

test('a 200,000-byte clipboard image leaves as its header, four chunks and blob_end, once', async () => {
  const image = bytesOf(200000);
  const r = rig({ images: true, cmds: { clipx_image_get: () => image } });
  await r.x.syncLocal();
  const f = r.ch.frames;
  assert.deepEqual(f[0], { t: 'blob', id: 1, kind: 'image', size: 200000 });
  assert.deepEqual(f.slice(1, -1).map((c) => c.bin), [65536, 65536, 65536, 3392]);
  assert.deepEqual(Buffer.concat(f.slice(1, -1).map((c) => c.bytes)), Buffer.from(image));
  assert.deepEqual(f.at(-1), { t: 'blob_end', id: 1, sha256: sha(image) });
  assert.ok(r.logs.includes('schowek: obraz 200000 B do hosta'));
  await r.x.syncLocal();
  assert.equal(r.ch.frames.length, 6);
  // A channel that is not open sends nothing, and the image is not tried again.
  const r2 = rig({ images: true, cmds: { clipx_image_get: () => image } });
  r2.ch.readyState = 'connecting';
  await r2.x.syncLocal();
  r2.ch.readyState = 'open';
  await r2.x.syncLocal();
  assert.deepEqual(r2.ch.frames, []);
});

test('the sender waits from 262,144 bytes buffered and resumes at the 65,536-byte signal', async () => {
  const r = rig();
  r.ch.bufferedAmount = 262143;
  let passed = false;
  await r.x.drain(r.ch).then(() => { passed = true; });
  assert.equal(passed, true);
  assert.equal(r.ch.listeners('bufferedamountlow'), 0);

  r.ch.bufferedAmount = 262144;
  passed = false;
  const waiting = r.x.drain(r.ch).then(() => { passed = true; });
  await settle();
  assert.equal(passed, false);
  assert.equal(r.ch.bufferedAmountLowThreshold, 65536);
  r.ch.bufferedAmount = 65536;
  r.ch.fire('bufferedamountlow');
  await waiting;
  assert.equal(passed, true);
  assert.equal(r.ch.listeners('bufferedamountlow'), 0);
  assert.equal(r.ch.listeners('close'), 0);

  // Mid-blob: after the chunk that fills the buffer nothing goes until the signal.
  const image = bytesOf(5 * 65536);
  const q = rig({ images: true, cmds: { clipx_image_get: () => image } });
  q.ch.send = function send(x) { FakeChannel.prototype.send.call(this, x); if (typeof x !== 'string') this.bufferedAmount += x.length; };
  const run = q.x.syncLocal();
  await until(() => q.ch.frames.filter((c) => c.bin).length >= 4, 'four chunks');
  assert.equal(q.ch.frames.filter((c) => c.bin).length, 4);
  q.ch.bufferedAmount = 65536;
  q.ch.fire('bufferedamountlow');
  await settle();
  assert.equal(q.ch.frames.filter((c) => c.bin).length, 5);
  await run;
  assert.equal(q.ch.frames.at(-1).t, 'blob_end');
});

test('focus events: a file list is offered once per change, then the image once', async () => {
  const list = [{ i: 0, path: 'docs', size: 0, dir: true }, { i: 1, path: 'docs/a.txt', size: 5, dir: false },
    { i: 2, path: 'empty', size: 0, dir: false }];
  let current = list;
  const image = bytesOf(10);
  const r = rig({ files: true, images: true, cmds: { clipx_files: () => current, clipx_image_get: () => image } });
  await Promise.all([r.x.syncLocal(), r.x.syncLocal()]);
  assert.deepEqual(r.control, [{ t: 'files_offer', id: 1, files: [{ i: 0, path: 'docs', dir: true },
    { i: 1, path: 'docs/a.txt', size: 5 }, { i: 2, path: 'empty', size: 0 }] }]);
  assert.ok(r.logs.includes('pliki: oferta 1 do hosta (3 pozycji)'));
  assert.deepEqual(r.ch.frames.map((f) => f.t || 'bin'), ['blob', 'bin', 'blob_end']); // the second run reached the image
  assert.equal(r.ch.frames[0].id, 2);
  await r.x.syncLocal();
  assert.equal(r.control.length, 1);
  assert.equal(r.ch.frames.length, 3);
  current = [{ i: 0, path: 'b.txt', size: 9, dir: false }];
  await r.x.syncLocal();
  assert.deepEqual(r.control[1], { t: 'files_offer', id: 3, files: [{ i: 0, path: 'b.txt', size: 9 }] });
  // A failing clipx_files counts as an empty clipboard.
  const f = rig({ files: true, cmds: { clipx_files: () => { throw 'too_large'; } } });
  await f.x.syncLocal();
  assert.deepEqual(f.control, []);
});

test('clipboard text: at most 1,000,000 characters, a received text is not sent back', async () => {
  const state = { lastClipText: null };
  const sent = [];
  let local = 'x'.repeat(1000001);
  let allowed = true;
  const o = { allowed: () => allowed, read: async () => local, send: (m) => { sent.push(m); return true; } };
  assert.equal(await pushClipboardText(o, state), false);
  assert.equal(state.lastClipText, null);
  local = 'y'.repeat(1000000);
  assert.equal(await pushClipboardText(o, state), true);
  assert.equal(sent[0].text.length, 1000000);
  assert.equal(await pushClipboardText(o, state), false); // unchanged
  const written = [];
  await receiveClipboardText('from host', async (text) => { written.push(text); }, state);
  local = 'from host';
  assert.equal(await pushClipboardText(o, state), false);
  assert.deepEqual(written, ['from host']);
  local = 'new';
  allowed = false;
  assert.equal(await pushClipboardText(o, state), false);
  allowed = true;
  o.read = async () => { throw new Error('no clipboard'); };
  assert.equal(await pushClipboardText(o, state), false);
  o.read = async () => '';
  assert.equal(await pushClipboardText(o, state), false);
  assert.equal(sent.length, 1);
});

test('host images: checked, capped at their header and past their size, and not sent back', async () => {
  const image = bytesOf(70000, 3);
  // The clipboard gives the image back in its own encoding.
  const reencoded = bytesOf(65000, 5);
  const r = rig({ images: true, cmds: { clipx_image_set: () => null, clipx_image_get: () => reencoded } });
  r.bin({ t: 'blob', id: 2, kind: 'image', size: image.length });
  r.bin(image.subarray(0, 65536));
  r.bin(image.subarray(65536));
  r.bin({ t: 'blob_end', id: 2, sha256: sha(image) });
  await idle(r.x, 'the image on the clipboard and read back');
  assert.deepEqual(r.names(), ['clipx_image_set', 'clipx_image_get']);
  assert.deepEqual(r.calls.at(-2), ['clipx_image_set', { bytes: 70000 }]);
  assert.ok(r.logs.includes('schowek: obraz 70000 B od hosta'));
  await r.x.syncLocal(); // the same image on this clipboard now
  assert.deepEqual(r.ch.frames, []);

  // Grows past its size: dropped, its end ignored.
  r.bin({ t: 'blob', id: 3, kind: 'image', size: 10 });
  r.bin(bytesOf(8));
  r.bin(bytesOf(8));
  r.bin({ t: 'blob_end', id: 3, sha256: sha(bytesOf(16)) });
  // Over 20 MiB: refused at the header, nothing buffered.
  r.bin({ t: 'blob', id: 4, kind: 'image', size: 20971521 });
  assert.equal(r.x.rx, null);
  r.bin(bytesOf(100));
  r.bin({ t: 'blob_end', id: 4, sha256: EMPTY });
  // A wrong digest: dropped with a log line.
  r.bin({ t: 'blob', id: 5, kind: 'image', size: 4 });
  r.bin(bytesOf(4));
  r.bin({ t: 'blob_end', id: 5, sha256: EMPTY });
  // Aborted, and a frame that is no JSON.
  r.bin({ t: 'blob', id: 6, kind: 'image', size: 4 });
  r.bin({ t: 'blob_abort', id: 6 });
  r.bin('{nope');
  await idle(r.x, 'the digest check');
  assert.deepEqual(r.names(), ['clipx_image_set', 'clipx_image_get', 'clipx_image_get']);
  assert.ok(r.logs.includes('schowek: obraz od hosta - zła suma kontrolna'));
  // 20 MiB exactly is taken.
  r.bin({ t: 'blob', id: 7, kind: 'image', size: 20971520 });
  assert.equal(r.x.rx.size, 20971520);
});

const NAMED = [{ i: 0, path: 'dir', dir: true }, { i: 1, path: 'dir/a.txt', size: 3 }, { i: 2, path: 'dir/empty', size: 0 },
  { i: 3, path: 'big.bin', size: 70000 }];

test('a named host offer: prepared, streamed in order, complete once files_done and every blob have come', async () => {
  const r = rig();
  r.x.onControl({ t: 'files_offer', id: 7, files: NAMED, total: 70003, needs_approval: false });
  assert.ok(r.logs.includes('pliki: host ma w schowku ofertę 7 (4 pozycji, 70003 B)'));
  await r.x.download(7);
  assert.deepEqual(r.calls[1], ['clipx_recv_begin', { id: 7, files: [{ i: 0, path: 'dir', size: 0, dir: true },
    { i: 1, path: 'dir/a.txt', size: 3, dir: false }, { i: 2, path: 'dir/empty', size: 0, dir: false },
    { i: 3, path: 'big.bin', size: 70000, dir: false }] }]);
  assert.deepEqual(r.control, [{ t: 'files_get', id: 7 }]);
  assert.equal(r.item('from_host', 7).state, 'requesting');
  r.x.onControl({ t: 'xfer', id: 7, dir: 'from_host', files: [['dir/a.txt', 3], ['dir/empty', 0], ['big.bin', 70000]], total: 70003, done: 0, state: 'start' });
  const big = bytesOf(70000, 9);
  sendFile(r, { id: 1, offer: 7, i: 1, bytes: bytesOf(3) });
  sendFile(r, { id: 2, offer: 7, i: 2, bytes: new Uint8Array(0) });
  // files_done overtakes the last blob on the other channel.
  r.bin({ t: 'blob', id: 3, kind: 'file', size: 70000, offer: 7, i: 3 });
  r.bin(big.subarray(0, 65536));
  r.x.onControl({ t: 'files_done', id: 7 });
  r.x.onControl({ t: 'xfer', id: 7, dir: 'from_host', total: 70003, done: 70003, state: 'done' });
  await settle();
  assert.notEqual(r.item('from_host', 7).state, 'done');
  assert.ok(!r.names().includes('clipx_recv_done'));
  r.bin(big.subarray(65536));
  r.bin({ t: 'blob_end', id: 3, sha256: sha(big) });
  await settle();
  assert.deepEqual(r.calls.slice(2).map((c) => [c[0], c[2] || c[1]]), [
    ['clipx_recv_chunk', { 'x-id': '7', 'x-i': '1' }],
    ['clipx_recv_file_end', { id: 7, i: 1, sha256: sha(bytesOf(3)) }],
    ['clipx_recv_file_end', { id: 7, i: 2, sha256: EMPTY }],
    ['clipx_recv_chunk', { 'x-id': '7', 'x-i': '3' }], // a call a chunk
    ['clipx_recv_chunk', { 'x-id': '7', 'x-i': '3' }],
    ['clipx_recv_file_end', { id: 7, i: 3, sha256: sha(big) }],
    ['clipx_recv_done', { id: 7 }],
    ['clipx_files', undefined], // what is now on this clipboard is not offered back
  ]);
  assert.deepEqual(r.calls.filter((c) => c[0] === 'clipx_recv_chunk').map((c) => c[1].bytes), [3, 65536, 4464]);
  const item = r.item('from_host', 7);
  assert.equal(item.state, 'done');
  assert.equal(item.done, 70003);
  assert.equal(item.folder, 'Downloads/Tovana/2026-01-01_00-00-00-7');
  assert.ok(r.logs.includes('pliki: oferta hosta 7 odebrana'));
});

test('a named offer whose blob differs from its entry, or whose chunk fails, ends in the error row', async () => {
  // A size other than the entry's: refused at the header.
  const r = rig();
  r.x.onControl({ t: 'files_offer', id: 7, files: NAMED, total: 70003, needs_approval: false });
  await r.x.download(7);
  r.bin({ t: 'blob', id: 1, kind: 'file', size: 4, offer: 7, i: 1 });
  r.bin(bytesOf(4));
  await settle();
  assert.deepEqual(r.item('from_host', 7), { ...r.item('from_host', 7), state: 'error', reason: 'size_mismatch' });
  assert.deepEqual(r.control.at(-1), { t: 'files_cancel', id: 7 });
  assert.deepEqual(r.names(), ['clipx_recv_begin', 'clipx_recv_cancel']);
  r.x.onControl({ t: 'xfer', id: 7, dir: 'from_host', total: 0, done: 0, state: 'cancelled' });
  assert.equal(r.item('from_host', 7).state, 'error');

  // A chunk that fails on the native side ends the offer at once: the row,
  // the host told to stop, the folder discarded, the file's end never checked.
  const q = rig({ cmds: { clipx_recv_chunk: () => { throw 'write_error'; } } });
  q.x.onControl({ t: 'files_offer', id: 8, files: [{ i: 0, path: 'a', size: 3 }], total: 3, needs_approval: false });
  await q.x.download(8);
  q.x.onControl({ t: 'xfer', id: 8, dir: 'from_host', files: [['a', 3]], total: 3, done: 0, state: 'start' });
  sendFile(q, { id: 1, offer: 8, i: 0, bytes: bytesOf(3) });
  q.x.onControl({ t: 'files_done', id: 8 });
  await settle();
  assert.deepEqual(q.names(), ['clipx_recv_begin', 'clipx_recv_chunk', 'clipx_recv_cancel']);
  assert.deepEqual(q.control.at(-1), { t: 'files_cancel', id: 8 });
  assert.equal(q.item('from_host', 8).state, 'error');
  assert.equal(q.item('from_host', 8).reason, 'write_error');
  assert.ok(q.logs.includes('pliki: błąd odbioru oferty 8: write_error'));

  // A blob that grows past its size is dropped: the offer lacks the file at the end.
  const g = rig({ cmds: { clipx_recv_done: () => { throw 'incomplete'; } } });
  g.x.onControl({ t: 'files_offer', id: 9, files: [{ i: 0, path: 'a', size: 3 }], total: 3, needs_approval: false });
  await g.x.download(9);
  g.x.onControl({ t: 'xfer', id: 9, dir: 'from_host', files: [['a', 3]], total: 3, done: 0, state: 'start' });
  g.bin({ t: 'blob', id: 1, kind: 'file', size: 3, offer: 9, i: 0 });
  g.bin(bytesOf(2));
  g.bin(bytesOf(2));
  g.bin({ t: 'blob_end', id: 1, sha256: EMPTY });
  g.x.onControl({ t: 'files_done', id: 9 });
  await settle();
  assert.deepEqual(g.names(), ['clipx_recv_begin', 'clipx_recv_done']);
  assert.equal(g.item('from_host', 9).reason, 'incomplete');
});

test('an offer without names: names from the start status, early chunks held, mismatches fail', async () => {
  const r = rig();
  r.x.onControl({ t: 'files_offer', id: 5, files: [], total: 0, needs_approval: true });
  await r.x.download(5);
  assert.deepEqual(r.names(), []); // no folder without names
  assert.deepEqual(r.control, [{ t: 'files_get', id: 5 }]);
  r.x.onControl({ t: 'xfer', id: 5, dir: 'from_host', total: 0, done: 0, state: 'awaiting_host' });
  assert.equal(r.item('from_host', 5).state, 'requesting');
  // The first blob (host index 1, after a folder entry) overtakes the status.
  const a = bytesOf(70000, 4);
  sendFile(r, { id: 1, offer: 5, i: 1, bytes: a });
  await settle();
  assert.deepEqual(r.names(), []);
  r.x.onControl({ t: 'xfer', id: 5, dir: 'from_host', files: [['top/a.bin', 70000], ['top/empty', 0], ['c.txt', 2]], total: 70002, done: 0, state: 'start' });
  sendFile(r, { id: 2, offer: 5, i: 2, bytes: new Uint8Array(0) });
  sendFile(r, { id: 3, offer: 5, i: 3, bytes: bytesOf(2) });
  r.x.onControl({ t: 'files_done', id: 5 });
  await settle();
  assert.deepEqual(r.calls.slice(1).map((c) => [c[0], c[2] || c[1]]), [
    ['clipx_recv_begin', { id: 5, files: [{ i: 0, path: 'top/a.bin', size: 70000, dir: false },
      { i: 1, path: 'top/empty', size: 0, dir: false }, { i: 2, path: 'c.txt', size: 2, dir: false }] }],
    ['clipx_recv_chunk', { 'x-id': '5', 'x-i': '0' }],
    ['clipx_recv_chunk', { 'x-id': '5', 'x-i': '0' }],
    ['clipx_recv_file_end', { id: 5, i: 0, sha256: sha(a) }],
    ['clipx_recv_file_end', { id: 5, i: 1, sha256: EMPTY }],
    ['clipx_recv_chunk', { 'x-id': '5', 'x-i': '2' }],
    ['clipx_recv_file_end', { id: 5, i: 2, sha256: sha(bytesOf(2)) }],
    ['clipx_recv_done', { id: 5 }],
    ['clipx_files', undefined],
  ]);
  assert.equal(r.item('from_host', 5).state, 'done');
  assert.deepEqual(r.item('from_host', 5).files, [['top/a.bin', 70000], ['top/empty', 0], ['c.txt', 2]]);

  // A blob whose size is not its name's.
  const m = rig();
  m.x.onControl({ t: 'files_offer', id: 5, files: [], total: 0, needs_approval: true });
  await m.x.download(5);
  sendFile(m, { id: 1, offer: 5, i: 0, bytes: bytesOf(3) });
  m.x.onControl({ t: 'xfer', id: 5, dir: 'from_host', files: [['a', 4]], total: 4, done: 0, state: 'start' });
  m.x.onControl({ t: 'files_done', id: 5 });
  await settle();
  assert.deepEqual(m.names(), ['clipx_recv_cancel']); // no folder is made for it
  assert.equal(m.item('from_host', 5).reason, 'size_mismatch');
  assert.deepEqual(m.control.at(-1), { t: 'files_cancel', id: 5 });

  // More than 16 MiB before the names: given up at once.
  const h = rig();
  h.x.onControl({ t: 'files_offer', id: 6, files: [], total: 0, needs_approval: true });
  await h.x.download(6);
  h.bin({ t: 'blob', id: 1, kind: 'file', size: MAX_HELD + 65536, offer: 6, i: 0 });
  const piece = new Uint8Array(65536);
  for (let k = 0; k < MAX_HELD / 65536; k++) h.bin(piece);
  assert.equal(h.item('from_host', 6).state, 'requesting');
  h.bin(piece);
  await settle();
  assert.equal(h.item('from_host', 6).state, 'error');
  assert.equal(h.item('from_host', 6).reason, 'no_names');
  assert.deepEqual(h.names(), ['clipx_recv_cancel']);
  assert.equal(h.x.rounds.get(6).slots[0].held.length, MAX_HELD / 65536 + 1); // freed with the round
});

test('files_done waits for a blob that never ends only while "clip-bin" stays busy', async () => {
  const r = rig({ cmds: { clipx_recv_done: () => { throw 'incomplete'; } } });
  r.x.onControl({ t: 'files_offer', id: 7, files: [{ i: 0, path: 'a', size: 5 }], total: 5, needs_approval: false });
  await r.x.download(7);
  r.x.onControl({ t: 'xfer', id: 7, dir: 'from_host', files: [['a', 5]], total: 5, done: 0, state: 'start' });
  r.bin({ t: 'blob', id: 1, kind: 'file', size: 5, offer: 7, i: 0 });
  r.x.onControl({ t: 'files_done', id: 7 });
  r.clock.advance(QUIET_MS - 1);
  r.bin(bytesOf(1));
  r.clock.advance(QUIET_MS - 1);
  await settle();
  assert.ok(!r.names().includes('clipx_recv_done'));
  r.clock.advance(1);
  await settle();
  assert.equal(r.item('from_host', 7).state, 'error');
  assert.equal(r.item('from_host', 7).reason, 'incomplete');
});

test('waiting for the host: no_answer after 20 s, timeout after 75 s with approval, no_channel when unsent', async () => {
  const r = rig();
  r.x.onControl({ t: 'files_offer', id: 1, files: [{ i: 0, path: 'a', size: 1 }], total: 1, needs_approval: false });
  r.x.onControl({ t: 'files_offer', id: 2, files: [], total: 0, needs_approval: true });
  await r.x.download(1);
  await r.x.download(2);
  r.clock.advance(WAIT_MS - 1);
  assert.equal(r.item('from_host', 1).state, 'requesting');
  r.clock.advance(1);
  assert.deepEqual([r.item('from_host', 1).state, r.item('from_host', 1).reason], ['error', 'no_answer']);
  assert.ok(r.logs.includes('pliki: brak odpowiedzi hosta na pobranie oferty 1'));
  r.x.onControl({ t: 'xfer', id: 2, dir: 'from_host', total: 0, done: 0, state: 'awaiting_host' });
  r.clock.advance(WAIT_APPROVAL_MS - WAIT_MS - 1);
  assert.equal(r.item('from_host', 2).state, 'requesting');
  r.clock.advance(1);
  assert.deepEqual([r.item('from_host', 2).state, r.item('from_host', 2).reason], ['error', 'timeout']);
  // An answer stops the wait.
  r.x.onControl({ t: 'files_offer', id: 3, files: [], total: 0, needs_approval: false });
  await r.x.download(3);
  r.x.onControl({ t: 'xfer', id: 3, dir: 'from_host', files: [['a', 1]], total: 1, done: 0, state: 'start' });
  r.clock.advance(WAIT_APPROVAL_MS);
  assert.equal(r.item('from_host', 3).state, 'start');

  const v = view();
  v.render(r.x.list());
  assert.deepEqual(v.rows().slice(0, 2), [
    ['a · 1 kB', 'The remote computer did not respond (copying from it may be turned off)'],
    ['Files were copied on the remote computer · 0 kB', 'Nobody approved the copy on the remote computer'],
  ]);

  const u = rig({ sendOk: false });
  u.x.onControl({ t: 'files_offer', id: 4, files: [], total: 0, needs_approval: false });
  await u.x.download(4);
  assert.deepEqual([u.item('from_host', 4).state, u.item('from_host', 4).reason], ['error', 'no_channel']);
  assert.ok(u.logs.includes('pliki: żądanie pobrania oferty 4 NIE wysłane (kanał zamknięty)'));

  // A folder that cannot be prepared: the error row, nothing asked of the host.
  const b = rig({ cmds: { clipx_recv_begin: () => { throw 'bad_path'; } } });
  b.x.onControl({ t: 'files_offer', id: 5, files: [{ i: 0, path: '../x', size: 1 }], total: 1, needs_approval: false });
  await b.x.download(5);
  assert.deepEqual([b.item('from_host', 5).state, b.item('from_host', 5).reason], ['error', 'bad_path']);
  assert.deepEqual(b.control, []);
});

test('cancels: the host revokes or cancels, the user cancels either direction', async () => {
  const r = rig({ files: true, cmds: { clipx_files: () => [{ i: 0, path: 'a', size: 1, dir: false }] } });
  r.x.onControl({ t: 'files_offer', id: 1, files: [], total: 0, needs_approval: true });
  r.x.onControl({ t: 'files_offer', id: 2, files: [], total: 0, needs_approval: true });
  await r.x.download(1);
  await r.x.download(2);
  r.x.onControl({ t: 'files_cancel', id: 1, reason: 'revoked' });
  r.x.onControl({ t: 'files_cancel', id: 2, reason: 'cancelled' });
  await settle();
  const v = view();
  v.render(r.x.list());
  assert.deepEqual(v.rows().map((x) => x[1]), ['Copying files was turned off on the remote computer', 'cancelled']);
  assert.equal(v.el('xfer-rows').children[0].className, 'xfer-row err');
  assert.deepEqual(r.names(), ['clipx_recv_cancel', 'clipx_recv_cancel']);
  assert.ok(r.logs.includes('pliki: transfer 1 przerwany (revoked)'));
  r.clock.advance(WAIT_APPROVAL_MS);
  assert.equal(r.item('from_host', 1).reason, 'revoked');

  // Our own offer, cancelled by the host: streaming stops.
  await r.x.syncLocal();
  const mine = r.x.myOffer.id;
  r.x.onControl({ t: 'xfer', id: mine, dir: 'to_host', files: [['a', 1]], total: 1, done: 0, state: 'start' });
  r.x.onControl({ t: 'files_cancel', id: mine });
  assert.equal(r.x.myOffer, null);
  assert.equal(r.item('to_host', mine).state, 'cancelled');
  r.x.onControl({ t: 'files_get', id: mine });
  await settle();
  assert.deepEqual(r.ch.frames, []);

  // The user cancels a download.
  r.x.onControl({ t: 'files_offer', id: 9, files: [], total: 0, needs_approval: false });
  await r.x.download(9);
  r.x.cancel('from_host', 9);
  await settle();
  assert.deepEqual(r.control.at(-1), { t: 'files_cancel', id: 9 });
  assert.equal(r.item('from_host', 9).state, 'cancelled');
  assert.equal(r.calls.at(-1)[0], 'clipx_recv_cancel');
});

test('the page\'s offer streams on files_get: in order, never past its size, stopping when replaced', async () => {
  const data = { 0: bytesOf(100000, 1), 2: new Uint8Array(0), 3: bytesOf(10, 3) };
  // Item 3 grew on disk since it was listed: 12 bytes now, 10 announced.
  const disk = { 0: data[0], 2: data[2], 3: bytesOf(12, 3), 4: bytesOf(100000, 4) };
  const read = { 0: [], 3: [] };
  const r = rig({
    files: true,
    cmds: {
      clipx_files: () => [{ i: 0, path: 'a', size: 100000, dir: false }, { i: 1, path: 'd', size: 0, dir: true },
        { i: 2, path: 'd/e', size: 0, dir: false }, { i: 3, path: 'g', size: 10, dir: false },
        // Shrank to 100,000 bytes since it was listed.
        { i: 4, path: 'h', size: 300000, dir: false }],
      clipx_read: ({ i, offset }) => { (read[i] ||= []).push(offset); return disk[i].slice(offset, offset + 65536); },
      // The native running hash: whatever was read in order.
      clipx_read_sha: ({ i }) => sha(disk[i]),
    },
  });
  await r.x.syncLocal();
  r.x.onControl({ t: 'files_get', id: 999 }); // not ours
  r.x.onControl({ t: 'files_get', id: 1 });
  await until(() => r.ch.frames.length >= 13, 'the offer streamed');
  const f = r.ch.frames;
  assert.deepEqual(f.map((x) => x.t || x.bin), ['blob', 65536, 34464, 'blob_end', 'blob', 'blob_end', 'blob', 10, 'blob_end',
    'blob', 65536, 34464, 'blob_end']);
  assert.deepEqual(f[0], { t: 'blob', id: 2, kind: 'file', size: 100000, offer: 1, i: 0 });
  assert.deepEqual(f[3], { t: 'blob_end', id: 2, sha256: sha(data[0]) });
  assert.deepEqual(f[4], { t: 'blob', id: 3, kind: 'file', size: 0, offer: 1, i: 2 });
  assert.deepEqual(f[5], { t: 'blob_end', id: 3, sha256: sha(data[2]) });
  assert.deepEqual(f[8], { t: 'blob_end', id: 4, sha256: sha(data[3]) }); // the bytes sent, not the file now
  assert.deepEqual(read[0], [0, 65536]);
  // Read ahead, then on from where the short read ended.
  assert.deepEqual(read[4], [0, 65536, 131072, 196608, 262144, 100000, 165536, 231072, 296608]);
  assert.deepEqual(f[12], { t: 'blob_end', id: 5, sha256: sha(disk[4]) });
  assert.deepEqual(Buffer.concat([f[10].bytes, f[11].bytes]), Buffer.from(disk[4]));
  assert.ok(r.logs.includes('pliki: host pobiera naszą ofertę 1 (5 pozycji)'));
  assert.ok(r.logs.some((l) => l.startsWith('pliki: wysłano a (100000 B, sha256 ') && l.endsWith('...)')));

  // A read that fails ends the offer's streaming; a replaced offer stops between items.
  const q = rig({
    files: true,
    cmds: {
      clipx_files: () => [{ i: 0, path: 'a', size: 3, dir: false }, { i: 1, path: 'b', size: 3, dir: false }],
      clipx_read: () => { throw 'read_error'; },
    },
  });
  await q.x.syncLocal();
  q.x.onControl({ t: 'files_get', id: 1 });
  await settle();
  assert.deepEqual(q.ch.frames.map((x) => x.t || x.bin), ['blob']);
});

test('an upload cancelled under way ends its blob at once, and the next offer\'s blobs come after it', async () => {
  const disk = { big: bytesOf(300000, 5), next: bytesOf(100000, 6) };
  let list = [{ i: 0, path: 'big', size: 300000, dir: false }];
  const r = rig({
    files: true,
    cmds: {
      clipx_files: () => list,
      clipx_read: ({ i, offset }) => disk[list[i].path].slice(offset, offset + 65536),
      clipx_read_sha: ({ i }) => sha(disk[list[i].path]),
    },
  });
  await r.x.syncLocal();
  // The channel is full: the upload waits for room, and is cancelled meanwhile.
  r.ch.bufferedAmount = 300000;
  r.x.onControl({ t: 'files_get', id: 1 });
  await until(() => r.ch.listeners('bufferedamountlow') === 1, 'the upload waiting for room');
  r.x.cancel('to_host', 1);
  list = [{ i: 0, path: 'next', size: 100000, dir: false }];
  await r.x.syncLocal();
  r.x.onControl({ t: 'files_get', id: 3 });
  await settle();
  r.ch.bufferedAmount = 0;
  r.ch.fire('bufferedamountlow');
  await until(() => r.ch.frames.some((f) => f.t === 'blob_end'), 'the next offer streamed');
  const f = r.ch.frames;
  assert.deepEqual(f.map((x) => x.t || x.bin), ['blob', 'blob_abort', 'blob', 65536, 34464, 'blob_end']);
  assert.deepEqual(f[1], { t: 'blob_abort', id: 2 });
  assert.deepEqual(f[2], { t: 'blob', id: 4, kind: 'file', size: 100000, offer: 3, i: 0 });
  assert.deepEqual(f[5], { t: 'blob_end', id: 4, sha256: sha(disk.next) });
  assert.ok(r.logs.includes('pliki: wysyłanie big przerwane'));
});

function view() {
  class El {
    constructor(tag) { this.tagName = tag; this.children = []; this.hidden = false; this.textContent = ''; this.className = ''; this.l = {}; }
    addEventListener(n, f) { (this.l[n] ||= []).push(f); }
    click() { for (const f of this.l.click || []) f({}); }
    appendChild(c) { this.children.push(c); }
    replaceChildren(...c) { this.children = c; }
  }
  const els = {};
  const el = (id) => (els[id] ||= new El(id));
  el('xfer-chip').hidden = true;
  el('xfer-panel').hidden = true;
  const clock = new FakeClock();
  const calls = [];
  const toasts = [];
  const v = createTransferView({
    el, make: (tag) => new El(tag), t, toast: (x) => toasts.push(x), now: clock.now, setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout, download: (id) => calls.push(['download', id]), cancel: (d, id) => calls.push(['cancel', d, id]),
    reveal: (f) => calls.push(['reveal', f]),
  });
  const rows = () => el('xfer-rows').children.map((row) => row.children.slice(0, 2).map((c) => c.textContent));
  return { ...v, el, clock, calls, toasts, rows };
}

const row = (over) => ({ id: 1, dir: 'from_host', files: [], needsApproval: false, total: 0, done: 0, state: 'offer', at: 1000000, ...over });

test('the offer chip: three named files, one file, none named with approval; it stays until replaced, taken or cancelled', () => {
  const v = view();
  v.render([row({ id: 1, files: [['a', 1], ['b/c', 2], ['d', 3]] })]);
  assert.equal(v.el('xfer-chip-text').textContent, '3 files copied on the remote computer');
  assert.equal(v.el('xfer-chip').hidden, false);
  v.render([row({ id: 1, files: [['a', 1], ['b/c', 2], ['d', 3]] }), row({ id: 2, files: [['dir/one.txt', 1]] })]);
  assert.equal(v.el('xfer-chip-text').textContent, 'Copied on the remote computer: one.txt');
  v.render([row({ id: 3, needsApproval: true })]);
  assert.equal(v.el('xfer-chip-text').textContent, 'Files were copied on the remote computer (needs approval there)');
  v.render([row({ id: 4, count: 2 })]);
  assert.equal(v.el('xfer-chip-text').textContent, '2 files copied on the remote computer');
  // Time alone never takes the offer away, nor do the page's own redraws.
  v.clock.advance(60000);
  v.render([row({ id: 4, count: 2 })]);
  assert.equal(v.el('xfer-chip').hidden, false);
  v.el('xfer-chip-save').click();
  assert.equal(v.el('xfer-chip').hidden, true);
  assert.deepEqual(v.calls, [['download', 4]]);
  v.render([row({ id: 4, count: 2 })]); // the same offer again: taken, no new chip
  assert.equal(v.el('xfer-chip').hidden, true);
  // What the offer's item goes through, and whether the chip still offers it.
  const cases = [
    ['a newer offer', [row({ id: 5 }), row({ id: 6, files: [['n.txt', 1]] })], false, 'Copied on the remote computer: n.txt'],
    ['asked for', [row({ id: 6, state: 'requesting' })], true],
    ['cancelled by the host', [row({ id: 7 })], false],
    ['cancelled by the host', [row({ id: 7, state: 'cancelled' })], true],
    ['an older offer back on top', [row({ id: 8 }), row({ id: 9, state: 'error' })], false],
    ['the session ended', [], true],
  ];
  for (const [what, list, hidden, text] of cases) {
    v.render(list);
    assert.equal(v.el('xfer-chip').hidden, hidden, what);
    if (text) assert.equal(v.el('xfer-chip-text').textContent, text, what);
  }
  v.render([row({ id: 5 })]); // a new session forgets the shown offer
  assert.equal(v.el('xfer-chip').hidden, false);
  v.hideChip();
  assert.equal(v.el('xfer-chip').hidden, true);
});

test('the panel: running and recent rows, the last four, title, buttons, toast once, rows expire after 15 s', () => {
  const v = view();
  const now = v.clock.now();
  const list = [
    row({ id: 1, state: 'done', files: [['x/f.txt', 1500]], total: 1500, done: 1500, folder: 'Downloads/Tovana/d1', at: now }),
    row({ id: 2, state: 'progress', files: [['a', 1], ['b', 2]], total: 2000000, done: 1000000, at: now }),
    row({ id: 3, dir: 'to_host', state: 'requesting', total: 0, at: now }),
    row({ id: 4, state: 'requesting', needsApproval: true, count: 3, at: now }),
    row({ id: 5, state: 'error', reason: 'weird', at: now }),
    row({ id: 6, state: 'odd', at: now }),
  ];
  v.render(list);
  assert.deepEqual(v.rows(), [
    ['2 files · 2.0 MB', '50%'],
    ['0 files · 0 kB', 'waiting for the remote computer...'],
    ['3 files · 0 kB', 'waiting for approval on the remote computer...'],
    ['Files were copied on the remote computer · 0 kB', 'Error: weird'],
  ]);
  assert.equal(v.el('xfer-title').textContent, 'Copying from the remote computer to this one');
  const first = v.el('xfer-rows').children[0];
  assert.equal(first.children[2].value, 0.5);
  first.children[3].click();
  assert.deepEqual(v.calls, [['cancel', 'from_host', 2]]);
  assert.deepEqual(v.toasts, ['Files saved in Downloads/Tovana - also ready to paste (Ctrl+V)']);

  v.render([list[0], list[2]]);
  assert.equal(v.el('xfer-title').textContent, 'Copying to the remote computer');
  const done = v.el('xfer-rows').children[0];
  assert.deepEqual(v.rows()[0], ['f.txt · 2 kB', 'done']);
  done.children[2].click();
  assert.deepEqual(v.calls.at(-1), ['reveal', 'Downloads/Tovana/d1']);
  assert.equal(v.toasts.length, 1);
  v.el('xfer-close').click();
  assert.equal(v.el('xfer-panel').hidden, true);
  v.clock.advance(ROW_KEEP_MS - 1);
  v.render([list[0]]);
  assert.equal(v.el('xfer-panel').hidden, false);
  v.clock.advance(1);
  v.render([list[0]]);
  assert.equal(v.el('xfer-panel').hidden, true);
});

// The host lists an upload's files only in its "start" status and tells a
// nameless download's size only while it asks its user.
test('the panel: names, counts and title from what the page knows of each transfer', async () => {
  const upload = [{ i: 0, path: 'report.pdf', size: 120000, dir: false }];
  const many = [{ i: 0, path: 'a', size: 1000, dir: false }, { i: 1, path: 'd', dir: true }, { i: 2, path: 'd/b', size: 2000, dir: false }];
  const cases = [
    { what: 'a finished upload', local: upload,
      steps: [{ t: 'xfer', id: 1, dir: 'to_host', files: [['report.pdf', 120000]], total: 120000, done: 0, state: 'start' },
        { t: 'xfer', id: 1, dir: 'to_host', files: [], total: 120000, done: 60000, state: 'progress' },
        { t: 'xfer', id: 1, dir: 'to_host', files: [], total: 120000, done: 120000, state: 'done' }],
      rows: [['report.pdf · 120 kB', 'done']], title: 'Copying to the remote computer' },
    { what: 'an upload the host reports without its start', local: many,
      steps: [{ t: 'xfer', id: 1, dir: 'to_host', files: [], total: 3000, done: 1000, state: 'progress' }],
      rows: [['2 files · 3 kB', '33%']], title: 'Copying to the remote computer' },
    { what: 'a nameless download waiting for approval',
      steps: [{ t: 'files_offer', id: 5, files: [], total: 0, needs_approval: true }, 'download 5',
        { t: 'xfer', id: 5, dir: 'from_host', files: [], total: 301000, done: 0, state: 'awaiting_host' }],
      rows: [['Files were copied on the remote computer · 301 kB', 'waiting for approval on the remote computer...']],
      title: 'Copying from the remote computer to this one' },
    { what: 'a finished download beside a finished upload, the upload last', local: upload,
      steps: [{ t: 'files_offer', id: 5, files: [{ i: 0, path: 'x.txt', size: 10 }], total: 10 }, 'download 5',
        { t: 'xfer', id: 5, dir: 'from_host', files: [['x.txt', 10]], total: 10, done: 10, state: 'cancelled' },
        { t: 'xfer', id: 1, dir: 'to_host', files: [], total: 120000, done: 120000, state: 'done' }],
      rows: [['x.txt · 1 kB', 'cancelled'], ['report.pdf · 120 kB', 'done']], title: 'Copying to the remote computer' },
  ];
  for (const c of cases) {
    const r = rig({ files: Boolean(c.local), cmds: { clipx_files: () => c.local || [] } });
    if (c.local) await r.x.syncLocal();
    for (const step of c.steps) {
      if (typeof step === 'string') await r.x.download(Number(step.split(' ')[1]));
      else r.x.onControl(step);
    }
    const v = view();
    v.render(r.x.list());
    assert.deepEqual(v.rows(), c.rows, c.what);
    assert.equal(v.el('xfer-title').textContent, c.title, c.what);
  }
});

test('formatSize', () => {
  const cases = [[0, '0 kB'], [1, '1 kB'], [999, '1 kB'], [1001, '2 kB'], [999999, '1000 kB'], [1000000, '1.0 MB'],
    [256000000, '256.0 MB'], [999999999, '1000.0 MB'], [1000000000, '1.0 GB'], [4294967296, '4.3 GB']];
  for (const [n, want] of cases) assert.equal(formatSize(n), want, String(n));
});

test('a finished download: done, Show and the toast once, not offered back; reset empties it', async () => {
  const r = rig({ files: true, cmds: { clipx_files: () => [{ i: 0, path: 'a', size: 0, dir: false }] } });
  r.x.onControl({ t: 'files_offer', id: 3, files: [{ i: 0, path: 'a', size: 0 }], total: 0, needs_approval: false });
  await r.x.download(3);
  r.x.onControl({ t: 'xfer', id: 3, dir: 'from_host', files: [['a', 0]], total: 0, done: 0, state: 'start' });
  sendFile(r, { id: 1, offer: 3, i: 0, bytes: new Uint8Array(0) });
  r.x.onControl({ t: 'files_done', id: 3 });
  await settle();
  const v = view();
  v.render(r.x.list());
  v.render(r.x.list());
  assert.deepEqual(v.rows(), [['a · 0 kB', 'done']]);
  assert.equal(v.toasts.length, 1);
  await r.x.syncLocal(); // the received file is on this clipboard now
  assert.deepEqual(r.control, [{ t: 'files_get', id: 3 }]);
  r.x.reset();
  assert.deepEqual(r.changes.at(-1), []);
  assert.deepEqual(r.x.list(), []);
});

test('test mode: the first host offer is fetched 500 ms later, the local offer 1,500 ms after caps', async () => {
  const r = rig({ files: true, cmds: { clipx_demo: () => ({ offer: true, autoget: true }), clipx_files: () => [{ i: 0, path: 'a', size: 1, dir: false }] } });
  await settle();
  r.x.onControl({ t: 'files_offer', id: 4, files: [], total: 0, needs_approval: false });
  r.x.onControl({ t: 'files_offer', id: 5, files: [], total: 0, needs_approval: false });
  r.clock.advance(499);
  assert.deepEqual(r.control, []);
  r.clock.advance(1);
  await settle();
  assert.deepEqual(r.control, [{ t: 'files_get', id: 4 }]);
  r.x.afterAuth();
  r.clock.advance(1500);
  await settle();
  assert.equal(r.control.at(-1).t, 'files_offer');
});

test('chunk writes: one chunk a call in arrival order, at most eight unanswered, the file end after their answers', async () => {
  const pending = [];
  const bodies = [];
  // A body as the bridge sends it, its parts joined.
  const joined = (b) => Buffer.concat(Array.isArray(b) ? b : [b]);
  const r = rig({ cmds: { clipx_recv_chunk: (b) => { bodies.push(joined(b)); return new Promise((res) => pending.push(res)); } } });
  const size = 20 * WRITE_BATCH + 5;
  r.x.onControl({ t: 'files_offer', id: 2, files: [{ i: 0, path: 'a', size }], total: size, needs_approval: false });
  await r.x.download(2);
  r.x.onControl({ t: 'xfer', id: 2, dir: 'from_host', files: [['a', size]], total: size, done: 0, state: 'start' });
  const bytes = bytesOf(size);
  sendFile(r, { id: 1, offer: 2, i: 0, bytes });
  r.x.onControl({ t: 'files_done', id: 2 });
  await settle();
  assert.equal(pending.length, 8);
  const issued = () => r.names().filter((n) => n === 'clipx_recv_chunk').length;
  for (let n = 0; n < 30 && issued() < 21; n++) {
    pending.splice(0).forEach((res) => res(null));
    await settle();
    assert.ok(pending.length <= 8);
  }
  assert.ok(pending.length > 0);
  assert.ok(!r.names().includes('clipx_recv_file_end'));
  pending.splice(0).forEach((res) => res(null));
  await settle();
  assert.deepEqual(r.names().slice(1), [...Array(21).fill('clipx_recv_chunk'), 'clipx_recv_file_end', 'clipx_recv_done', 'clipx_files']);
  assert.deepEqual(bodies.map((b) => b.length), [...Array(20).fill(WRITE_BATCH), 5]);
  assert.deepEqual(Buffer.concat(bodies), Buffer.from(bytes));
});

// The "done" counts of the blob_ack frames the page sent for blob `id`.
const acksOf = (r, id) => r.ch.frames.filter((f) => f.t === 'blob_ack' && f.id === id).map((f) => f.done);

test('acknowledgements: a host that takes them hears of each write once the bridge answered it, never before', async () => {
  const pending = [];
  const r = rig({ acks: true, cmds: { clipx_recv_chunk: (b) => new Promise((res) => pending.push(() => res(null))) } });
  const size = 3 * WRITE_BATCH + 5;
  r.x.onControl({ t: 'files_offer', id: 2, files: [{ i: 0, path: 'a', size }], total: size, needs_approval: false });
  await r.x.download(2);
  assert.deepEqual(r.control, [{ t: 'files_get', id: 2, ack: true }]);
  r.x.onControl({ t: 'xfer', id: 2, dir: 'from_host', files: [['a', size]], total: size, done: 0, state: 'start' });
  sendFile(r, { id: 5, offer: 2, i: 0, bytes: bytesOf(size) });
  await settle();
  assert.equal(pending.length, 4);
  // Arrived is not written: nothing is acknowledged while every write is out.
  assert.deepEqual(acksOf(r, 5), []);
  assert.equal(r.x.queued, size);
  const answered = [];
  let written = 0;
  for (const n of [WRITE_BATCH, WRITE_BATCH, WRITE_BATCH, 5]) {
    pending.shift()();
    written += n;
    await settle();
    answered.push(written);
    assert.deepEqual(acksOf(r, 5), answered, `after ${written} bytes written`);
  }
  r.x.onControl({ t: 'files_done', id: 2 });
  await settle();
  assert.equal(r.item('from_host', 2).state, 'done');
  assert.deepEqual(acksOf(r, 5), [WRITE_BATCH, 2 * WRITE_BATCH, 3 * WRITE_BATCH, size]);
  assert.equal(r.x.queued, 0);
  assert.equal(r.x.queuedMost, size);
});

test('acknowledgements: bytes let go count as well, and a host without them hears none', async () => {
  const size = 2 * WRITE_BATCH + 7;
  const cases = [
    { what: 'a name this computer cannot hold', acks: true, path: 'bad:name', cmds: {}, told: [size], writes: 0 },
    { what: 'a write that fails', acks: true, path: 'a', cmds: { clipx_recv_chunk: () => { throw 'no_space'; } }, told: [size], writes: 1 },
    { what: 'a host without blob_ack', acks: false, path: 'a', cmds: {}, told: [], writes: 3 },
    { what: 'a host that says nothing of it', acks: undefined, path: 'a', cmds: {}, told: [], writes: 3 },
  ];
  for (const c of cases) {
    const r = rig({ acks: c.acks, cmds: c.cmds });
    r.x.onControl({ t: 'files_offer', id: 3, files: [{ i: 0, path: c.path, size }, { i: 1, path: 'b', size: 1 }], total: size + 1, needs_approval: false });
    await r.x.download(3);
    assert.deepEqual(r.control[0], c.acks ? { t: 'files_get', id: 3, ack: true } : { t: 'files_get', id: 3 }, c.what);
    r.x.onControl({ t: 'xfer', id: 3, dir: 'from_host', files: [[c.path, size], ['b', 1]], total: size + 1, done: 0, state: 'start' });
    sendFile(r, { id: 8, offer: 3, i: 0, bytes: bytesOf(size) });
    await settle();
    assert.equal(r.names().filter((n) => n === 'clipx_recv_chunk').length, c.writes, c.what);
    // The blob's count ends at its size: the host's window is free again.
    const told = acksOf(r, 8);
    assert.deepEqual(told.slice(-1), c.told, c.what);
    assert.ok(told.every((d, k) => k === 0 || d > told[k - 1]), `${c.what}: counts only grow`);
    assert.ok(!r.ch.frames.some((f) => f.t === 'blob_ack' && f.id !== 8), c.what);
  }
});
