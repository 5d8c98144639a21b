// Two instances of the program on two displays: the second's viewer window
// in a session that the first accepted with "Full control" (files may go to
// the host, the host's files need its approval). With xclip on both displays:
// text copied on either side arrives on the other's clipboard and not back;
// files copied on the viewer's side (one empty) land on the host's clipboard;
// the host's folder (a nested and an empty file) and a 300 kB file show the
// viewer's chip, "Save to Downloads" asks the host's user, Allow lets them
// stream into Downloads/Tovana/<date>-<id>/ and onto the viewer's clipboard;
// the host's image arrives with its size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileScope, skipWithout } from '../support/harness.mjs';
import { XCLIP, ownClipboard, readClipboard, until, uriList, parseUriList, pngOf, pngSize } from '../support/xclip.mjs';
import { acceptWindowTitle, viewerSkip, waitState } from './app_support.mjs';

const files = fileScope('clipboard-session');
const skip = viewerSkip || skipWithout(XCLIP);
const sha = (b) => createHash('sha256').update(b).digest('hex');
const text = async (display) => {
  const b = await readClipboard(display, 'UTF8_STRING');
  return b === null ? null : String(b);
};

function listTree(dir, prefix = '') {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
    d.isDirectory() ? [`${prefix}${d.name}/`, ...listTree(join(dir, d.name), `${prefix}${d.name}/`)] : [`${prefix}${d.name}`]);
}

test('clipboard text, files and an image between two instances in a Full control session', { skip, timeout: 300000 }, async (t) => {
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
  const mine = s.temp('tqv-viewer-files-');
  const a = randomBytes(100000);
  writeFileSync(join(mine, 'a.bin'), a);
  writeFileSync(join(mine, 'empty.txt'), '');
  await ownClipboard(s, viewer.display, uriList([join(mine, 'a.bin'), join(mine, 'empty.txt')]), 'text/uri-list');
  await focus();
  const landed = await until(async () => {
    const list = parseUriList((await readClipboard(host.display, 'text/uri-list')) || '');
    return list.length === 2 ? list : null;
  }, 30000, 'the files on the host\'s clipboard');
  assert.deepEqual(landed.map((p) => basename(p)), ['a.bin', 'empty.txt']);
  assert.equal(sha(readFileSync(landed[0])), sha(a));
  assert.equal(readFileSync(landed[1]).length, 0);

  // Files copied on the host: the chip, the host's approval, the download.
  const theirs = s.temp('tqv-host-files-');
  mkdirSync(join(theirs, 'F', 'sub'), { recursive: true });
  const nested = randomBytes(1234);
  const big = randomBytes(300000);
  writeFileSync(join(theirs, 'F', 'sub', 'n.txt'), nested);
  writeFileSync(join(theirs, 'F', 'empty'), '');
  writeFileSync(join(theirs, 'big.bin'), big);
  await ownClipboard(s, host.display, uriList([join(theirs, 'F'), join(theirs, 'big.bin')]), 'text/uri-list');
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
  assert.deepEqual(listTree(item.folder).sort(), ['F/', 'F/empty', 'F/sub/', 'F/sub/n.txt', 'big.bin']);
  assert.equal(sha(readFileSync(join(item.folder, 'F', 'sub', 'n.txt'))), sha(nested));
  assert.equal(readFileSync(join(item.folder, 'F', 'empty')).length, 0);
  assert.equal(sha(readFileSync(join(item.folder, 'big.bin'))), sha(big));
  const uris = await until(() => readClipboard(viewer.display, 'text/uri-list'), 10000, 'the file list on the viewer');
  assert.deepEqual(parseUriList(uris), [join(item.folder, 'F'), join(item.folder, 'big.bin')]);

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
});
