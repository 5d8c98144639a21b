// The host's WebRTC adapter against headless Chromium: a test viewer page
// offers, the stand-in host program (tests/webrtc/test_host.cpp) answers and
// streams H.264; signalling is the program's stdin/stdout, one JSON per line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { readFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir, networkInterfaces } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHmac, randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.BUILD_DIR || join(here, '..', '..', 'build');
const hostBinary = join(buildDir, 'tests', 'webrtc', 'tqv_webrtc_test_host');
const chromiumPath = '/usr/bin/chromium';
const skip = !existsSync(hostBinary) ? `no ${hostBinary}` : !existsSync(chromiumPath) ? 'no chromium' : false;

const WIDTH = 640;
const HEIGHT = 360;

class Host {
  constructor(args) {
    this.proc = spawn(hostBinary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.events = [];
    this.waiters = [];
    this.stderr = '';
    this.proc.stderr.on("data", (d) => { this.stderr += d; if (process.env.TQV_E2E_DEBUG) process.stderr.write(d); });
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      this.events.push(msg);
      if (process.env.TQV_E2E_DEBUG) console.error("host:", process.env.TQV_E2E_DEBUG === "full" ? line : line.slice(0, 300));
      for (const w of [...this.waiters]) w(msg);
      if (this.onMessage) this.onMessage(msg);
    });
  }
  send(msg) { this.proc.stdin.write(JSON.stringify(msg) + '\n'); }
  // Resolves with the first event (past or future) that matches.
  waitFor(pred, ms = 20000, what = 'host event') {
    const seen = this.events.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting for ${what}; events: ${JSON.stringify(this.events.map((e) => e.t))}\n${this.stderr.slice(-2000)}`));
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
  async stop() {
    if (this.proc.exitCode !== null) return;
    this.send({ t: 'quit' });
    const exited = new Promise((r) => this.proc.once('exit', r));
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

let server;
let pageUrl;
let context;
let profileDir;

before(async () => {
  if (skip) return;
  const html = readFileSync(join(here, 'viewer.html'));
  server = createServer((req, res) => {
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
      // Plain host candidates: nothing here resolves mDNS names.
      ...(process.env.TQV_E2E_MDNS ? [] : ['--disable-features=WebRtcHideLocalIpsWithMdns'])],
  });
});

after(async () => {
  if (context) await context.close();
  if (server) server.close();
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
});

// One viewer against one host: returns what the checks need.
async function connect({ hostArgs = [], viewerOpts = {} } = {}) {
  const host = new Host(['--width', String(WIDTH), '--height', String(HEIGHT), ...hostArgs]);
  await host.waitFor((m) => m.t === 'ready', 20000, 'ready');
  const page = await context.newPage();
  await page.exposeFunction('toHost', (msg) => host.send(msg));
  await page.goto(pageUrl);
  host.onMessage = (msg) => {
    if (msg.t === 'answer' || msg.t === 'candidate') page.evaluate((m) => window.onHost(m), msg).catch(() => {});
  };
  const offer = await page.evaluate((o) => window.startViewer(o), viewerOpts);
  host.send({ t: 'offer', sdp: offer });
  const answer = await host.waitFor((m) => m.t === 'answer' || m.t === 'error', 20000, 'answer');
  assert.equal(answer.t, 'answer', JSON.stringify(answer));
  return { host, page, offer, answer };
}

async function waitInPage(page, fn, arg, ms = 20000, what = 'page condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function close({ host, page }) {
  await page.evaluate(() => window.closeViewer()).catch(() => {});
  await page.close().catch(() => {});
  await host.stop();
}

test('chromium decodes the host stream; candidates, data channels and route', { skip, timeout: 120000 }, async () => {
  const s = await connect();
  try {
    const { host, page, offer, answer } = s;
    // The answer keeps the viewer's chosen H.264 payload type.
    assert.match(offer, new RegExp(`a=rtpmap:${answer.payload_type} H264/90000`));
    assert.match(answer.sdp, new RegExp(`a=rtpmap:${answer.payload_type} H264/90000`, 'i'));
    // ... and its format line, word for word.
    const fmtp = (sdp) => sdp.split(/\r?\n/).find((l) => l.startsWith(`a=fmtp:${answer.payload_type} `));
    assert.equal(fmtp(answer.sdp), fmtp(offer));

    await host.waitFor((m) => m.t === 'dtls', 20000, 'dtls verdict').then((m) => assert.equal(m.verified, true, m.detail));
    const first = await waitInPage(page, async () => {
      const v = await window.videoStats();
      return v && v.framesDecoded > 0 ? v : null;
    }, null, 20000, 'first decoded frame');
    const later = await waitInPage(page, async (n) => {
      const v = await window.videoStats();
      return v && v.framesDecoded >= n + 10 ? v : null;
    }, first.framesDecoded, 20000, 'more decoded frames');
    assert.ok(later.framesDecoded > first.framesDecoded);
    assert.equal(later.width, WIDTH);
    assert.equal(later.height, HEIGHT);
    assert.equal(later.mimeType, 'video/H264');
    assert.equal(later.payloadType, answer.payload_type);

    // Every host candidate carries the offer's first mid and was accepted.
    const st = await page.evaluate(() => window.viewerState);
    assert.ok(st.candidateMids.length > 0);
    for (const mid of st.candidateMids) assert.equal(mid, st.offerMid);
    assert.deepEqual(st.candidateErrors, []);
    assert.deepEqual(st.errors, []);
    assert.deepEqual(st.streamIds, ['tqv']);

    // Data channels: control and clip-bin echo, the extra one is closed.
    await waitInPage(page, () => window.viewerState.channelsOpen.control && window.viewerState.channelsOpen['clip-bin'], null, 10000, 'channels open');
    await page.evaluate(() => window.sendOn('control', '{"t":"hello"}'));
    await waitInPage(page, () => window.viewerState.messages.find((m) => m.label === 'control' && m.text === 'echo:{"t":"hello"}'), null, 10000, 'control echo');
    await page.evaluate(() => window.sendBinaryOn('clip-bin', 60000));
    await waitInPage(page, () => window.viewerState.binaries.find((b) => b.label === 'clip-bin' && b.size === 60000), null, 10000, 'binary echo');
    await waitInPage(page, () => window.viewerState.extraClosed, null, 10000, 'extra channel closed');
    const kept = host.events.filter((m) => m.t === 'channel').map((m) => [m.label, m.kept]);
    assert.deepEqual(kept.sort(), [['clip-bin', true], ['control', true], ['extra', false]]);

    // The route of the connection from the adapter's statistics.
    host.send({ t: 'stats' });
    const stats = await host.waitFor((m) => m.t === 'stats', 10000, 'stats');
    assert.ok(stats.route, JSON.stringify(stats.raw));
    assert.equal(stats.route.relay, false);
    assert.ok(stats.route.local && stats.route.remote, JSON.stringify(stats.route));
  } finally {
    await close(s);
  }
});

test('a picture loss indication from chromium raises the key-frame flag', { skip, timeout: 120000 }, async () => {
  // The host throws its first frames away, key frame included, so the
  // decoder has to ask for one before it can show anything.
  const s = await connect({ hostArgs: ['--drop-first', '3'] });
  try {
    const { host, page } = s;
    await host.waitFor((m) => m.t === 'keyframe', 30000, 'key-frame request');
    const v = await waitInPage(page, async () => {
      const v = await window.videoStats();
      return v && v.framesDecoded > 0 ? v : null;
    }, null, 30000, 'decoded frame after the key-frame request');
    assert.ok(v.pliCount + v.firCount > 0, JSON.stringify(v));
  } finally {
    await close(s);
  }
});

function freePort(host) {
  return new Promise((resolve, reject) => {
    const srv = createNetServer();
    srv.once('error', reject);
    srv.listen(0, host, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

test('relay only through coturn gives a relayed route', { skip: skip || (!existsSync('/usr/bin/turnserver') && 'no coturn'), timeout: 120000 }, async (t) => {
  // Both ICE agents gather on the machine's own interfaces, not on loopback,
  // so the TURN server listens on the first non-loopback IPv4 address.
  const ip = Object.values(networkInterfaces()).flat().find((a) => a && a.family === 'IPv4' && !a.internal)?.address;
  if (!ip) { t.skip('no non-loopback IPv4 address'); return; }
  const port = await freePort(ip);
  // Time-limited TURN credentials: "expiry:name" and a base64 HMAC, so the
  // colon and base64's "+/=" must survive the TURN URI.
  const secret = randomBytes(16).toString('hex');
  const user = `${Math.floor(Date.now() / 1000) + 3600}:viewer`;
  const credential = createHmac('sha1', secret).update(user).digest('base64');
  const turnDir = mkdtempSync(join(tmpdir(), 'tqv-turn-'));
  const turn = spawn('/usr/bin/turnserver', [
    '-n', `--listening-ip=${ip}`, `--listening-port=${port}`, `--relay-ip=${ip}`,
    '--use-auth-secret', `--static-auth-secret=${secret}`, '--realm=tqv.test', '--no-tls', '--no-dtls', '--no-cli',
 '--min-port=49152', '--max-port=65535', `--pidfile=${join(turnDir, 'pid')}`,
    '--log-file=stdout', '--simple-log',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let turnLog = '';
  turn.stdout.on('data', (d) => { turnLog += d; });
  turn.stderr.on('data', (d) => { turnLog += d; });
  await new Promise((r) => setTimeout(r, 500));
  const url = `turn:${ip}:${port}?transport=udp`;
  let s;
  try {
    s = await connect({
      hostArgs: ['--relay-only', '--ice', url, '--user', user, '--credential', credential],
      viewerOpts: { relayOnly: true, iceServers: [{ urls: [url], username: user, credential }] },
    });
    const { host, page } = s;
    const v = await waitInPage(page, async () => {
      const v = await window.videoStats();
      return v && v.framesDecoded > 5 ? v : null;
    }, null, 30000, 'decoded frames over the relay').catch((e) => { throw new Error(`${e.message}\n${turnLog.slice(-3000)}`); });
    assert.equal(v.localCandidateType, 'relay');
    host.send({ t: 'stats' });
    const stats = await host.waitFor((m) => m.t === 'stats', 10000, 'stats');
    assert.ok(stats.route, JSON.stringify(stats.raw));
    assert.equal(stats.route.relay, true, JSON.stringify(stats.route));
    const st = await page.evaluate(() => window.viewerState);
    for (const mid of st.candidateMids) assert.equal(mid, st.offerMid);
    // The host's own policy: it offers relayed candidates only.
    const mine = host.events.filter((m) => m.t === 'candidate').map((m) => m.candidate);
    assert.ok(mine.length > 0);
    for (const c of mine) assert.match(c, / typ relay/);
  } finally {
    if (s) await close(s);
    turn.kill('SIGTERM');
    rmSync(turnDir, { recursive: true, force: true });
  }
});

test('time from applied answer to first decoded frame', { skip, timeout: 180000 }, async () => {
  const times = [];
  for (let i = 0; i < 3; i++) {
    const s = await connect();
    try {
      const st = await waitInPage(s.page, () => (window.viewerState.firstFrameAt !== null ? window.viewerState : null), null, 20000, 'first frame');
      times.push(st.firstFrameAt - st.answerAt);
    } finally {
      await close(s);
    }
  }
  console.log(`answer applied -> first decoded frame (ms): ${times.map((t) => t.toFixed(0)).join(', ')}`);
  assert.equal(times.length, 3);
});
