// The host clipboard reaches a Chromium viewer through the real session:
// the test host's clipboard is set and read over its stdin, the watcher
// polls it once a second, texts and offers come on "control", images as
// blobs on "clip-bin". What was on the clipboard at authorisation and what
// the viewer sent itself never comes back; the permissions gate each kind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, skipWithout, built, chromiumPath, scaled } from '../support/harness.mjs';
import { sessionRig, connectViewer } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = skipWithout(hostBinary, chromiumPath, '/usr/bin/mkfifo');

const files = fileScope('e2e-clipboard');
const rig = sessionRig(files, { skip });

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const viewerState = () => window.viewerState;
// Longer than one watcher cycle (1 s), so a cycle has seen the clipboard.
const CYCLE = 1500;

function connect(s, perm, beforeViewer) {
  return connectViewer(s, { ...rig, binary: hostBinary, beforeViewer,
    hostArgs: ['--width', '320', '--height', '240', '--perm', perm] });
}

// The first "control" message that `pred` (a function, run in the page) accepts.
function waitControl(s, page, pred, what, ms = 15000) {
  return s.waitInPage(page, (src) => window.viewerState.control.find(eval(src)) || null,
    { arg: pred.toString(), ms, what, describe: viewerState });
}
const control = (s, page) => s.evaluate(page, () => window.viewerState.control, null, 5000, 'control messages');
const clipBin = (s, page) => s.evaluate(page, () => window.clipBlobs(), null, 5000, 'clip-bin blobs');

// The host clipboard as the platform reads it.
function hostClipboard(s, host) {
  return s.wait(host.ask({ t: 'clipboard_get' }, (m) => m.t === 'clipboard', 10000, '"clipboard"'), 10000, 'clipboard_get');
}

// A folder with files at two depths, names that sort by bytes ("A" before
// "a.txt"), a link and a FIFO (both left out), and a file beside it.
function fileTree(dir) {
  const top = join(dir, 'zestaw');
  mkdirSync(join(top, 'A'), { recursive: true });
  writeFileSync(join(top, 'A', 'x.bin'), randomBytes(70000));
  writeFileSync(join(top, 'b.txt'), '0123456789');
  writeFileSync(join(top, 'a.txt'), 'abc');
  symlinkSync(join(top, 'b.txt'), join(top, 'link'));
  execFileSync('/usr/bin/mkfifo', [join(top, 'fifo')], { timeout: 5000 });
  writeFileSync(join(dir, 'solo.txt'), 'solo!');
  const entries = [
    { i: 0, path: 'zestaw', size: 0, dir: true },
    { i: 1, path: 'zestaw/A', size: 0, dir: true },
    { i: 2, path: 'zestaw/A/x.bin', size: 70000, dir: false },
    { i: 3, path: 'zestaw/a.txt', size: 3, dir: false },
    { i: 4, path: 'zestaw/b.txt', size: 10, dir: false },
    { i: 5, path: 'solo.txt', size: 5, dir: false },
  ];
  return { paths: [top, join(dir, 'solo.txt')], entries, total: 70018 };
}

// Opaque pixels (see decodePng) of a size that is not a multiple of anything
// in particular; random, so that the PNG needs more than one chunk.
function testImage(w = 191, h = 127) {
  const rgba = randomBytes(w * h * 4);
  for (let i = 3; i < rgba.length; i += 4) rgba[i] = 255;
  return { w, h, rgba, sha256: createHash('sha256').update(rgba).digest('hex') };
}

test('host clipboard to the viewer: texts, an image, a file offer, nothing echoed', { skip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const { host, page } = await connect(s, 'input,clipboard,files,files_from_host', async (h) => {
    h.send({ t: 'clipboard_set', text: 'już był' });
  });
  await waitControl(s, page, (m) => m.t === 'caps', 'caps', 30000);
  await delay(CYCLE);

  // A new text on the host arrives within about a second; the one that was
  // there at authorisation never does.
  let at = Date.now();
  host.send({ t: 'clipboard_set', text: 'nowy z hosta' });
  await waitControl(s, page, (m) => m.t === 'clip' && m.text === 'nowy z hosta', 'clip "nowy z hosta"');
  const latency = Date.now() - at;
  console.log(`host text set -> clip at the viewer: ${latency} ms`);
  assert.ok(latency < scaled(3000), `${latency} ms`);

  // The viewer's text lands on the host clipboard and is not sent back.
  await s.evaluate(page, () => window.sendControl({ t: 'clip', text: 'z podglądu ✓' }), null, 5000, 'send clip');
  for (const deadline = Date.now() + scaled(10000); ;) {
    if ((await hostClipboard(s, host)).text === 'z podglądu ✓') break;
    assert.ok(Date.now() < deadline, 'the viewer text reaches the host clipboard');
    await delay(100);
  }
  await delay(CYCLE);
  host.send({ t: 'clipboard_set', text: 'znacznik' });
  await waitControl(s, page, (m) => m.t === 'clip' && m.text === 'znacznik', 'clip "znacznik"');
  assert.deepEqual((await control(s, page)).filter((m) => m.t === 'clip').map((m) => m.text), ['nowy z hosta', 'znacznik']);

  // An image: one blob, in chunks of at most 64 KiB, whose digest matches
  // blob_end and whose PNG decodes to exactly the pixels set.
  const img = testImage();
  at = Date.now();
  host.send({ t: 'clipboard_set', image: { w: img.w, h: img.h, rgba: img.rgba.toString('base64') } });
  assert.deepEqual((await hostClipboard(s, host)).image, { w: img.w, h: img.h, rgba_sha256: img.sha256 });
  const got = await s.waitInPage(page, () => { const b = window.clipBlobs(); return b.blobs.length ? b : null; },
    { ms: 15000, what: 'an image blob', describe: () => window.clipBlobs() });
  console.log(`host image set -> blob at the viewer: ${Date.now() - at} ms`);
  assert.equal(got.blobs.length, 1);
  assert.deepEqual(got.stray, []);
  const [blob] = got.blobs;
  assert.deepEqual(Object.keys(blob.header), ['t', 'id', 'kind', 'size']);
  assert.equal(blob.header.kind, 'image');
  assert.equal(blob.chunks.reduce((a, b) => a + b, 0), blob.header.size);
  assert.ok(blob.chunks.length > 1, `chunks ${blob.chunks}`);
  assert.ok(blob.chunks.slice(0, -1).every((n) => n === 65536) && blob.chunks.at(-1) <= 65536, `chunks ${blob.chunks}`);
  assert.deepEqual(blob.end, { t: 'blob_end', id: blob.header.id, sha256: blob.sha256 });
  const decoded = await s.evaluate(page, () => window.decodeBlob(0), null, 10000, 'decode the PNG');
  assert.deepEqual(decoded, { w: img.w, h: img.h, rgba_sha256: img.sha256 });

  // A folder and a file: one offer with the walk's entries, links and
  // special files left out, sorted by name bytes, with the total.
  const tree = fileTree(s.temp('tqv-clip-offer-'));
  host.send({ t: 'clipboard_set', files: tree.paths });
  const offer = await waitControl(s, page, (m) => m.t === 'files_offer', 'files_offer');
  // (needs_approval is written only when true.)
  assert.deepEqual(offer, { t: 'files_offer', id: offer.id, files: tree.entries, total: tree.total });
  // Offers and blobs take their ids from one counter.
  assert.ok(offer.id > blob.header.id, `offer ${offer.id} after blob ${blob.header.id}`);
  const event = await s.wait(host.waitFor((m) => m.t === 'transfer' && m.id === offer.id, 10000, 'transfer'), 10000, 'transfer');
  assert.equal(event.state, 'offered');
  // Nothing else came on "clip-bin".
  assert.equal((await clipBin(s, page)).blobs.length, 1);
});

test('without clipboard and files_from_host: no text, no image, an offer without names', { skip, timeout: scaled(90000) }, async (t) => {
  const s = files.scope(t);
  const { host, page } = await connect(s, 'input,files');
  await waitControl(s, page, (m) => m.t === 'caps', 'caps', 30000);
  await delay(CYCLE);
  host.send({ t: 'clipboard_set', text: 'bez uprawnienia' });
  await delay(CYCLE);
  const img = testImage(16, 9);
  host.send({ t: 'clipboard_set', image: { w: img.w, h: img.h, rgba: img.rgba.toString('base64') } });
  await delay(CYCLE);
  const tree = fileTree(s.temp('tqv-clip-offer-'));
  host.send({ t: 'clipboard_set', files: tree.paths });

  // The watcher's cycles run in order: once the offer is here, the text and
  // the image have been looked at and held back.
  const offer = await waitControl(s, page, (m) => m.t === 'files_offer', 'files_offer');
  assert.deepEqual(offer, { t: 'files_offer', id: offer.id, files: [], total: 0, needs_approval: true });
  assert.deepEqual((await control(s, page)).filter((m) => m.t === 'clip'), []);
  const bin = await clipBin(s, page);
  assert.deepEqual(bin, { blobs: [], stray: [], open: null });
  // The host side knows what it holds back: the event is "available".
  const event = await s.wait(host.waitFor((m) => m.t === 'transfer' && m.id === offer.id, 10000, 'transfer'), 10000, 'transfer');
  assert.equal(event.state, 'available');
  assert.match(host.stderr, /oferta \d+ - 6 pozycji, 70018 B \(bez nazw, za zgoda hosta\)/);
});
