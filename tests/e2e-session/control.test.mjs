// The viewer in control: headless Chromium sends input and display requests
// over "control" to the test host on the X11 platform of a private Xvfb with
// two monitors, and the X server is asked where the pointer is and what is
// held down. Then unattended access end to end: the viewer page answers the
// host's key exchange with a typed password.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createServer } from 'node:http';
import { readFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const buildDir = process.env.BUILD_DIR || join(root, 'build');
const hostBinary = join(buildDir, 'tests', 'e2e-session', 'tqv_session_test_host');
const chromiumPath = '/usr/bin/chromium';
const labels = JSON.parse(readFileSync(join(root, 'core', 'crypto', 'labels.json'), 'utf8'));
const debug = process.env.TQV_E2E_DEBUG;
const skip = !existsSync(hostBinary) ? `no ${hostBinary}`
  : !existsSync(chromiumPath) ? 'no chromium'
    : !existsSync('/usr/bin/Xvfb') || !existsSync('/usr/bin/xrandr') ? 'no Xvfb or xrandr' : false;

// Two monitors side by side on one 2560 x 1024 screen.
const MON = [{ left: 0, top: 0, w: 1280, h: 1024 }, { left: 1280, top: 0, w: 1280, h: 1024 }];
// A window of the host process on the second monitor.
const OWN = { x: 1400, y: 100, w: 300, h: 200 };

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
// Where a move to (x, y) of a monitor lands: the fraction of its last pixel.
const pixel = (m, x, y) => ({ x: Math.round(x * (m.w - 1)) + m.left, y: Math.round(y * (m.h - 1)) + m.top });

// A child process that speaks JSON lines on stdout.
class Lines {
  constructor(cmd, args, env) {
    this.name = cmd === 'node' ? 'signal' : 'host';
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    this.events = [];
    this.waiters = [];
    this.stderr = '';
    this.proc.stdin.on('error', () => {});
    this.proc.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-65536); if (debug) process.stderr.write(d); });
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      msg.at = Date.now();
      this.events.push(msg);
      if (debug) console.error(`${this.name}:`, line.slice(0, 300));
      for (const w of [...this.waiters]) w(msg);
    });
  }
  send(msg) { this.proc.stdin.write(JSON.stringify(msg) + '\n'); }
  waitFor(pred, ms = 20000, what = 'event', from = 0) {
    const seen = this.events.slice(from).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting for ${this.name} ${what}; got ${JSON.stringify(this.events.map((e) => e.t || e.ev))}\n${this.stderr.slice(-3000)}`));
      }, ms);
      const check = (m) => {
        if (!pred(m)) return;
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        resolve(m);
      };
      this.waiters.push(check);
    });
  }
  async stop(quit) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    const exited = new Promise((r) => this.proc.once('exit', r));
    if (quit) this.send(quit);
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

let xvfb;
let display;
let server;
let pageUrl;
let context;
let profileDir;
let signal;
let signalUrl;

// A private Xvfb (it picks a free display itself); -noreset keeps the
// monitors and the pointer when its last client leaves.
async function startXvfb() {
  const proc = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '2560x1024x24', '-nolisten', 'tcp', '-noreset',
    '+extension', 'RANDR', '+extension', 'XTEST'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
    });
    proc.once('exit', () => { clearTimeout(timer); reject(new Error('Xvfb ended')); });
  });
  const env = { ...process.env, DISPLAY: `:${number}` };
  const run = (args) => execFileSync('/usr/bin/xrandr', args, { env, timeout: 10000 });
  run(['--setmonitor', 'TQV-A', `${MON[0].w}/339x${MON[0].h}/271+${MON[0].left}+${MON[0].top}`, 'screen']);
  run(['--setmonitor', 'TQV-B', `${MON[1].w}/339x${MON[1].h}/271+${MON[1].left}+${MON[1].top}`, 'none']);
  return { proc, display: `:${number}` };
}

before(async () => {
  if (skip) return;
  xvfb = await startXvfb();
  display = xvfb.display;
  signal = new Lines('node', [join(root, 'tests', 'fixtures', 'signal-server', 'server.mjs')]);
  const listening = await signal.waitFor((m) => m.ev === 'listening', 10000, 'listening');
  signalUrl = `ws://127.0.0.1:${listening.port}`;

  const html = readFileSync(join(here, 'control_viewer.html'));
  const modules = join(root, 'node_modules');
  server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path.startsWith('/nm/')) {
      const file = normalize(join(modules, path.slice(4)));
      if (!file.startsWith(modules) || !existsSync(file)) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(file));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  pageUrl = `http://127.0.0.1:${server.address().port}/control_viewer.html`;
  profileDir = mkdtempSync(join(tmpdir(), 'tqv-chromium-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
});

after(async () => {
  if (context) await context.close();
  if (server) server.close();
  if (signal) await signal.stop();
  if (xvfb) {
    const gone = new Promise((r) => xvfb.proc.once('exit', r));
    xvfb.proc.kill('SIGTERM');
    await Promise.race([gone, delay(5000)]);
  }
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
});

async function waitInPage(page, fn, arg, ms = 20000, what = 'page condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(await page.evaluate(() => window.viewerState))}`);
    await delay(50);
  }
}

function startHost(args) {
  return new Lines(hostBinary, ['--signal', signalUrl, ...args], { DISPLAY: display });
}

async function openViewer(host, viewerOpts = {}) {
  const registered = await host.waitFor((m) => m.t === 'registered', 20000, 'registered');
  const page = await context.newPage();
  page.on('console', (m) => { if (debug) console.error('page:', m.text()); });
  await page.goto(pageUrl);
  await waitInPage(page, () => window.viewerReady, null, 10000, 'page ready');
  await page.evaluate((o) => window.runViewer(o), { signalUrl, hostId: registered.id, label: labels.binding, labels, ...viewerOpts });
  return page;
}

async function closeViewer(page) {
  await page.evaluate(() => window.closeViewer()).catch(() => {});
  await page.close().catch(() => {});
}

// The X server's pointer and keys, as the host process reads them.
async function xState(host) {
  const from = host.events.length;
  host.send({ t: 'x_state' });
  return host.waitFor((m) => m.t === 'x_state', 10000, 'x_state', from);
}

async function waitX(host, pred, what, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const st = await xState(host);
    if (pred(st)) return st;
    if (Date.now() > deadline) throw new Error(`timed out waiting for the X server: ${what}; last ${JSON.stringify(st)}`);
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

const controlOf = (page) => page.evaluate(() => window.viewerState.control);
const send = (page, msg) => page.evaluate((m) => window.sendControl(m), msg);
const waitControl = (page, pred, what) => waitInPage(page, (src) => window.viewerState.control.some(eval(src)), pred.toString(), 15000, what);
const BUTTON1 = 1 << 8;

async function parkPointer(host) {
  execFileSync('/usr/bin/xdotool', ['mousemove', '3', '3'], { env: { ...process.env, DISPLAY: display }, timeout: 5000 });
  await waitX(host, (s) => s.x === 3 && s.y === 3, 'pointer parked');
}

test('the viewer drives the X server through the host: pointer, keys, buttons, displays, own window', { skip, timeout: 180000 }, async () => {
  const host = startHost(['--platform', 'x11', '--own-window', `${OWN.x},${OWN.y},${OWN.w},${OWN.h}`]);
  let page;
  try {
    page = await openViewer(host);
    await waitControl(page, (m) => m.t === 'caps', 'caps');
    const control = await controlOf(page);
    const auth = control.find((m) => m.t === 'auth_ok');
    assert.deepEqual(auth.screens.map((s) => [s.w, s.h]), [[1280, 1024], [1280, 1024]]);
    assert.equal(auth.active, 0);
    await parkPointer(host);

    // A move lands on the active display's pixel.
    await send(page, { t: 'mm', x: 0.5, y: 0.25 });
    let at = pixel(MON[0], 0.5, 0.25);
    await waitX(host, (s) => s.x === at.x && s.y === at.y, `pointer at ${JSON.stringify(at)}`);

    // A key and a button go down and up on the X server.
    const first = await xState(host);
    const keyA = first.keycodes.KeyA;
    await send(page, { t: 'kd', code: 'KeyA', mods: [] });
    await waitX(host, (s) => s.keys.includes(keyA), 'KeyA down');
    await send(page, { t: 'ku', code: 'KeyA', mods: [] });
    await waitX(host, (s) => !s.keys.includes(keyA), 'KeyA up');
    await send(page, { t: 'mb', b: 0, d: true });
    await waitX(host, (s) => (s.mask & BUTTON1) !== 0, 'button 1 down');
    await send(page, { t: 'mb', b: 0, d: false });
    await waitX(host, (s) => (s.mask & BUTTON1) === 0, 'button 1 up');

    // The second display: the answer names it active, moves map onto it.
    await send(page, { t: 'select_display', id: 1 });
    await waitControl(page, (m) => m.t === 'displays' && m.active === 1, 'displays with active 1');
    const displays = (await controlOf(page)).find((m) => m.t === 'displays');
    assert.equal(displays.all, false);
    await send(page, { t: 'mm', x: 0.5, y: 0.5 });
    at = pixel(MON[1], 0.5, 0.5);
    await waitX(host, (s) => s.x === at.x && s.y === at.y, `pointer at ${JSON.stringify(at)} on the second display`);

    // A move onto the host's own window is withheld and told; the next one
    // elsewhere goes through.
    const ownX = (OWN.x + 100 - MON[1].left) / (MON[1].w - 1);
    const ownY = (OWN.y + 100 - MON[1].top) / (MON[1].h - 1);
    await send(page, { t: 'mm', x: ownX, y: ownY });
    await waitControl(page, (m) => m.t === 'input_blocked' && m.reason === 'own_window', 'input_blocked own_window');
    await stays(host, (s) => s.x === at.x && s.y === at.y, 'the pointer stays off the own window');
    assert.match(host.stderr, /wejscie own_window \(\d+,\d+\): pid \d+ 'Tovana'/);
    await send(page, { t: 'mm', x: 0.9, y: 0.9 });
    at = pixel(MON[1], 0.9, 0.9);
    await waitX(host, (s) => s.x === at.x && s.y === at.y, 'the next move goes through');

    // A resize request is answered; the one mode of Xvfb stays.
    await send(page, { t: 'resize_request', w: 800, h: 600, restore: false });
    await waitControl(page, (m) => m.t === 'resize', 'resize');
    const resize = (await controlOf(page)).find((m) => m.t === 'resize');
    assert.deepEqual(resize, { t: 'resize', w: 1280, h: 1024, original_w: 1280, original_h: 1024, changed: false });

    // No keystroke reaches the log.
    assert.doesNotMatch(host.stderr, /KeyA/);
  } finally {
    if (page) await closeViewer(page);
    await host.stop({ t: 'quit' });
  }
});

test('input before authorisation, or without the input permission, never moves the pointer', { skip, timeout: 120000 }, async () => {
  for (const args of [['--no-accept'], ['--perm', 'clipboard']]) {
    const host = startHost(['--platform', 'x11', ...args]);
    let page;
    try {
      page = await openViewer(host);
      await parkPointer(host);
      if (args[0] === '--no-accept') {
        await host.waitFor((m) => m.t === 'incoming', 20000, 'incoming');
        await waitInPage(page, () => window.viewerState.channelsOpen.control, null, 15000, 'control open');
      } else {
        await waitControl(page, (m) => m.t === 'caps', 'caps');
      }
      for (const msg of [{ t: 'mm', x: 0.5, y: 0.5 }, { t: 'mb', b: 0, d: true }, { t: 'wh', dx: 0, dy: 120 },
        { t: 'kd', code: 'KeyA', mods: [] }, { t: 'select_display', id: 1 }, { t: 'mm', x: 0.25, y: 0.25 }]) {
        await send(page, msg);
      }
      const first = await xState(host);
      await stays(host, (s) => s.x === 3 && s.y === 3 && (s.mask & BUTTON1) === 0 && !s.keys.includes(first.keycodes.KeyA),
        `${args.join(' ')}: nothing moves`, 1000);
      await send(page, { t: 'mb', b: 0, d: false });
      await send(page, { t: 'ku', code: 'KeyA', mods: [] });
      assert.match(host.stderr, /wejscie odrzucone - brak uprawnienia \(perm (None|Some\(Perm \{ input: false)/);
    } finally {
      if (page) await closeViewer(page);
      await host.stop({ t: 'quit' });
    }
  }
});

test('unattended access: the right password gets in, wrong ones are refused and then locked', { skip, timeout: 240000 }, async () => {
  const password = 'tajne hasło 42';
  const host = startHost(['--password', password, '--no-accept', '--width', '320', '--height', '240']);
  try {
    const attempt = async (viewerId, typed) => {
      const from = host.events.length;
      const page = await openViewer(host, { viewerId, password: typed });
      try {
        const end = await waitInPage(page, () => window.viewerState.control.find((m) => m.t === 'auth_denied' || m.t === 'auth_ok'),
          null, 40000, 'auth_denied or auth_ok');
        const st = await page.evaluate(() => window.viewerState);
        assert.equal(st.pakeError, null);
        return { end, st, page, from };
      } catch (e) {
        await closeViewer(page);
        throw e;
      }
    };

    // Three wrong passwords from one viewer: refused, the third locks it;
    // the fourth attempt is refused before any key exchange.
    for (let i = 0; i < 3; i++) {
      const { end, st, page } = await attempt('111111111', 'zle haslo');
      assert.equal(end.reason, 'bad_password', `attempt ${i + 1}`);
      assert.ok(st.pakeSent);
      await closeViewer(page);
    }
    {
      const { end, st, page } = await attempt('111111111', password);
      assert.equal(end.reason, 'locked');
      assert.ok(!st.control.some((m) => m.t === 'pake'), 'no key exchange while locked');
      await closeViewer(page);
    }

    // Another viewer with the right password gets the host's confirmation,
    // auth_ok and frames, as unattended access.
    const { end, st, page, from } = await attempt('222222222', password);
    try {
      assert.equal(end.t, 'auth_ok');
      assert.equal(st.confirmOk, true, 'the host proved the same key');
      const started = await host.waitFor((m) => m.t === 'session_started', 20000, 'session_started', from);
      assert.equal(started.access, 'unattended');
      await waitInPage(page, async () => {
        const v = await window.videoStats();
        return v && v.framesDecoded > 0;
      }, null, 30000, 'a decoded frame');
      // Nobody was asked.
      assert.ok(!host.events.some((m) => m.t === 'accept_at'));
      assert.doesNotMatch(host.stderr, /tajne/);
    } finally {
      await closeViewer(page);
    }
  } finally {
    await host.stop({ t: 'quit' });
  }
});
