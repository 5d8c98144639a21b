// The viewer in control: headless Chromium sends input and display requests
// over "control" to the test host on the X11 platform of a private Xvfb with
// two monitors, and the X server is asked where the pointer is and what is
// held down. Then unattended access end to end: the viewer page answers the
// host's key exchange with a typed password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileScope, skipWithout, built, chromiumPath, xrandr, scaled } from '../support/harness.mjs';
import { sessionRig, openViewer } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const xdotool = '/usr/bin/xdotool';
const skip = skipWithout(hostBinary, chromiumPath, '/usr/bin/Xvfb', xrandr, xdotool);

// Two monitors side by side on one 2560 x 1024 screen.
const MON = [{ left: 0, top: 0, w: 1280, h: 1024 }, { left: 1280, top: 0, w: 1280, h: 1024 }];
// A window of the host process on the second monitor.
const OWN = { x: 1400, y: 100, w: 300, h: 200 };

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
// Where a move to (x, y) of a monitor lands: the fraction of its last pixel.
const pixel = (m, x, y) => ({ x: Math.round(x * (m.w - 1)) + m.left, y: Math.round(y * (m.h - 1)) + m.top });

const files = fileScope('e2e-session control');
const rig = sessionRig(files, { skip, xvfb: { width: 2560, height: 1024, monitors: MON } });

const viewerState = () => window.viewerState;

// The test host on the private X server, stopped when `s` closes.
const startHost = (s, args) => s.host(hostBinary, ['--signal', rig.signal.url, ...args], { env: { DISPLAY: rig.display } });
const viewer = (s, host, viewerOpts) => openViewer(s, { ...rig, host, viewerOpts });

// The X server's pointer and keys, as the host process reads them.
const xState = (host) => host.ask({ t: 'x_state' }, (m) => m.t === 'x_state', 10000, 'x_state');

async function waitX(host, pred, what, ms = 10000) {
  ms = scaled(ms);
  const deadline = Date.now() + ms;
  for (;;) {
    const st = await xState(host);
    if (pred(st)) return st;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for the X server: ${what}; last ${JSON.stringify(st)}`);
    await delay(50);
  }
}

// No change comes within a while: the state stays as `pred` says.
async function stays(host, pred, what, ms = 700) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const st = await xState(host);
    assert.ok(pred(st), `${what}: ${JSON.stringify(st)}`);
    await delay(100);
  }
}

const controlOf = (s, page) => s.evaluate(page, () => window.viewerState.control, null, 5000, 'viewerState.control');
const send = (s, page, msg) => s.evaluate(page, (m) => window.sendControl(m), msg, 5000, `sendControl(${msg.t})`);
const waitControl = (s, page, pred, what, ms = 15000) =>
  s.waitInPage(page, (src) => window.viewerState.control.some(eval(src)), { arg: pred.toString(), ms, what, describe: viewerState });
const BUTTON1 = 1 << 8;

async function parkPointer(host) {
  execFileSync(xdotool, ['mousemove', '3', '3'], { env: { ...process.env, DISPLAY: rig.display }, timeout: 5000 });
  await waitX(host, (s) => s.x === 3 && s.y === 3, 'pointer parked');
}

test('the viewer drives the X server through the host: pointer, keys, buttons, displays, own window', { skip, timeout: scaled(180000) }, async (t) => {
  const s = files.scope(t);
  const host = startHost(s, ['--platform', 'x11', '--own-window', `${OWN.x},${OWN.y},${OWN.w},${OWN.h}`]);
  const page = await viewer(s, host);
  await waitControl(s, page, (m) => m.t === 'caps', 'caps');
  const auth = (await controlOf(s, page)).find((m) => m.t === 'auth_ok');
  assert.deepEqual(auth.screens.map((d) => [d.w, d.h]), [[1280, 1024], [1280, 1024]]);
  assert.equal(auth.active, 0);
  await parkPointer(host);

  // A move lands on the active display's pixel.
  await send(s, page, { t: 'mm', x: 0.5, y: 0.25 });
  let at = pixel(MON[0], 0.5, 0.25);
  await waitX(host, (x) => x.x === at.x && x.y === at.y, `pointer at ${JSON.stringify(at)}`);

  // A key and a button go down and up on the X server.
  const keyA = (await xState(host)).keycodes.KeyA;
  await send(s, page, { t: 'kd', code: 'KeyA', mods: [] });
  await waitX(host, (x) => x.keys.includes(keyA), 'KeyA down');
  await send(s, page, { t: 'ku', code: 'KeyA', mods: [] });
  await waitX(host, (x) => !x.keys.includes(keyA), 'KeyA up');
  await send(s, page, { t: 'mb', b: 0, d: true });
  await waitX(host, (x) => (x.mask & BUTTON1) !== 0, 'button 1 down');
  await send(s, page, { t: 'mb', b: 0, d: false });
  await waitX(host, (x) => (x.mask & BUTTON1) === 0, 'button 1 up');

  // The second display: the answer names it active, moves map onto it.
  await send(s, page, { t: 'select_display', id: 1 });
  await waitControl(s, page, (m) => m.t === 'displays' && m.active === 1, 'displays with active 1');
  const displays = (await controlOf(s, page)).find((m) => m.t === 'displays');
  assert.equal(displays.all, false);
  await send(s, page, { t: 'mm', x: 0.5, y: 0.5 });
  at = pixel(MON[1], 0.5, 0.5);
  await waitX(host, (x) => x.x === at.x && x.y === at.y, `pointer at ${JSON.stringify(at)} on the second display`);

  // A move onto the host's own window is withheld and told; the next one
  // elsewhere goes through.
  const ownX = (OWN.x + 100 - MON[1].left) / (MON[1].w - 1);
  const ownY = (OWN.y + 100 - MON[1].top) / (MON[1].h - 1);
  await send(s, page, { t: 'mm', x: ownX, y: ownY });
  await waitControl(s, page, (m) => m.t === 'input_blocked' && m.reason === 'own_window', 'input_blocked own_window');
  await stays(host, (x) => x.x === at.x && x.y === at.y, 'the pointer stays off the own window');
  assert.match(host.stderr, /wejscie own_window \(\d+,\d+\): pid \d+ 'Tovana'/);
  await send(s, page, { t: 'mm', x: 0.9, y: 0.9 });
  at = pixel(MON[1], 0.9, 0.9);
  await waitX(host, (x) => x.x === at.x && x.y === at.y, 'the next move goes through');

  // A resize request is answered; the one mode of Xvfb stays.
  await send(s, page, { t: 'resize_request', w: 800, h: 600, restore: false });
  await waitControl(s, page, (m) => m.t === 'resize', 'resize');
  const resize = (await controlOf(s, page)).find((m) => m.t === 'resize');
  assert.deepEqual(resize, { t: 'resize', w: 1280, h: 1024, original_w: 1280, original_h: 1024, changed: false });

  // No keystroke reaches the log.
  assert.doesNotMatch(host.stderr, /KeyA/);
});

test('input before authorisation, or without the input permission, never moves the pointer', { skip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  for (const args of [['--no-accept'], ['--perm', 'clipboard']]) {
    await s.within(async (run) => {
      const host = startHost(run, ['--platform', 'x11', ...args]);
      const page = await viewer(run, host);
      await parkPointer(host);
      if (args[0] === '--no-accept') {
        await host.waitFor((m) => m.t === 'incoming', 20000, 'incoming');
        await run.waitInPage(page, () => window.viewerState.channelsOpen.control, { ms: 15000, what: 'control open', describe: viewerState });
      } else {
        await waitControl(run, page, (m) => m.t === 'caps', 'caps');
      }
      for (const msg of [{ t: 'mm', x: 0.5, y: 0.5 }, { t: 'mb', b: 0, d: true }, { t: 'wh', dx: 0, dy: 120 },
        { t: 'kd', code: 'KeyA', mods: [] }, { t: 'select_display', id: 1 }, { t: 'mm', x: 0.25, y: 0.25 }]) {
        await send(run, page, msg);
      }
      const keyA = (await xState(host)).keycodes.KeyA;
      await stays(host, (x) => x.x === 3 && x.y === 3 && (x.mask & BUTTON1) === 0 && !x.keys.includes(keyA),
        `${args.join(' ')}: nothing moves`, 1000);
      await send(run, page, { t: 'mb', b: 0, d: false });
      await send(run, page, { t: 'ku', code: 'KeyA', mods: [] });
      assert.match(host.stderr, /wejscie odrzucone - brak uprawnienia \(perm (None|Some\(Perm \{ input: false)/);
    });
  }
});

test('unattended access: the right password gets in, wrong ones are refused and then locked', { skip, timeout: scaled(240000) }, async (t) => {
  const s = files.scope(t);
  const password = 'tajne hasło 42';
  const host = startHost(s, ['--password', password, '--no-accept', '--width', '320', '--height', '240']);
  // One viewer's attempt in `run`, up to auth_denied or auth_ok.
  const attempt = async (run, viewerId, typed) => {
    const from = host.events.length;
    const page = await viewer(run, host, { viewerId, password: typed });
    const end = await run.waitInPage(page, () => window.viewerState.control.find((m) => m.t === 'auth_denied' || m.t === 'auth_ok'),
      { ms: 40000, what: 'auth_denied or auth_ok', describe: viewerState });
    const st = await run.evaluate(page, viewerState, null, 5000, 'viewerState');
    assert.equal(st.pakeError, null);
    return { end, st, page, from };
  };

  // Three wrong passwords from one viewer: refused, the third locks it;
  // the fourth attempt is refused before any key exchange.
  for (let i = 0; i < 3; i++) {
    await s.within(async (run) => {
      const { end, st } = await attempt(run, '111111111', 'zle haslo');
      assert.equal(end.reason, 'bad_password', `attempt ${i + 1}`);
      assert.ok(st.pakeSent);
    });
  }
  await s.within(async (run) => {
    const { end, st } = await attempt(run, '111111111', password);
    assert.equal(end.reason, 'locked');
    assert.ok(!st.control.some((m) => m.t === 'pake'), 'no key exchange while locked');
  });

  // Another viewer with the right password gets the host's confirmation,
  // auth_ok and frames, as unattended access.
  await s.within(async (run) => {
    const { end, st, page, from } = await attempt(run, '222222222', password);
    assert.equal(end.t, 'auth_ok');
    assert.equal(st.confirmOk, true, 'the host proved the same key');
    const started = await host.waitFor((m) => m.t === 'session_started', 20000, 'session_started', from);
    assert.equal(started.access, 'unattended');
    await run.waitInPage(page, async () => {
      const v = await window.videoStats();
      return v && v.framesDecoded > 0;
    }, { ms: 30000, what: 'a decoded frame', describe: viewerState });
    // Nobody was asked.
    assert.ok(!host.events.some((m) => m.t === 'accept_at'));
    assert.doesNotMatch(host.stderr, /tajne/);
  });
});
