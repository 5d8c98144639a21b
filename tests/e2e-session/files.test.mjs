// Files between a Chromium viewer and the test host through the real
// session: the viewer's files arrive intact below the host's private clip
// folder and on the host clipboard; the host's copied files are served on
// request (the test host allows every request) as blobs on "clip-bin" with
// the page's own flow control on the sending side. Both directions are
// checked by SHA-256.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, skipWithout, built, chromiumPath, scaled } from '../support/harness.mjs';
import { sessionPages, connectViewer } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = skipWithout(hostBinary, chromiumPath);

const files = fileScope('e2e-files');
let signal;
let pages;
let context;

before(async () => {
  if (skip) return;
  signal = await files.signalServer();
  pages = await sessionPages(files);
  context = await files.chromium();
});

const MiB = 1024 * 1024;
const BIG = 50 * MiB;
const EMPTY_SHA = createHash('sha256').digest('hex');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const viewerState = () => window.viewerState;

// A session with every transfer permission; received files go below `cache`.
async function connect(s) {
  const cache = s.temp('tqv-files-cache-');
  const { host, page } = await connectViewer(s, { binary: hostBinary, signal, pages, context,
    hostArgs: ['--width', '320', '--height', '240', '--perm', 'input,clipboard,files,files_from_host'],
    env: { XDG_CACHE_HOME: cache } });
  await waitControl(s, page, (m) => m.t === 'caps', 'caps', 30000);
  const session = await s.evaluate(page, () => window.viewerState.session, null, 5000, 'session id');
  // The offer folders of this session.
  const offers = join(cache, 'farlin-remote', 'clip', session.replace(/[^A-Za-z0-9-]/g, ''));
  return { host, page, cache, offers };
}

// The first "control" message that `pred` (run in the page, with `arg`) accepts.
function waitControl(s, page, pred, what, ms = 20000, arg = null) {
  return s.waitInPage(page, ([src, a]) => window.viewerState.control.find((m) => eval(src)(m, a)) || null,
    { arg: [pred.toString(), arg], ms, what, describe: viewerState });
}
const sendControl = (s, page, msg) => s.evaluate(page, (m) => window.sendControl(m), msg, 5000, `send ${msg.t}`);

async function hostClipboard(s, host) {
  const from = host.events.length;
  host.send({ t: 'clipboard_get' });
  return s.wait(host.waitFor((m) => m.t === 'clipboard' && host.events.indexOf(m) >= from, 10000, '"clipboard"'), 10000, 'clipboard_get');
}

// Every file below a folder, as paths relative to it.
function listTree(dir, prefix = '') {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
    d.isDirectory() ? [`${prefix}${d.name}/`, ...listTree(join(dir, d.name), `${prefix}${d.name}/`)] : [`${prefix}${d.name}`]);
}

test('viewer to host: 50 MiB and a zero-byte file intact; a wrong digest and "../evil" leave nothing', { skip, timeout: scaled(240000) }, async (t) => {
  const s = files.scope(t);
  const { host, page, offers, cache } = await connect(s);

  const entries = [
    { i: 0, path: 'duzy.bin', size: BIG, dir: false },
    { i: 1, path: 'sub', size: 0, dir: true },
    { i: 2, path: 'sub/pusty.txt', size: 0, dir: false },
  ];
  await sendControl(s, page, { t: 'files_offer', id: 1, files: entries });
  await waitControl(s, page, (m) => m.t === 'files_get' && m.id === 1, 'files_get 1');
  const at = Date.now();
  const sent = await s.evaluate(page, ([o, f]) => window.sendFiles(o, f), [1, [{ i: 0, size: BIG }, { i: 2, size: 0 }]],
    180000, 'send the files of offer 1');
  await waitControl(s, page, (m) => m.t === 'xfer' && m.id === 1 && m.state === 'done', 'xfer done 1', 180000);
  console.log(`viewer -> host: ${BIG / MiB} MiB in ${Date.now() - at} ms`);
  const folder = join(offers, '1');
  assert.equal(sha256(readFileSync(join(folder, 'duzy.bin'))), sent[0].sha256);
  assert.equal(statSync(join(folder, 'sub', 'pusty.txt')).size, 0);
  assert.equal(sent[1].sha256, EMPTY_SHA);
  // The top-level items are on the host clipboard, the folder's file is not.
  assert.deepEqual((await hostClipboard(s, host)).files, [join(folder, 'duzy.bin'), join(folder, 'sub')]);
  const states = host.events.filter((m) => m.t === 'transfer' && m.id === 1).map((m) => m.state);
  assert.equal(states[0], 'start');
  assert.equal(states.at(-1), 'done');

  // A wrong digest: the offer is cancelled with "checksum", its file is gone.
  await sendControl(s, page, { t: 'files_offer', id: 2, files: [{ i: 0, path: 'zly.bin', size: 1000, dir: false }] });
  await waitControl(s, page, (m) => m.t === 'files_get' && m.id === 2, 'files_get 2');
  await s.evaluate(page, ([o, f]) => window.sendFiles(o, f), [2, [{ i: 0, size: 1000, digest: 'wrong' }]], 20000, 'send offer 2');
  await waitControl(s, page, (m) => m.t === 'files_cancel' && m.id === 2, 'files_cancel 2');
  assert.deepEqual((await s.evaluate(page, () => window.viewerState.control, null, 5000, 'control')).filter((m) => m.id === 2 && m.t === 'files_cancel'),
    [{ t: 'files_cancel', id: 2, reason: 'checksum' }]);
  assert.equal(existsSync(join(offers, '2', 'zly.bin')), false);

  // A path out of the folder is refused before anything is made.
  await sendControl(s, page, { t: 'files_offer', id: 3, files: [{ i: 0, path: '../evil', size: 4, dir: false }] });
  const refused = await waitControl(s, page, (m) => m.t === 'files_cancel' && m.id === 3, 'files_cancel 3');
  assert.equal(refused.reason, 'bad_path');
  assert.equal(existsSync(join(offers, '3')), false);
  assert.ok(!listTree(cache).some((p) => p.includes('evil')), listTree(cache).join(', '));
  assert.deepEqual(listTree(offers).sort(), ['1/', '1/duzy.bin', '1/sub/', '1/sub/pusty.txt']);
});

test('host to viewer: 50 MiB and a zero-byte file on request, an image between the file blobs', { skip, timeout: scaled(240000) }, async (t) => {
  const s = files.scope(t);
  const { host, page } = await connect(s);
  const dir = s.temp('tqv-files-host-');
  const big = randomBytes(BIG);
  const after = randomBytes(4 * MiB);
  writeFileSync(join(dir, 'duzy.bin'), big);
  writeFileSync(join(dir, 'pusty.bin'), '');
  writeFileSync(join(dir, 'potem.bin'), after);
  host.send({ t: 'clipboard_set', files: ['duzy.bin', 'pusty.bin', 'potem.bin'].map((n) => join(dir, n)) });
  const offer = await waitControl(s, page, (m) => m.t === 'files_offer', 'files_offer', 20000);
  assert.deepEqual(offer.files.map((f) => [f.path, f.size]), [['duzy.bin', BIG], ['pusty.bin', 0], ['potem.bin', 4 * MiB]]);

  const at = Date.now();
  await sendControl(s, page, { t: 'files_get', id: offer.id });
  // While the first file streams, an image goes on the host clipboard.
  await s.waitInPage(page, () => { const b = window.clipBlobs(); return b.open && b.open.kind === 'file' ? b.open : null; },
    { ms: 30000, what: 'the first file blob under way', describe: () => window.clipBlobs() });
  const w = 64;
  const h = 48;
  const rgba = randomBytes(w * h * 4);
  for (let i = 3; i < rgba.length; i += 4) rgba[i] = 255;
  host.send({ t: 'clipboard_set', image: { w, h, rgba: rgba.toString('base64') } });
  // files_done may come before the last blob has ended (separate streams):
  // the viewer finishes the offer once it has come and all three file blobs
  // have ended, never by waiting out a quiet "clip-bin".
  const finished = await s.waitInPage(page, (id) => window.viewerState.offersFinished[id] || null,
    { arg: offer.id, ms: 180000, what: 'the offer finished at the viewer', describe: () => [window.clipBlobs(), window.viewerState.control.slice(-4)] });
  console.log(`host -> viewer: ${BIG / MiB + 4} MiB in ${Date.now() - at} ms; file blobs ended when files_done came: ${finished.endedAtDone} of 3`);
  const { endedAtDone, ...outcome } = finished;
  assert.deepEqual(outcome, { id: offer.id, expected: 3, ended: 3, complete: true, by: 'blobs' });
  assert.ok(endedAtDone <= 3, String(endedAtDone));
  await waitControl(s, page, (m, id) => m.t === 'xfer' && m.id === id && m.state === 'done', 'xfer done', 20000, offer.id);
  const image = await s.waitInPage(page, () => { const b = window.clipBlobs(); return b.blobs.find((x) => x.header.kind === 'image') ? b : null; },
    { ms: 20000, what: 'the image blob', describe: () => window.clipBlobs() });

  // Whole blobs only: nothing outside a blob, nothing left open.
  assert.deepEqual(image.stray, []);
  assert.equal(image.open, null);
  const kinds = image.blobs.map((b) => (b.header.kind === 'image' ? 'image' : `file ${b.header.i}`));
  console.log(`clip-bin order: ${kinds.join(', ')}`);
  const fileBlobs = image.blobs.filter((b) => b.header.kind === 'file');
  assert.deepEqual(fileBlobs.map((b) => [b.header.offer, b.header.i, b.header.size]),
    [[offer.id, 0, BIG], [offer.id, 1, 0], [offer.id, 2, 4 * MiB]]);
  assert.deepEqual(fileBlobs.map((b) => b.sha256), [sha256(big), EMPTY_SHA, sha256(after)]);
  assert.deepEqual(fileBlobs.map((b) => b.end.sha256), fileBlobs.map((b) => b.sha256));
  const imageAt = kinds.indexOf('image');
  assert.ok(imageAt > 0 && imageAt < kinds.length - 1, `the image between the file blobs: ${kinds.join(', ')}`);
  const decoded = await s.evaluate(page, (i) => window.decodeBlob(i), imageAt, 10000, 'decode the image');
  assert.deepEqual(decoded, { w, h, rgba_sha256: sha256(rgba) });
  // On "control": the question to the host user, start, files_done once, done.
  const control = await s.evaluate(page, () => window.viewerState.control, null, 5000, 'control');
  const ofOffer = control.filter((m) => m.id === offer.id && m.t !== 'files_offer')
    .map((m) => (m.t === 'xfer' ? `xfer ${m.state}` : m.t)).filter((x) => x !== 'xfer progress');
  assert.deepEqual(ofOffer, ['xfer awaiting_host', 'xfer start', 'files_done', 'xfer done']);

  const states = host.events.filter((m) => m.t === 'transfer' && m.id === offer.id && m.dir === 'from_host').map((m) => m.state);
  assert.deepEqual(states.filter((x) => x !== 'progress'), ['offered', 'request', 'start', 'done']);
});
