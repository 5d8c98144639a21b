// The desktop program's viewer window keeps the clipboards of a session in
// step with the test host: text both ways and not back again, files copied
// on the viewer's display (xclip) land on the host's clipboard, the host's
// files (a folder with a nested and an empty file, and a 300 kB file), shown
// without names until the host allows them, are saved under
// Downloads/Tovana and put on the viewer's X clipboard, and the host's image
// arrives there with its size. The test host grants input, clipboard and
// files, not files_from_host, so its files need its approval (given at once).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { basename, join } from 'node:path';
import { fileScope, skipWithout, built, scaled } from '../support/harness.mjs';
import { hostFiles, viewerFiles } from '../support/clip_files.mjs';
import { XCLIP, ownClipboard, readClipboard, until, uriList, parseUriList, pngSize } from '../support/xclip.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const appBinary = built('src', 'farlin-remote-test');
const skip = skipWithout(hostBinary, appBinary, XCLIP, '/usr/bin/Xvfb', '/usr/bin/dbus-daemon');
const files = fileScope('app-clipboard');

async function hostClipboard(host) {
  const from = host.events.length;
  host.send({ t: 'clipboard_get' });
  return host.waitFor((m) => m.t === 'clipboard' && host.events.indexOf(m) >= from, 10000, '"clipboard"');
}

test('clipboard text, files and an image between the viewer window and the host', { skip, timeout: scaled(300000) }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const cache = s.temp('tqv-host-cache-');
  const host = s.host(hostBinary, ['--signal', signal.url, '--width', '320', '--height', '240', '--perm', 'input,clipboard,files'],
    { env: { XDG_CACHE_HOME: cache } });
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const app = await s.app({ signalUrl: signal.url, env: { TQV_DEMO_CONNECT: id } });
  const viewer = await app.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${id}`), { what: 'the viewer page', ms: 60000 });
  await app.waitInPage(viewer, 'window.tqvTransfer && window.tqvTransfer.d.canFilesToHost() && window.tqvTransfer.d.canImages()',
    { ms: 60000, what: 'connected, with files and images allowed' });
  // Every clipboard text that the host sends to the page.
  await viewer.evaluate(`(() => {
    const c = window.tqvViewer.connection;
    const host = c.cb.host;
    window.clipIn = [];
    c.cb.host = (m) => { if (m.t === 'clip') window.clipIn.push(m.text); return host(m); };
  })()`);
  const focus = () => viewer.evaluate("window.dispatchEvent(new Event('focus'))");
  const display = app.display;

  // Text copied here goes to the host once the window gets the focus.
  await ownClipboard(s, display, 'hello from the viewer');
  await focus();
  await until(async () => (await hostClipboard(host)).text === 'hello from the viewer', 20000, 'the text on the host');
  // From the host, onto this display; and neither comes back.
  host.send({ t: 'clipboard_set', text: 'hello from the host' });
  await until(async () => String(await readClipboard(display, 'UTF8_STRING')) === 'hello from the host', 20000, 'the host\'s text here');
  await focus();
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(await viewer.evaluate('window.clipIn'), ['hello from the host']);
  assert.equal(await viewer.evaluate('window.tqvViewer.connection.sent.clip'), 1);
  assert.equal((await hostClipboard(host)).text, 'hello from the host');

  // Files copied here (one of them empty): offered at the focus, on the host's clipboard with their bytes.
  const mine = viewerFiles(s);
  await ownClipboard(s, display, uriList(mine.paths), 'text/uri-list');
  await focus();
  const landed = await until(async () => {
    const c = await hostClipboard(host);
    return c.files && c.files.length === 2 ? c.files : null;
  }, 30000, 'the files on the host\'s clipboard');
  mine.check(landed);

  // The host's files: the chip without names, saved once the host allows it.
  const theirs = hostFiles(s);
  host.send({ t: 'clipboard_set', files: theirs.paths });
  const chip = await app.waitInPage(viewer,
    "!document.getElementById('xfer-chip').hidden && document.getElementById('xfer-chip-text').textContent", { ms: 20000, what: 'the offer chip' });
  assert.equal(chip, 'Files were copied on the remote computer (needs approval there)');
  await viewer.evaluate("document.getElementById('xfer-chip-save').click()");
  const done = await app.waitInPage(viewer,
    "(() => { const x = window.tqvTransfer.list().find((i) => i.dir === 'from_host' && (i.state === 'done' || i.state === 'error')); return x ? JSON.stringify(x) : null; })()",
    { ms: 60000, what: 'the download finished' });
  const item = JSON.parse(done);
  assert.equal(item.state, 'done', done);
  const root = join(app.home, 'Downloads', 'Tovana');
  assert.ok(item.folder.startsWith(root + '/'), item.folder);
  assert.match(basename(item.folder), /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d+$/);
  theirs.checkSaved(item.folder);
  const uris = String(await until(() => readClipboard(display, 'text/uri-list'), 10000, 'a file list here'));
  assert.deepEqual(parseUriList(uris), [join(item.folder, 'F'), join(item.folder, 'big.bin')]);
  const row = await viewer.evaluate("document.getElementById('xfer-rows').textContent");
  assert.match(row, /done/);
  // What arrived is on this clipboard now, and is not offered back.
  await focus();
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await viewer.evaluate("window.tqvTransfer.list().filter((i) => i.dir === 'to_host').length"), 1);

  // The host's image, with its size.
  const w = 40;
  const h = 30;
  const rgba = randomBytes(w * h * 4);
  for (let k = 3; k < rgba.length; k += 4) rgba[k] = 255;
  host.send({ t: 'clipboard_set', image: { w, h, rgba: rgba.toString('base64') } });
  const png = await until(async () => {
    const b = await readClipboard(display, 'image/png');
    return b && b.length > 0 ? b : null;
  }, 20000, 'the host\'s image here');
  assert.deepEqual(pngSize(png), [w, h]);
});
