// A viewer that goes away without a word, on a real link: the test host
// (X11 platform on a private Xvfb with a moving picture, a test X client on
// its root window) in one network namespace, the built viewer page in a
// Chromium in another, joined by a veth pair. The viewer's browser is
// killed while it holds Shift+Q, or the link is cut both ways with an
// nftables drop rule, for a few seconds or for long. The host lets go of
// what remote input held and ends the session "failed" within its limits; a
// short cut heals with the session kept; after a long one the page has
// said that the connection was lost and connects again by itself.
// The cases run side by side as far as the machine's cores allow, each with
// its own display, link and browser.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { fileScope, skipWithout, built, chromiumPath, netnsSkipReason, nft, root, scaled, sessionsAtOnce, xdotool, xev } from '../support/harness.mjs';
import { dist } from '../support/built_pages.mjs';
import { openBuiltViewer, videoPicture } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const sceneBinary = built('tests', 'e2e-session', 'tqv_x_scene');
const skip = skipWithout(hostBinary, sceneBinary, chromiumPath, join(dist, 'viewer.html'), '/usr/bin/Xvfb', '/usr/bin/stdbuf',
  xdotool, xev, nft) || netnsSkipReason();
const en = JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'en.json'), 'utf8'));

// What the host may take, from the viewer's last packet: its held input let
// go within 10 s, its session ended within 40 s.
const RELEASE_MS = 10000;
const END_MS = 40000;
// X autorepeat lets a held key type this many letters at most meanwhile.
const MAX_REPEATS = 300;
const BUTTONS = 0x1f00;  // the pointer's button bits in an X state mask

const files = fileScope('e2e-session liveness');
const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const shown = () => ({ state: window.tqvViewer?.state.lastState, title: document.getElementById('ov-title')?.textContent });
const framesShown = () => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames;

// One connected session across a fresh link, with frames on the page
// (with `waiting`, one the host user has not answered yet); with `watchX`,
// an xev on the host's display reports what reached it.
async function linkSession(s, { waiting = false, watchX = false } = {}) {
  const net = s.netLink();
  const x = await s.xvfb({ width: 640, height: 360 });
  const env = { DISPLAY: x.display, DBUS_SESSION_BUS_ADDRESS: '', GSETTINGS_BACKEND: '', XDG_RUNTIME_DIR: '' };
  const scene = s.lines(sceneBinary, ['--window', '160,90,320,180'], { name: 'scene', env, quit: { t: 'quit' } });
  await scene.waitFor((m) => m.t === 'ready', 10000, 'the scene');
  const signal = await s.signalServer([], undefined, { netns: net.host.ns });
  const forward = await s.forward(net.host.ns, net.host.addr, '127.0.0.1', signal.port);
  // The page takes ws:// only on loopback: the viewer's own loopback leads
  // across the link to the signalling server.
  const viewerEnd = await s.forward(net.viewer.ns, '127.0.0.1', net.host.addr, forward.port);
  const host = s.host(hostBinary, ['--signal', signal.url, '--platform', 'x11', '--data-dir', s.temp('tqv-live-data-'),
    ...(waiting ? ['--no-accept'] : [])], { env, netns: net.host.ns });
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const xevents = watchX ? await s.xev(x.display) : null;
  const context = await s.chromium({ netns: net.viewer.ns });
  const pages = await s.routePages(context, { '/': dist });
  const page = await openBuiltViewer(s, { context, pages, signalUrl: `ws://127.0.0.1:${viewerEnd.port}`, id });
  if (waiting) {
    await s.waitInPage(page, () => window.tqvViewer.state.lastState?.s === 'waiting', { ms: 40000, what: 'waiting', describe: shown });
    const incoming = await host.waitFor((m) => m.t === 'incoming', 10000, 'the incoming request');
    return { net, host, page, context, xevents, session: incoming.session };
  }
  await s.waitInPage(page, () => {
    const v = document.getElementById('video');
    return window.tqvViewer.state.lastState?.s === 'connected' && window.tqvViewer.connection?.isAuthed && v.videoWidth > 0;
  }, { ms: 40000, what: 'connected with a picture', describe: shown });
  const started = await host.waitFor((m) => m.t === 'session_started', 10000, 'session_started');
  await framesFlow(s, page, 5, 15000, 'frames before the test');
  const xState = () => host.ask({ t: 'x_state' }, (m) => m.t === 'x_state', 10000, 'x_state');
  return { net, host, page, context, xevents, xState, session: started.session };
}

// Waits until the page has shown `n` more frames; the time it took (ms).
async function framesFlow(s, page, n, ms, what) {
  const from = await s.evaluate(page, framesShown, null, 5000, 'frames');
  const t0 = Date.now();
  await s.waitInPage(page, (f) => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames >= f,
    { ms, what, arg: from + n, describe: shown });
  return Date.now() - t0;
}

const ended = (host, session) => host.events.find((m) => m.t === 'session_ended' && m.session === session);

describe('a viewer that goes away', { concurrency: sessionsAtOnce }, () => {
  test('a killed browser holding Shift+Q: released within 10 s, the session failed within 40 s', { skip, timeout: scaled(180000) }, async (t) => {
    const s = files.scope(t);
    const { host, page, context, xevents, xState, session } = await linkSession(s, { watchX: true });
    // The left button held over the picture, then Shift+Q.
    const pic = await videoPicture(s, page);
    await page.mouse.move(pic.ox + pic.pw / 2, pic.oy + pic.ph / 2);
    await page.mouse.down();
    await xevents.waitFor((e) => e.type === 'ButtonPress' && e.button === 1, 10000, 'button 1 pressed on the host');
    await page.keyboard.down('Shift');
    await page.keyboard.down('KeyQ');
    await xevents.waitFor((e) => e.type === 'KeyPress' && e.key === 'Q', 10000, 'Q pressed on the host');
    const killedAt = Date.now();
    s.killChromium(context);
    const repeats = () => xevents.events.filter((e) => e.type === 'KeyPress' && /^q$/i.test(e.key) && e.at > killedAt).length;

    await delay(killedAt + scaled(RELEASE_MS) - Date.now());
    const st = await xState();
    console.log(`${RELEASE_MS / 1000} s after the kill: ${repeats()} repeats of Q, keys held ${JSON.stringify(st.keys)}`);
    assert.deepEqual(st.keys, [], 'no key held 10 s after the viewer went silent');
    assert.equal(st.mask & BUTTONS, 0, 'no button held');

    const end = await host.waitFor((m) => m.t === 'session_ended' && m.session === session, END_MS + 5000 - (Date.now() - killedAt),
      'the session\'s end');
    const endMs = Date.now() - killedAt;
    console.log(`session ended "${end.reason}" ${(endMs / 1000).toFixed(1)} s after the kill; ${repeats()} repeats of Q in all`);
    assert.equal(end.reason, 'failed');
    assert.ok(endMs <= scaled(END_MS), `${endMs} ms`);
    assert.ok(repeats() <= MAX_REPEATS, `${repeats()} repeats`);
  });

  test('a cut of 3 s heals: the session stays and frames flow again', { skip, timeout: scaled(150000) }, async (t) => {
    const s = files.scope(t);
    const { net, host, page, session } = await linkSession(s);
    net.cut();
    await delay(3000);
    net.heal();
    const healedAt = Date.now();
    const again = await framesFlow(s, page, 10, 20000, 'frames again after the cut');
    console.log(`10 frames within ${(again / 1000).toFixed(1)} s of the heal`);
    // A few seconds more, for an end that the cut brought late.
    await delay(Math.max(0, healedAt + scaled(25000) - Date.now()));
    assert.equal(ended(host, session), undefined, 'the session lives on');
    assert.equal(await s.evaluate(page, () => window.tqvViewer.state.lastState?.s), 'connected');
    await framesFlow(s, page, 10, 10000, 'frames still flowing');
  });

  test('a viewer waiting for the host user\'s answer is not taken for gone', { skip, timeout: scaled(150000) }, async (t) => {
    const s = files.scope(t);
    const { host, page, session } = await linkSession(s, { waiting: true });
    // Nothing is streamed before the answer: the wait outlasts the host's
    // limit for a silent viewer, and stays inside the minute the host user
    // has to answer.
    await delay(30000);
    assert.equal(ended(host, session), undefined, 'the session waits on');
    assert.equal(await s.evaluate(page, () => window.tqvViewer.state.lastState?.s), 'waiting');
  });

  test('a cut of 45 s: the session failed on the host, the page says so and connects again', { skip, timeout: scaled(200000) }, async (t) => {
    const s = files.scope(t);
    const { net, host, page, session } = await linkSession(s);
    const from = host.events.length;
    net.cut();
    const cutAt = Date.now();
    await s.waitInPage(page, (title) => document.getElementById('ov-title')?.textContent === title,
      { ms: 30000, what: 'the page telling of the lost connection', arg: en['ov.reconnecting'], describe: shown });
    console.log(`page: "${en['ov.reconnecting']}" ${((Date.now() - cutAt) / 1000).toFixed(1)} s into the cut`);
    const end = await host.waitFor((m) => m.t === 'session_ended' && m.session === session, 44000 - (Date.now() - cutAt),
      'the session\'s end during the cut', from);
    const endMs = Date.now() - cutAt;
    console.log(`session ended "${end.reason}" ${(endMs / 1000).toFixed(1)} s into the cut`);
    assert.equal(end.reason, 'failed');
    assert.ok(endMs <= scaled(END_MS), `${endMs} ms`);
    await delay(Math.max(0, cutAt + 45000 - Date.now()));
    net.heal();
    // The page's own retries bring a new session once the link is back.
    const next = await host.waitFor((m) => m.t === 'session_started' && m.session !== session, 60000, 'a new session after the heal', from);
    await s.waitInPage(page, () => window.tqvViewer.state.lastState?.s === 'connected', { ms: 30000, what: 'connected again', describe: shown });
    await framesFlow(s, page, 5, 20000, 'frames in the new session');
    console.log(`new session ${next.session} after the heal`);
  });
});
