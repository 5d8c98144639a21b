// The first full road of a session: headless Chromium as the viewer, the
// loopback signalling server, and the host core (host service, signalling
// client, session tasks) in tests/e2e-session/session_host.cpp on a fake
// display. The viewer signs its offer's binding, the host answers with a
// signed answer, accepts the viewer and streams H.264.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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
const skip = !existsSync(hostBinary) ? `no ${hostBinary}` : !existsSync(chromiumPath) ? 'no chromium' : false;
const label = JSON.parse(readFileSync(join(root, 'core', 'crypto', 'labels.json'), 'utf8')).binding;
const debug = process.env.TQV_E2E_DEBUG;

const WIDTH = 640;
const HEIGHT = 360;

// A child process that speaks JSON lines on stdout.
class Lines {
  constructor(cmd, args) {
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.events = [];
    this.waiters = [];
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; if (debug) process.stderr.write(d); });
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      msg.at = Date.now();
      this.events.push(msg);
      if (debug) console.error(`${cmd === 'node' ? 'signal' : 'host'}:`, line.slice(0, 300));
      for (const w of [...this.waiters]) w(msg);
    });
  }
  send(msg) { this.proc.stdin.write(JSON.stringify(msg) + '\n'); }
  waitFor(pred, ms = 20000, what = 'event') {
    const seen = this.events.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting for ${what}; got ${JSON.stringify(this.events.map((e) => e.t || e.ev))}\n${this.stderr.slice(-3000)}`));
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
    if (this.proc.exitCode !== null) return;
    const exited = new Promise((r) => this.proc.once('exit', r));
    if (quit) this.send(quit); else this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

let server;
let pageUrl;
let context;
let profileDir;
let signal;
let signalUrl;

before(async () => {
  if (skip) return;
  signal = new Lines('node', [join(root, 'tests', 'fixtures', 'signal-server', 'server.mjs')]);
  const listening = await signal.waitFor((m) => m.ev === 'listening', 10000, 'listening');
  signalUrl = `ws://127.0.0.1:${listening.port}`;

  const html = readFileSync(join(here, 'viewer.html'));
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
  pageUrl = `http://127.0.0.1:${server.address().port}/viewer.html`;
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
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
});

async function waitInPage(page, fn, arg, ms = 20000, what = 'page condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(await page.evaluate(() => window.viewerState))}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function connect({ hostArgs = [], viewerOpts = {} } = {}) {
  const host = new Lines(hostBinary, ['--signal', signalUrl, '--width', String(WIDTH), '--height', String(HEIGHT), ...hostArgs]);
  const registered = await host.waitFor((m) => m.t === 'registered', 20000, 'registered');
  const page = await context.newPage();
  page.on('console', (m) => { if (debug) console.error('page:', m.text()); });
  await page.goto(pageUrl);
  await waitInPage(page, () => window.viewerReady, null, 10000, 'page ready');
  await page.evaluate((o) => window.runViewer(o), { signalUrl, hostId: registered.id, label, ...viewerOpts });
  return { host, page };
}

async function close({ host, page }) {
  await page.evaluate(() => window.closeViewer()).catch(() => {});
  await page.close().catch(() => {});
  await host.stop({ t: 'quit' });
}

const decoded = (page, atLeast = 1, ms = 30000) => waitInPage(page, async (n) => {
  const v = await window.videoStats();
  return v && v.framesDecoded >= n ? v : null;
}, atLeast, ms, `${atLeast} decoded frames`);

test('chromium sees the host screen: signed offer and answer, channels, candidates', { skip, timeout: 120000 }, async () => {
  const s = await connect();
  try {
    const { host, page } = s;
    const first = await decoded(page, 1);
    const later = await decoded(page, first.framesDecoded + 10);
    assert.equal(later.width, WIDTH);
    assert.equal(later.height, HEIGHT);

    const st = await page.evaluate(() => window.viewerState);
    assert.ok(st.hostPub, 'the signalling server passes the host key');
    assert.equal(st.answerSig, 'ok');
    assert.ok(st.candidateMids.length > 0);
    for (const mid of st.candidateMids) assert.equal(mid, st.offerMid);
    assert.deepEqual(st.candidateErrors, []);
    assert.deepEqual(st.errors, []);

    // The viewer's hello reached the host service, which asked, and the
    // accept authorised the session: auth_ok and caps came over "control".
    await host.waitFor((m) => m.t === 'incoming', 10000, 'incoming');
    await waitInPage(page, () => window.viewerState.control.some((m) => m.t === 'caps'), null, 10000, 'caps');
    const kinds = (await page.evaluate(() => window.viewerState.control)).map((m) => m.t);
    assert.ok(kinds.indexOf('auth_ok') >= 0 && kinds.indexOf('auth_ok') < kinds.indexOf('caps'), JSON.stringify(kinds));
    await waitInPage(page, () => window.viewerState.extraClosed, null, 10000, 'extra channel closed');
    assert.ok(st.channelsOpen['clip-bin']);
  } finally {
    await close(s);
  }
});

test('an offer with a wrong binding gets no answer', { skip, timeout: 60000 }, async () => {
  for (const viewerOpts of [{ tamper: true }, { noSig: true }]) {
    const s = await connect({ viewerOpts });
    try {
      const { host, page } = s;
      const ended = await host.waitFor((m) => m.t === 'session_ended', 20000, 'session end');
      assert.ok(ended.reason, JSON.stringify(ended));
      await new Promise((r) => setTimeout(r, 500));
      const st = await page.evaluate(() => window.viewerState);
      assert.equal(st.answerSig, null, 'no answer reached the viewer');
      assert.match(host.stderr, /podpis DTLS podgladu nieprawidlowy \((BadSignature|Missing)\)/);
    } finally {
      await close(s);
    }
  }
});

test('a key-frame request from chromium yields an IDR', { skip, timeout: 120000 }, async () => {
  // The encoded frames of the first 1.5 s, key frame included, are thrown
  // away, so the decoder has nothing to start from and asks for a key frame.
  const s = await connect({ hostArgs: ['--drop-ms', '1500'] });
  try {
    const { host, page } = s;
    const v = await decoded(page, 1, 40000);
    assert.ok(v.pliCount + v.firCount > 0, JSON.stringify(v));
    const idr = await host.waitFor((m) => m.t === 'key' && m.forced && !m.dropped, 10000, 'requested key frame');
    assert.equal(idr.idr, true);
  } finally {
    await close(s);
  }
});

test('time from accept to first decoded frame', { skip, timeout: 180000 }, async () => {
  const times = [];
  for (let i = 0; i < 3; i++) {
    const s = await connect();
    try {
      const accepted = await s.host.waitFor((m) => m.t === 'accept_at', 20000, 'accept');
      const st = await waitInPage(s.page, () => (window.viewerState.firstFrameAt !== null ? window.viewerState : null), null, 30000, 'first frame');
      times.push(st.firstFrameAt - accepted.at);
    } finally {
      await close(s);
    }
  }
  console.log(`accept -> first decoded frame (ms): ${times.join(', ')}`);
  assert.equal(times.length, 3);
});
