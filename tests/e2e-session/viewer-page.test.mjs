// The built viewer page (ui/viewer.html) in plain Chromium against the test
// host: the page's own signalling, first registration, signed offer and
// answer, the key exchange in the page, the cards of each end, the
// identity button after a key change and the retry after a lost session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, skipWithout, built, chromiumPath, root, scaled } from '../support/harness.mjs';
import { builtPages, dist } from '../support/built_pages.mjs';
import { openBuiltViewer } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = skipWithout(hostBinary, chromiumPath, join(dist, 'viewer.html'));
const en = JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'en.json'), 'utf8'));
const de = JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'de.json'), 'utf8'));
const PASSWORD = 'correct horse 42';

const files = fileScope('viewer-page');
const rig = {};
test.before(async () => {
  if (skip) return;
  rig.signal = await files.signalServer();
  ({ pages: rig.pages, context: rig.context } = await builtPages(files));
});

// What the page shows and where its attempt stands.
const shown = () => {
  const q = (id) => document.getElementById(id);
  const p = window.tqvViewer;
  return {
    state: p && p.state.lastState, overlay: !q('overlay').hidden, title: q('ov-title').textContent, text: q('ov-text').textContent,
    status: q('tb-state').textContent, pwForm: !q('pw-form').hidden, pwError: q('pw-error').textContent,
    retryShown: !q('ov-actions').hidden && !q('ov-retry').hidden, identity: !q('ov-identity').hidden,
  };
};

async function startHost(s, args = []) {
  const host = s.host(hostBinary, ['--signal', rig.signal.url, '--width', '320', '--height', '240', ...args]);
  const reg = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  return { host, id: reg.id };
}

// A fresh origin state, then the viewer page for `id`; `storage` entries
// are put in first (the dev configuration names the fixture).
const openPage = (s, id, storage = {}) => openBuiltViewer(s, { ...rig, signalUrl: rig.signal.url, id, storage });

const until = (s, page, what, pred, ms = 30000) =>
  s.waitInPage(page, pred, { ms, what, describe: shown });

const frames = (s, page, n) => s.waitInPage(page, async (k) => {
  const c = window.tqvViewer && window.tqvViewer.connection;
  const r = c && c.stats && (await c.stats());
  let got = 0;
  if (r) r.forEach((x) => { if (x.type === 'inbound-rtp' && x.kind === 'video') got = x.framesDecoded || 0; });
  return got >= k;
}, { arg: n, ms: 30000, what: `${n} decoded frames`, describe: shown });

test('unattended access: waiting with the form, a wrong password, the right one, the screen', { skip, timeout: scaled(150000) }, async (t) => {
  const s = files.scope(t);
  const { host, id } = await startHost(s, ['--password', PASSWORD, '--no-accept']);
  const page = await openPage(s, id);
  await until(s, page, 'the waiting card', () => window.tqvViewer.state.lastState?.s === 'waiting');
  let v = await s.evaluate(page, shown);
  assert.equal(v.title, en['ov.waiting']);
  assert.ok(v.pwForm, 'the password form waits with the card');

  await page.fill('#pw', 'wrong password');
  await page.click('#pw-submit');
  await until(s, page, 'the wrong-password card', () => window.tqvViewer.state.lastState?.reason === 'bad_password');
  v = await s.evaluate(page, shown);
  assert.equal(v.title, en['ov.bad_pw']);
  assert.equal(v.pwError, en['ov.bad_pw']);
  assert.equal(v.status, en['st.rejected']);

  await page.fill('#pw', PASSWORD);
  await page.click('#pw-submit');
  await until(s, page, 'connected', () => window.tqvViewer.state.lastState?.s === 'connected');
  await frames(s, page, 3);
  v = await s.evaluate(page, shown);
  assert.equal(v.overlay, false);
  assert.equal(v.status, en['st.connected']);
  assert.ok(await s.evaluate(page, () => !document.getElementById('video').paused), 'the video plays');
  await host.waitFor((m) => m.t === 'session_started' && m.access === 'unattended', 10000, 'an unattended session');

  // What the signalling server saw: a first registration, "web", and never the password.
  const seen = rig.signal.events.filter((m) => m.ev === 'recv' && typeof m.text === 'string');
  assert.ok(seen.some((m) => m.text.startsWith('{"t":"register","v":1,"id":null')), 'a first registration');
  const reg = seen.map((m) => JSON.parse(m.text)).filter((m) => m.t === 'register_viewer' && m.name === 'Browser viewer');
  assert.ok(reg.length >= 3);
  for (const m of reg) assert.equal(m.os, 'web');
  assert.ok(reg.every((m) => typeof m.pub === 'string' && m.pub.length === 43));
  for (const m of seen) {
    assert.ok(!m.text.includes(PASSWORD) && !m.text.includes('wrong password'), 'no password in a signalling frame');
  }
});

test('a changed host key: the key-changed card, two clicks pin the new key and connect', { skip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const { id } = await startHost(s);
  // The key this viewer pinned for the id before the host was set up anew.
  const older = 'A'.repeat(43);
  const page = await openPage(s, id, { 'tqv.hostKeys': JSON.stringify({ [id]: older }) });
  await until(s, page, 'the key-changed card', () => window.tqvViewer.state.lastState?.reason === 'key_changed');
  let v = await s.evaluate(page, shown);
  assert.equal(v.title, en['id.changed']);
  assert.equal(v.retryShown, false, 'no Reconnect on a key change');
  assert.equal(v.identity, true);
  await page.click('#ov-reinstalled');
  assert.equal(await s.evaluate(page, () => document.getElementById('ov-reinstalled').className), 'danger small');
  await page.click('#ov-reinstalled');
  await until(s, page, 'connected', () => window.tqvViewer.state.lastState?.s === 'connected');
  await frames(s, page, 2);
  const pinned = await s.evaluate(page, (k) => JSON.parse(localStorage.getItem('tqv.hostKeys'))[k], id);
  assert.notEqual(pinned, older);
  assert.equal(pinned.length, 43);
});

test('a "signal_lost" bye after a working session: the reconnect card, then the screen again', { skip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const { id } = await startHost(s);
  const page = await openPage(s, id);
  await until(s, page, 'connected', () => window.tqvViewer.state.lastState?.s === 'connected');
  const session = await s.evaluate(page, () => window.tqvViewer.connection.session);
  rig.signal.send({ cmd: 'send', role: 'viewer', msg: { t: 'bye', session, reason: 'signal_lost' } });
  await until(s, page, 'the reconnect card', () => document.getElementById('ov-title').textContent !== '' &&
    !document.getElementById('overlay').hidden && window.tqvViewer.state.retryDeadline > 0, 10000);
  const v = await s.evaluate(page, shown);
  assert.equal(v.title, en['ov.reconnecting']);
  assert.equal(v.status, en['st.reconnecting']);
  assert.match(v.text, /120|119/);
  // A change of language while the card is up keeps the card, in the new
  // language: switched and read in one go, before the next attempt can end it.
  await until(s, page, 'the reconnect card in German', () => {
    const q = (id) => document.getElementById(id);
    if (q('overlay').hidden || window.tqvViewer.state.retryDeadline === 0) return false;
    localStorage.setItem('tqv.lang', 'de');
    window.dispatchEvent(new StorageEvent('storage', { key: 'tqv.lang', newValue: 'de' }));
    window.seenInGerman = { overlay: !q('overlay').hidden, title: q('ov-title').textContent, status: q('tb-state').textContent };
    return true;
  }, 10000);
  assert.deepEqual(await s.evaluate(page, () => window.seenInGerman), { overlay: true, title: de['ov.reconnecting'], status: de['st.reconnecting'] });
  await until(s, page, 'connected again', () => window.tqvViewer.state.retryDeadline === 0 &&
    window.tqvViewer.state.lastState?.s === 'connected' && window.tqvViewer.connection.session !== null, 30000);
  assert.notEqual(await s.evaluate(page, () => window.tqvViewer.connection.session), session);
  await frames(s, page, 2);
  assert.equal((await s.evaluate(page, shown)).overlay, false);
});
