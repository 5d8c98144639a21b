// Clipboard and files of the sizes people copy, between the desktop
// program's viewer window and the test host: texts of 70,000 characters and
// folders of 2,000 files each way (longer than one data-channel message)
// with the control channel still open after them; files whose names the
// other side cannot hold left out and named, two files of one name both
// kept; an upload offered after a cancelled one; a full disk on either
// side stopped with its reason and nothing left behind; a download onto a
// disk slower than the link held in the page no further than the host's
// window; and the viewer window closed in the middle of a download ends the
// host's session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, truncateSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileScope, skipWithout, built, scaled } from '../support/harness.mjs';
import { listTree } from '../support/clip_files.mjs';
import { XCLIP, ownClipboard, readClipboard, until, uriList } from '../support/xclip.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const appBinary = built('src', 'farlin-remote-test');
const wmClose = built('tests', 'app', 'tqv_wm_close');
const skip = skipWithout(hostBinary, appBinary, XCLIP, '/usr/bin/Xvfb', '/usr/bin/dbus-daemon');
const asRoot = process.getuid?.() === 0;
const files = fileScope('app-transfer-size');
const MiB = 1024 * 1024;
const sha = (b) => createHash('sha256').update(b).digest('hex');

// The test host and the program's viewer window in a session with it; the
// host grants `perm`, its received files go below `cache`.
async function session(s, { perm = 'input,clipboard,files', cache = s.temp('tqv-host-cache-'), appEnv = {} } = {}) {
  const signal = await s.signalServer();
  const host = s.host(hostBinary, ['--signal', signal.url, '--width', '320', '--height', '240', '--perm', perm],
    { env: { XDG_CACHE_HOME: cache } });
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const app = await s.app({ signalUrl: signal.url, env: { TQV_DEMO_CONNECT: id, ...appEnv } });
  const viewer = await app.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${id}`), { what: 'the viewer page', ms: 60000 });
  await app.waitInPage(viewer, 'window.tqvTransfer && window.tqvTransfer.d.canFilesToHost()',
    { ms: 60000, what: 'connected, with files allowed' });
  const started = await host.waitFor((m) => m.t === 'session_started', 5000, '"session_started"');
  const focus = () => viewer.evaluate("window.dispatchEvent(new Event('focus'))");
  const hostClipboard = async () => {
    const from = host.events.length;
    host.send({ t: 'clipboard_get' });
    return host.waitFor((m) => m.t === 'clipboard' && host.events.indexOf(m) >= from, 10000, '"clipboard"');
  };
  // The page's transfer of `dir` and `id` (or the last of `dir`) once `pred` holds for it.
  const row = (dir, pred, what, ms = 60000, id = null) => app.waitInPage(viewer, `(() => {
    const list = window.tqvTransfer.list().filter((i) => i.dir === '${dir}' && (${id === null} || i.id === ${id}));
    const x = list[list.length - 1];
    return x && (${pred})(x) ? JSON.stringify(x) : null;
  })()`, { ms, what }).then(JSON.parse);
  const controlOpen = () => viewer.evaluate("window.tqvViewer.connection.dc.readyState");
  // The folder of the cache below which an offer from the viewer lands.
  const offers = () => join(cache, 'farlin-remote', 'clip', started.session.replace(/[^A-Za-z0-9-]/g, ''));
  return { host, app, viewer, focus, hostClipboard, row, controlOpen, offers, session: started.session, cache };
}

// Text of `n` characters (code points) with letters of one to four UTF-8
// bytes, so that any cut in bytes falls inside a character somewhere.
function longText(n, seed) {
  const parts = Array.from(`${seed} zażółć gęślą jaźń — Ω 𝄞 ${'x'.repeat(13)}\n`);
  return Array.from({ length: n }, (_, k) => parts[k % parts.length]).join('');
}

// A folder `name` of `count` files with longer names (each file holds its number).
function manyFiles(s, name, count) {
  const dir = s.temp('tqv-many-');
  mkdirSync(join(dir, name));
  const names = [];
  for (let k = 0; k < count; k++) {
    const file = `file-${String(k).padStart(5, '0')}-with-a-name-as-long-as-people-give.txt`;
    writeFileSync(join(dir, name, file), String(k));
    names.push(file);
  }
  return { folder: join(dir, name), names: names.sort() };
}

// A file of `size` bytes that takes no room (a hole) to copy from.
function sparse(dir, name, size) {
  writeFileSync(join(dir, name), '');
  truncateSync(join(dir, name), size);
  return join(dir, name);
}

// A folder on a small tmpfs of its own (unmounted on every path).
function smallDisk(s, at, size = '64m') {
  mkdirSync(at, { recursive: true });
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0700`, 'tmpfs', at], { timeout: 10000 });
  s.defer(() => { try { execFileSync('umount', ['-l', at], { timeout: 10000 }); } catch { /* already gone */ } });
}

test('a text of 70,000 characters and a folder of 2,000 files arrive each way, and the control channel stays open', { skip, timeout: scaled(420000) }, async (t) => {
  const s = files.scope(t);
  const { host, app, viewer, focus, hostClipboard, row, controlOpen } = await session(s);
  const display = app.display;

  // Text from the host, then from the viewer.
  const fromHost = longText(70000, 'host');
  host.send({ t: 'clipboard_set', text: fromHost });
  const here = await until(async () => {
    const b = await readClipboard(display, 'UTF8_STRING');
    return b && b.length > 1000 ? String(b) : null;
  }, scaled(30000), 'the host\'s long text here').catch(() => null);
  t.diagnostic(`host -> viewer text: ${here === null ? 'never came' : `${Array.from(here).length} characters`}, control ${await controlOpen()}`);
  assert.equal(here, fromHost);
  assert.equal(await controlOpen(), 'open');

  const fromViewer = longText(70000, 'viewer');
  await ownClipboard(s, display, fromViewer);
  await focus();
  const there = await until(async () => {
    const c = await hostClipboard();
    return c.text && c.text.length > 1000 && c.text !== fromHost ? c.text : null;
  }, scaled(30000), 'the viewer\'s long text on the host').catch(() => null);
  t.diagnostic(`viewer -> host text: ${there === null ? 'never came' : `${Array.from(there).length} characters`}, control ${await controlOpen()}`);
  assert.equal(there, fromViewer);
  assert.equal(await controlOpen(), 'open');

  // A folder of 2,000 files from the host: its names come in the start status.
  const theirs = manyFiles(s, 'from-host', 2000);
  host.send({ t: 'clipboard_set', files: [theirs.folder] });
  await app.waitInPage(viewer, "!document.getElementById('xfer-chip').hidden", { ms: 20000, what: 'the offer chip' });
  await viewer.evaluate("document.getElementById('xfer-chip-save').click()");
  const down = await row('from_host', "(x) => x.state === 'done' || x.state === 'error'", 'the host\'s folder saved', scaled(180000))
    .catch((e) => ({ state: `never ended (${e.message.split('\n')[0]})` }));
  t.diagnostic(`host -> viewer folder: ${down.state}${down.reason ? ` (${down.reason})` : ''}, control ${await controlOpen()}`);
  assert.equal(down.state, 'done', JSON.stringify(down).slice(0, 500));
  const saved = readdirSync(join(down.folder, 'from-host')).sort();
  assert.deepEqual(saved, theirs.names);
  assert.equal(readFileSync(join(down.folder, 'from-host', theirs.names[1999]), 'utf8'), '1999');
  assert.equal(await controlOpen(), 'open');

  // A folder of 2,000 files from the viewer: its offer lists every file.
  const mine = manyFiles(s, 'from-viewer', 2000);
  await ownClipboard(s, display, uriList([mine.folder]), 'text/uri-list');
  await focus();
  const landed = await until(async () => {
    const c = await hostClipboard();
    return c.files && c.files.length === 1 && basename(c.files[0]) === 'from-viewer' ? c.files[0] : null;
  }, scaled(180000), 'the viewer\'s folder on the host\'s clipboard').catch(() => null);
  const up = await viewer.evaluate("JSON.stringify(window.tqvTransfer.list().filter((i) => i.dir === 'to_host').pop() || null)");
  t.diagnostic(`viewer -> host folder: ${landed === null ? 'never came' : 'on the host\'s clipboard'}; row ${String(up).slice(0, 200)}, control ${await controlOpen()}`);
  assert.ok(landed, 'the folder never came to the host');
  assert.deepEqual(readdirSync(landed).sort(), mine.names);
  assert.equal(readFileSync(join(landed, mine.names[1234]), 'utf8'), '1234');

  // Still one channel for all of it: a short text goes both ways.
  assert.equal(await controlOpen(), 'open');
  host.send({ t: 'clipboard_set', text: 'short, after all that' });
  await until(async () => String(await readClipboard(display, 'UTF8_STRING')) === 'short, after all that', scaled(20000), 'a short text after');
});

test('odd names left out and named, two files of one name both kept, an upload after a cancelled one arrives', { skip, timeout: scaled(300000) }, async (t) => {
  const s = files.scope(t);
  const { host, app, viewer, focus, hostClipboard, row, offers } = await session(s, { perm: 'input,clipboard,files,files_from_host' });
  const display = app.display;
  // Files on the host's clipboard that came from the viewer (not its own).
  const received = (c) => (c.files && c.files.length > 0 && c.files.every((f) => f.startsWith(`${offers()}/`)) ? c.files : null);

  // Two files named same.txt from two folders; a folder with names the
  // other side cannot make (":" and "\\") and a file of such a name.
  const trees = (side) => {
    const dir = s.temp(`tqv-names-${side}-`);
    mkdirSync(join(dir, 'a', 'docs'), { recursive: true });
    mkdirSync(join(dir, 'b'));
    writeFileSync(join(dir, 'a', 'same.txt'), `first ${side}`);
    writeFileSync(join(dir, 'b', 'same.txt'), `second ${side}`);
    writeFileSync(join(dir, 'a', 'docs', 'ok.txt'), 'ok');
    writeFileSync(join(dir, 'a', 'docs', 'time 10:30.txt'), 'colon');
    writeFileSync(join(dir, 'a', 'docs', 'back\\slash.txt'), 'backslash');
    writeFileSync(join(dir, 'a', 'q:top.txt'), 'top colon');
    return { same: [join(dir, 'a', 'same.txt'), join(dir, 'b', 'same.txt')], odd: [join(dir, 'a', 'docs'), join(dir, 'a', 'q:top.txt')] };
  };
  const leftOut = ['docs/time 10:30.txt', 'docs/back\\slash.txt', 'q:top.txt'].sort();
  const hostTrees = trees('host');
  const viewerTrees = trees('viewer');
  const download = async (paths, what) => {
    const before = await viewer.evaluate("window.tqvTransfer.list().length");
    host.send({ t: 'clipboard_set', files: paths });
    await app.waitInPage(viewer, `window.tqvTransfer.list().length > ${before} && !document.getElementById('xfer-chip').hidden`,
      { ms: 20000, what: 'the offer chip' });
    await viewer.evaluate("document.getElementById('xfer-chip-save').click()");
    const down = await row('from_host', "(x) => x.state === 'done' || x.state === 'error'", what, scaled(60000))
      .catch((e) => ({ state: `never ended (${e.message.split('\n')[0]})` }));
    const got = down.folder ? listTree(down.folder).sort() : [];
    t.diagnostic(`host -> viewer, ${what}: ${down.state}${down.reason ? ` (${down.reason})` : ''}; saved ${JSON.stringify(got)}; left out ${JSON.stringify(down.skipped || [])}`);
    return { down, got };
  };
  const upload = async (paths, want, what) => {
    await ownClipboard(s, display, uriList(paths), 'text/uri-list');
    await focus();
    const landed = await until(async () => {
      const files = received(await hostClipboard());
      return files && files.some((f) => basename(f) === want) ? files : null;
    }, scaled(30000), `${what} on the host's clipboard`).catch(() => null);
    const up = JSON.parse(await viewer.evaluate("JSON.stringify(window.tqvTransfer.list().filter((i) => i.dir === 'to_host').pop() || null)"));
    t.diagnostic(`viewer -> host, ${what}: ${landed ? JSON.stringify(landed.map((f) => basename(f))) : 'never came'}; row ${up && up.state}${up && up.reason ? ` (${up.reason})` : ''}`);
    return { landed, up };
  };

  // Two of one name, each way: both kept, the second as a copy.
  const same = await download(hostTrees.same, 'two files of one name');
  assert.equal(same.down.state, 'done', JSON.stringify(same.down));
  assert.deepEqual(same.got, ['same (2).txt', 'same.txt']);
  assert.equal(readFileSync(join(same.down.folder, 'same.txt'), 'utf8'), 'first host');
  assert.equal(readFileSync(join(same.down.folder, 'same (2).txt'), 'utf8'), 'second host');
  const sameUp = await upload(viewerTrees.same, 'same (2).txt', 'two files of one name');
  assert.ok(sameUp.landed, 'the viewer\'s two files never reached the host\'s clipboard');
  assert.deepEqual(sameUp.landed.map((f) => basename(f)), ['same.txt', 'same (2).txt']);
  assert.equal(readFileSync(sameUp.landed[0], 'utf8'), 'first viewer');
  assert.equal(readFileSync(sameUp.landed[1], 'utf8'), 'second viewer');

  // Odd names, each way: the rest arrives, the row names what was left out.
  const odd = await download(hostTrees.odd, 'odd names');
  assert.equal(odd.down.state, 'done', JSON.stringify(odd.down));
  assert.deepEqual(odd.got, ['docs/', 'docs/ok.txt']);
  assert.deepEqual([...odd.down.skipped].sort(), leftOut);
  const shown = await viewer.evaluate("document.getElementById('xfer-rows').textContent");
  assert.match(shown, /Left out, names not allowed there: .*time 10:30\.txt/);
  const oddUp = await upload(viewerTrees.odd, 'docs', 'odd names');
  assert.ok(oddUp.landed, 'the viewer\'s folder never reached the host\'s clipboard');
  assert.deepEqual(oddUp.landed.map((f) => basename(f)), ['docs']);
  assert.deepEqual(readdirSync(oddUp.landed[0]), ['ok.txt']);
  assert.deepEqual([...oddUp.up.skipped].sort(), leftOut);

  // An upload cancelled under way, then another file of many chunks
  // offered: it arrives whole.
  const dir = s.temp('tqv-cancel-');
  sparse(dir, 'big.bin', 512 * MiB);
  const afterBytes = randomBytes(8 * MiB);
  writeFileSync(join(dir, 'after.bin'), afterBytes);
  await ownClipboard(s, display, uriList([join(dir, 'big.bin')]), 'text/uri-list');
  await focus();
  const big = await row('to_host', "(x) => x.files.length === 1 && x.files[0][0] === 'big.bin' && x.state === 'start'", 'the big upload offered', scaled(30000));
  await host.waitFor((m) => m.t === 'transfer' && m.dir === 'to_host' && m.id === big.id && m.state === 'progress', scaled(30000), 'the big upload under way');
  await viewer.evaluate(`window.tqvTransfer.cancel('to_host', ${big.id})`);
  await ownClipboard(s, display, uriList([join(dir, 'after.bin')]), 'text/uri-list');
  const at = Date.now();
  await focus();
  const after = await until(async () => {
    const files = received(await hostClipboard());
    return files && files.length === 1 && basename(files[0]) === 'after.bin' ? files[0] : null;
  }, scaled(60000), 'the file offered after the cancel on the host').catch(() => null);
  t.diagnostic(`upload after a cancelled one: ${after ? `on the host after ${Date.now() - at} ms` : 'never came within 60 s'}`);
  assert.ok(after, 'the file offered after a cancelled upload never arrived');
  assert.equal(sha(readFileSync(after)), sha(afterBytes));
});

test('a full disk stops a download at the viewer and an upload at the host, with its reason and nothing left', { skip: skip || (!asRoot && 'needs root for tmpfs'), timeout: scaled(300000) }, async (t) => {
  const s = files.scope(t);
  // The host's receiving folder and the viewer's Downloads each on 64 MiB.
  const cache = s.temp('tqv-host-cache-');
  smallDisk(s, join(cache, 'farlin-remote'));
  const { host, app, viewer, focus, row } = await session(s, { perm: 'input,clipboard,files,files_from_host', cache });
  const downloads = join(app.home, 'Downloads');
  smallDisk(s, downloads);
  const dir = s.temp('tqv-full-');
  sparse(dir, 'big.bin', 200 * MiB);

  // A download of 200 MiB into 64 MiB.
  host.send({ t: 'clipboard_set', files: [join(dir, 'big.bin')] });
  await app.waitInPage(viewer, "!document.getElementById('xfer-chip').hidden", { ms: 20000, what: 'the offer chip' });
  let at = Date.now();
  await viewer.evaluate("document.getElementById('xfer-chip-save').click()");
  const down = await row('from_host', "(x) => x.state === 'done' || x.state === 'error' || x.state === 'cancelled'", 'the download to end', scaled(120000))
    .catch((e) => ({ state: `never ended (${e.message.split('\n')[0]})` }));
  const shownDown = await viewer.evaluate("document.getElementById('xfer-rows').textContent");
  const leftHere = listTree(join(downloads, 'Tovana'));
  t.diagnostic(`download into a full disk: ${down.state}${down.reason ? ` (${down.reason})` : ''} after ${Date.now() - at} ms; row "${shownDown}"; left ${JSON.stringify(leftHere)}`);
  assert.equal(down.state, 'error');
  assert.match(shownDown, /No room left on this computer's disk/);
  assert.deepEqual(leftHere, []);

  // An upload of 200 MiB to the host's 64 MiB.
  await ownClipboard(s, app.display, uriList([join(dir, 'big.bin')]), 'text/uri-list');
  at = Date.now();
  await focus();
  const up = await row('to_host', "(x) => x.state === 'done' || x.state === 'error'", 'the upload to end', scaled(60000))
    .catch((e) => ({ state: `never ended (${e.message.split('\n')[0]})` }));
  const shownUp = await viewer.evaluate("document.getElementById('xfer-rows').textContent");
  const leftThere = listTree(join(cache, 'farlin-remote', 'clip')).filter((p) => !p.endsWith('/'));
  t.diagnostic(`upload to a full disk: ${up.state}${up.reason ? ` (${up.reason})` : ''} after ${Date.now() - at} ms; row "${shownUp}"; left ${JSON.stringify(leftThere)}`);
  assert.equal(up.state, 'error');
  assert.match(shownUp, /No room left on the remote computer's disk/);
  assert.deepEqual(leftThere, []);
  assert.ok(existsSync(join(cache, 'farlin-remote')));
});

// A closed viewer window takes its leave: its page closes the connection
// and says bye, and the host ends the session "closed" at once, also when
// the page was busy at the close. A page gone without that is noticed only
// once its packets have stopped for long, and the session ends "failed".
for (const { what, download, busyMs } of [
  { what: 'during a download', download: true, busyMs: 0 },
  { what: 'while its page is busy for 4 s', download: false, busyMs: 4000 },
]) {
  test(`the viewer window closed ${what} ends the host's session as closed within 10 s`, { skip: skip || skipWithout(wmClose), timeout: scaled(240000) }, async (t) => {
    const s = files.scope(t);
    const { host, app, viewer, row, session: id } = await session(s, { perm: 'input,clipboard,files,files_from_host' });
    if (download) {
      const dir = s.temp('tqv-close-');
      sparse(dir, 'big.bin', 2048 * MiB);
      host.send({ t: 'clipboard_set', files: [join(dir, 'big.bin')] });
      await app.waitInPage(viewer, "!document.getElementById('xfer-chip').hidden", { ms: 20000, what: 'the offer chip' });
      await viewer.evaluate("document.getElementById('xfer-chip-save').click()");
      await row('from_host', '(x) => x.done > 0', 'the download under way', scaled(30000));
    }
    const title = await viewer.evaluate('document.title');
    const [win] = await app.waitWindows(`^${title.replace(/[()]/g, '\\$&')}$`, { count: 1, ms: 10000 });
    if (busyMs) {
      // The page's own thread held from the next turn on; the close comes in the middle.
      await viewer.evaluate(`setTimeout(() => { const end = Date.now() + ${busyMs}; while (Date.now() < end); }, 0), true`);
      await new Promise((r) => setTimeout(r, 200));
    }
    const at = Date.now();
    execFileSync(wmClose, [win], { env: { ...process.env, DISPLAY: app.display }, timeout: 10000 });
    const ended = await host.waitFor((m) => m.t === 'session_ended' && m.session === id, scaled(30000), '"session_ended"')
      .catch(() => null);
    const ms = Date.now() - at;
    t.diagnostic(`closed ${what}: the host's session ${ended ? `ended (${ended.reason}) ${ms} ms` : 'still running 30 s'} after the window closed`);
    assert.ok(ended && ms <= 10000, `the host's session ${ended ? `ended only after ${ms} ms` : 'never ended'}`);
    assert.equal(ended.reason, 'closed');
  });
}

test('a download onto a slow disk keeps at most the host\'s 8 MiB window in the page, and arrives whole', { skip, timeout: scaled(240000) }, async (t) => {
  const s = files.scope(t);
  // Each 64 KiB write of the bridge takes 6 ms longer: about 10 MiB/s, well
  // below what the loopback link carries.
  const { host, app, viewer, row } = await session(s, { perm: 'input,clipboard,files,files_from_host', appEnv: { TQV_TEST_SLOW_WRITES: '6' } });
  assert.ok(await viewer.evaluate("window.tqvTransfer.hostAcks()"), 'the host does not list blob_ack');
  const size = 64 * MiB;
  const dir = s.temp('tqv-slow-');
  sparse(dir, 'slow.bin', size);
  host.send({ t: 'clipboard_set', files: [join(dir, 'slow.bin')] });
  await app.waitInPage(viewer, "!document.getElementById('xfer-chip').hidden", { ms: 20000, what: 'the offer chip' });
  const at = Date.now();
  await viewer.evaluate("document.getElementById('xfer-chip-save').click()");
  const down = await row('from_host', "(x) => x.state === 'done' || x.state === 'error' || x.state === 'cancelled'", 'the download to end', scaled(180000))
    .catch((e) => ({ state: `never ended (${e.message.split('\n')[0]})` }));
  const most = await viewer.evaluate('window.tqvTransfer.queuedMost');
  const left = await viewer.evaluate('window.tqvTransfer.queued');
  t.diagnostic(`slow download of ${size} B: ${down.state}${down.reason ? ` (${down.reason})` : ''} after ${Date.now() - at} ms; at most ${most} B held in the page, ${left} B at the end`);
  assert.equal(down.state, 'done', JSON.stringify(down));
  const saved = join(down.folder, 'slow.bin');
  assert.equal(readFileSync(saved).length, size);
  assert.equal(sha(readFileSync(saved)), sha(Buffer.alloc(size)));
  // What the page holds of a download is what the host sent and the page has
  // not answered yet: never more than the window.
  assert.ok(most > 0 && most <= 8 * MiB, `${most} B held in the page at once`);
  assert.equal(left, 0);
});
