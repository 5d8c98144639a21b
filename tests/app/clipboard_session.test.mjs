// Two instances of the program on two displays: the second's viewer window
// in a session that the first accepted with "Full control" (files may go to
// the host, the host's files need its approval). With xclip on both displays:
// text copied on either side arrives on the other's clipboard and not back;
// files copied on the viewer's side (one empty) land on the host's clipboard;
// the host's folder (a nested and an empty file) and a 300 kB file show the
// viewer's chip, "Save to Downloads" asks the host's user, Allow lets them
// stream into Downloads/Tovana/<date>-<id>/ and onto the viewer's clipboard;
// the host's image arrives with its size; a huge picture from the viewer
// arrives whole on the host's clipboard, and the host's windows keep
// answering while it decodes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileScope, skipWithout, scaled } from '../support/harness.mjs';
import { hostFiles, viewerFiles } from '../support/clip_files.mjs';
import { XCLIP, ownClipboard, readClipboard, until, uriList, parseUriList, pngOf, pngSize, flatPng, pngOneColour } from '../support/xclip.mjs';
import { acceptWindowTitle, viewerSkip, waitState } from './app_support.mjs';

const files = fileScope('clipboard-session');
const skip = viewerSkip || skipWithout(XCLIP);
const sha = (b) => createHash('sha256').update(b).digest('hex');
const text = async (display) => {
  const b = await readClipboard(display, 'UTF8_STRING');
  return b === null ? null : String(b);
};

test('clipboard text, files and an image between two instances in a Full control session', { skip, timeout: scaled(300000) }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const host = await s.app({ signalUrl: signal.url, name: 'host' });
  const { id } = await waitState(host, await host.page(), 'online', 60000);
  const viewer = await s.app({ signalUrl: signal.url, name: 'viewer', env: { TQV_DEMO_CONNECT: id } });
  const page = await viewer.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${id}`), { what: 'the viewer page', ms: 60000 });

  await host.waitWindows(acceptWindowTitle, { count: 1, ms: 60000 });
  const accept = await host.page((x) => x.url.startsWith('farlin://app/accept.html?session='), { what: 'the accept page' });
  await host.waitInPage(accept, `document.getElementById('btn-accept').textContent === 'Accept'`, { ms: 30000, what: 'the countdown to end' });
  await accept.evaluate(`(document.getElementById('scam-ok').click(), document.querySelector('[data-profile=full]').click(),
    document.getElementById('btn-accept').click(), true)`);
  await viewer.waitInPage(page, 'window.tqvTransfer && window.tqvTransfer.d.canFilesToHost() && window.tqvTransfer.d.canImages()',
    { ms: 60000, what: 'connected, with files and images allowed' });
  await page.evaluate(`(() => {
    const c = window.tqvViewer.connection;
    const host = c.cb.host;
    window.clipIn = [];
    c.cb.host = (m) => { if (m.t === 'clip') window.clipIn.push(m.text); return host(m); };
  })()`);
  const focus = () => page.evaluate("window.dispatchEvent(new Event('focus'))");

  // Text, each way, and not back.
  await ownClipboard(s, viewer.display, 'copied on the viewer');
  await focus();
  await until(async () => (await text(host.display)) === 'copied on the viewer', 20000, 'the viewer\'s text on the host');
  await ownClipboard(s, host.display, 'copied on the host');
  await until(async () => (await text(viewer.display)) === 'copied on the host', 20000, 'the host\'s text on the viewer');
  await focus();
  await new Promise((r) => setTimeout(r, 2000));
  assert.deepEqual(await page.evaluate('window.clipIn'), ['copied on the host']);
  assert.equal(await page.evaluate('window.tqvViewer.connection.sent.clip'), 1);

  // Files copied on the viewer's side.
  const mine = viewerFiles(s);
  await ownClipboard(s, viewer.display, uriList(mine.paths), 'text/uri-list');
  await focus();
  const landed = await until(async () => {
    const list = parseUriList((await readClipboard(host.display, 'text/uri-list')) || '');
    return list.length === 2 ? list : null;
  }, 30000, 'the files on the host\'s clipboard');
  mine.check(landed);

  // Files copied on the host: the chip, the host's approval, the download.
  const theirs = hostFiles(s);
  await ownClipboard(s, host.display, uriList(theirs.paths), 'text/uri-list');
  const chip = await viewer.waitInPage(page,
    "!document.getElementById('xfer-chip').hidden && document.getElementById('xfer-chip-text').textContent", { ms: 30000, what: 'the offer chip' });
  assert.equal(chip, 'Files were copied on the remote computer (needs approval there)');
  await page.evaluate("document.getElementById('xfer-chip-save').click()");
  await host.waitInPage(accept, "!document.getElementById('file-request').hidden", { ms: 20000, what: 'the file request in the dialog' });
  await viewer.waitInPage(page, "document.getElementById('xfer-rows').textContent.includes('waiting for approval on the remote computer...')",
    { ms: 10000, what: 'the waiting row' });
  await accept.evaluate("(document.getElementById('btn-file-allow').click(), true)");
  const done = await viewer.waitInPage(page,
    "(() => { const x = window.tqvTransfer.list().find((i) => i.dir === 'from_host' && (i.state === 'done' || i.state === 'error')); return x ? JSON.stringify(x) : null; })()",
    { ms: 60000, what: 'the download finished' });
  const item = JSON.parse(done);
  assert.equal(item.state, 'done', done);
  const root = join(viewer.home, 'Downloads', 'Tovana');
  assert.ok(item.folder.startsWith(root + '/'), item.folder);
  assert.match(basename(item.folder), /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d+$/);
  theirs.checkSaved(item.folder);
  const uris = await until(() => readClipboard(viewer.display, 'text/uri-list'), 10000, 'the file list on the viewer');
  assert.deepEqual(parseUriList(uris), [join(item.folder, 'F'), join(item.folder, 'big.bin')]);

  // The same files copied again on the host: one new offer (the first copy
  // made no second one meanwhile), and its chip; copied again as soon as
  // that offer shows, once more.
  const offersNow = () => page.evaluate("window.tqvTransfer.list().filter((i) => i.dir === 'from_host').map((i) => i.id)");
  await ownClipboard(s, host.display, uriList(theirs.paths), 'text/uri-list');
  const again = await viewer.waitInPage(page,
    `(() => { const x = window.tqvTransfer.list().filter((i) => i.dir === 'from_host' && i.state === 'offer');
      return x.length === 1 && x[0].id !== ${item.id} && !document.getElementById('xfer-chip').hidden && x[0].id; })()`,
    { ms: 15000, what: 'a new offer for the same files copied again' });
  assert.deepEqual((await offersNow()).sort((a, b) => a - b), [item.id, again].sort((a, b) => a - b));
  await ownClipboard(s, host.display, uriList(theirs.paths), 'text/uri-list');
  const third = await viewer.waitInPage(page,
    `(() => { const x = window.tqvTransfer.list().filter((i) => i.dir === 'from_host' && ![${item.id}, ${again}].includes(i.id));
      return x.length > 0 && x.map((i) => i.id); })()`,
    { ms: 15000, what: 'a new offer for the files copied again at once' });
  assert.equal(third.length, 1, `one offer for one copy: ${third}`);

  // An image copied on the host.
  const w = 48;
  const h = 20;
  const rgba = randomBytes(w * h * 4);
  for (let k = 3; k < rgba.length; k += 4) rgba[k] = 255;
  await ownClipboard(s, host.display, pngOf(w, h, rgba), 'image/png');
  const png = await until(async () => {
    const b = await readClipboard(viewer.display, 'image/png');
    return pngSize(b) ? b : null;
  }, 20000, 'the host\'s image on the viewer');
  assert.deepEqual(pngSize(png), [w, h]);

  // A flat 8192 x 8192 picture from the viewer (a small file, seconds of
  // decoding): the host's main window keeps answering its bridge calls
  // until the picture is on the host's clipboard and three watcher cycles
  // later. Decoding such a picture on the window thread held it for
  // seconds; the bound, 1 s or four times the slowest answer of a quiet
  // spell just before on a machine slower than that, still catches that and
  // leaves room for a loaded machine's scheduling (answers of 400 ms were
  // seen at load 30).
  const main = await host.page();
  const startProbe = () => main.evaluate(`(() => {
    const p = window.probe = { stop: false, slowest: 0, calls: [] };
    p.done = (async () => {
      while (!p.stop) {
        const t = performance.now();
        await window.farlin.invoke('get_status');
        p.slowest = Math.max(p.slowest, performance.now() - t);
        p.calls.push([performance.timeOrigin + t, performance.now() - t]);
        await new Promise((r) => setTimeout(r, 10));
      }
      return p.slowest;
    })();
    return true;
  })()`);
  const stopProbe = () => main.evaluate('(window.probe.stop = true, window.probe.done)', 120000);
  await startProbe();
  await new Promise((r) => setTimeout(r, 3000));
  const quiet = await stopProbe();
  const flat = await flatPng(8192, 8192, [40, 90, 200, 255]);
  await startProbe();
  const sent = await page.evaluate(`(async () => {
    const bytes = Uint8Array.from(atob('${flat.toString('base64')}'), (c) => c.charCodeAt(0));
    const x = window.tqvTransfer;
    return x.sendBlob({ id: x.nextId++, kind: 'image', size: bytes.length }, bytes, '${sha(flat)}');
  })()`);
  assert.equal(sent, true);
  // While the host decodes the picture (from the first line of the log to
  // the second), a bridge call of its main window round-trips.
  const hostLog = join(host.dataDir, 'logs', 'tqv.log');
  const logText = () => (existsSync(hostLog) ? readFileSync(hostLog, 'utf8') : '');
  const logged = (line) => logText().includes(line);
  const refused = () => logText().split('\n').filter((l) => /schowek: (niepoprawny PNG|obraz \d+x\d+ od podgladu ponad limit)/.test(l));
  await until(() => logged('schowek: dekodowanie obrazu 8192x8192 od podgladu') || refused().length, 60000,
    'the host decoding the picture');
  assert.deepEqual(refused(), [], 'the host refused the picture');
  let answeredWhileDecoding = false;
  while (!answeredWhileDecoding && !logged('schowek: obraz 8192x8192 od podgladu')) {
    const status = await main.evaluate("window.farlin.invoke('get_status').then(() => true)");
    answeredWhileDecoding = status === true && !logged('schowek: obraz 8192x8192 od podgladu');
  }
  assert.ok(answeredWhileDecoding, 'no bridge call of the host\'s main window came back while it decoded the picture');
  // The picture on the host's clipboard, whole: its size, and every pixel
  // the one colour sent.
  const arrived = await until(async () => {
    const b = await readClipboard(host.display, 'image/png');
    const size = pngSize(b);
    return size && size[0] === 8192 ? b : null;
  }, 60000, 'the viewer\'s 8192 x 8192 picture on the host\'s clipboard');
  assert.deepEqual(await pngOneColour(arrived), { width: 8192, height: 8192, colour: [40, 90, 200, 255] });
  await new Promise((r) => setTimeout(r, 3000));
  const slowest = await stopProbe();
  // The slowest call that overlapped the decoding (from the host log's times
  // of its two lines), and the slowest after it, for the record.
  const at = (line) => 1000 * Number((logText().split('\n').find((l) => l.includes(line)) || 'NaN').split(' ')[0]);
  const from = at('schowek: dekodowanie obrazu 8192x8192 od podgladu');
  const to = at('schowek: obraz 8192x8192 od podgladu');
  const calls = await main.evaluate('window.probe.calls');
  const worst = (keep) => calls.filter(keep).reduce((m, [, ms]) => Math.max(m, ms), 0).toFixed(1);
  t.diagnostic(`the slowest bridge call of the host's main window: ${worst(([s, ms]) => s + ms >= from && s <= to)} ms while ` +
    `the picture decoded (${(to - from).toFixed(0)} ms), ${worst(([s]) => s > to)} ms after it, ${slowest.toFixed(1)} ms ` +
    `in all (quiet: ${quiet.toFixed(1)} ms)`);
  assert.ok(slowest <= Math.max(scaled(1000), 4 * quiet), `the host's main page answered after ${slowest} ms (quiet: ${quiet} ms)`);
});
