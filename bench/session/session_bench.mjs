// Session benchmark: host CPU while streaming and accept-to-first-frame time.
//
// Run by hand (not part of `make test`), after building the test host:
//   cmake -S . -B build-sessbench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   ninja -C build-sessbench tqv_session_test_host
//   BUILD_DIR=$PWD/build-sessbench node bench/session/session_bench.mjs
// Env: BENCH_WIDTH/BENCH_HEIGHT (1280x720), BENCH_SECONDS (20), BENCH_RUNS (10).
//
// Pieces are the ones of tests/e2e-session: the loopback signalling server,
// the test host (host core + session tasks on a fake display showing a moving
// gradient) and headless Chromium as the viewer. The host's CPU figure covers
// the whole process, so it includes drawing the fake frames.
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
const e2e = join(root, 'tests', 'e2e-session');
const buildDir = process.env.BUILD_DIR || join(root, 'build');
const hostBinary = join(buildDir, 'tests', 'e2e-session', 'tqv_session_test_host');
const chromiumPath = '/usr/bin/chromium';
const label = JSON.parse(readFileSync(join(root, 'core', 'crypto', 'labels.json'), 'utf8')).binding;
const debug = process.env.TQV_E2E_DEBUG;

const WIDTH = Number(process.env.BENCH_WIDTH || 1280);
const HEIGHT = Number(process.env.BENCH_HEIGHT || 720);
const SECONDS = Number(process.env.BENCH_SECONDS || 20);
const RUNS = Number(process.env.BENCH_RUNS || 10);
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

for (const [p, what] of [[hostBinary, 'test host'], [chromiumPath, 'chromium']]) {
  if (!existsSync(p)) { console.error(`no ${what} at ${p}`); process.exit(2); }
}

// A child process that speaks JSON lines on stdout.
class Lines {
  constructor(cmd, args) {
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.events = [];
    this.waiters = [];
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-20000); if (debug) process.stderr.write(d); });
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      msg.at = Date.now();
      this.events.push(msg);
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
        reject(new Error(`timed out waiting for ${what}\n${this.stderr.slice(-2000)}`));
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

// utime + stime of a whole process (all threads), in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // After "pid (comm) ", field 3 (state) is index 0; utime is field 14, stime 15.
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

async function waitInPage(page, fn, arg, ms = 20000, what = 'page condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(await page.evaluate(() => window.viewerState))}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

async function main() {
  const signal = new Lines('node', [join(root, 'tests', 'fixtures', 'signal-server', 'server.mjs')]);
  const listening = await signal.waitFor((m) => m.ev === 'listening', 10000, 'listening');
  const signalUrl = `ws://127.0.0.1:${listening.port}`;

  const html = readFileSync(join(e2e, 'viewer.html'));
  const modules = join(root, 'node_modules');
  const server = createServer((req, res) => {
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
  const pageUrl = `http://127.0.0.1:${server.address().port}/viewer.html`;
  const profileDir = mkdtempSync(join(tmpdir(), 'tqv-bench-chromium-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });

  async function connect() {
    const host = new Lines(hostBinary, ['--signal', signalUrl, '--width', String(WIDTH), '--height', String(HEIGHT)]);
    const registered = await host.waitFor((m) => m.t === 'registered', 20000, 'registered');
    const page = await context.newPage();
    await page.goto(pageUrl);
    await waitInPage(page, () => window.viewerReady, null, 10000, 'page ready');
    await page.evaluate((o) => window.runViewer(o), { signalUrl, hostId: registered.id, label });
    return { host, page };
  }
  async function close({ host, page }) {
    await page.evaluate(() => window.closeViewer()).catch(() => {});
    await page.close().catch(() => {});
    await host.stop({ t: 'quit' });
  }
  const firstFrame = async (s) => {
    const accepted = await s.host.waitFor((m) => m.t === 'accept_at', 20000, 'accept');
    const st = await waitInPage(s.page, () => (window.viewerState.firstFrameAt !== null ? window.viewerState : null), null, 30000, 'first frame');
    return st.firstFrameAt - accepted.at;
  };
  const stats = (page) => page.evaluate(() => window.videoStats());

  try {
    // 1. Host CPU while streaming a changing screen.
    console.log(`host CPU: ${WIDTH}x${HEIGHT}, ${SECONDS} s of streaming`);
    const s = await connect();
    try {
      await firstFrame(s);
      await new Promise((r) => setTimeout(r, 2000));  // past the start-up key frame and rate ramp
      const pid = s.host.proc.pid;
      const v0 = await stats(s.page);
      const c0 = cpuSeconds(pid);
      const t0 = process.hrtime.bigint();
      await new Promise((r) => setTimeout(r, SECONDS * 1000));
      const c1 = cpuSeconds(pid);
      const wall = Number(process.hrtime.bigint() - t0) / 1e9;
      const v1 = await stats(s.page);
      const fps = (v1.framesDecoded - v0.framesDecoded) / wall;
      console.log(`  decoded ${v1.framesDecoded - v0.framesDecoded} frames at ${v1.width}x${v1.height} (${fps.toFixed(1)} fps in the viewer)`);
      console.log(`  host CPU ${(c1 - c0).toFixed(2)} s over ${wall.toFixed(2)} s wall = ${((100 * (c1 - c0)) / wall).toFixed(1)}% of one core`);
    } finally {
      await close(s);
    }

    // 2. Accept to first decoded frame.
    console.log(`accept -> first decoded frame: ${RUNS} runs`);
    const times = [];
    let failed = 0;
    for (let i = 0; i < RUNS; i++) {
      let s2;
      try {
        s2 = await connect();
        const ms = await firstFrame(s2);
        times.push(ms);
        console.log(`  run ${i + 1}: ${ms} ms`);
      } catch (e) {
        failed++;
        console.log(`  run ${i + 1}: failed: ${String(e.message).split('\n')[0]}`);
      } finally {
        if (s2) await close(s2);
      }
    }
    if (times.length) {
      const sorted = [...times].sort((a, b) => a - b);
      console.log(`  ${times.length}/${RUNS} runs succeeded${failed ? `, ${failed} failed` : ''}: p50 ${percentile(sorted, 50)} ms, p95 ${percentile(sorted, 95)} ms (min ${sorted[0]}, max ${sorted[sorted.length - 1]})`);
    } else {
      console.log('  no run succeeded');
    }
  } finally {
    await context.close();
    server.close();
    await signal.stop();
    rmSync(profileDir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
