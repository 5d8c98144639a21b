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
import { execFileSync } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import { Scope, built, chromiumPath } from '../../tests/support/harness.mjs';
import { sessionPages, bindingLabel } from '../../tests/e2e-session/pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');

const WIDTH = Number(process.env.BENCH_WIDTH || 1280);
const HEIGHT = Number(process.env.BENCH_HEIGHT || 720);
const SECONDS = Number(process.env.BENCH_SECONDS || 20);
const RUNS = Number(process.env.BENCH_RUNS || 10);
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

for (const [p, what] of [[hostBinary, 'test host'], [chromiumPath, 'chromium']]) {
  if (!existsSync(p)) { console.error(`no ${what} at ${p}`); process.exit(2); }
}

// utime + stime of a whole process (all threads), in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // After "pid (comm) ", field 3 (state) is index 0; utime is field 14, stime 15.
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

async function main() {
  const bench = new Scope('bench');
  const signal = await bench.signalServer();
  const pages = await sessionPages(bench);
  const context = await bench.chromium();
  const waitInPage = (s, page, fn, arg, ms, what) => s.waitInPage(page, fn, { arg, ms, what, describe: () => window.viewerState });

  async function connect(s) {
    const host = s.host(hostBinary, ['--signal', signal.url, '--width', String(WIDTH), '--height', String(HEIGHT)]);
    const registered = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
    const page = await s.page(context, pages.url('/viewer.html'));
    await waitInPage(s, page, () => window.viewerReady, null, 10000, 'the viewer page script');
    s.defer(() => s.evaluate(page, () => window.closeViewer(), null, 2000, 'closeViewer').catch(() => {}));
    await s.evaluate(page, (o) => window.runViewer(o), { signalUrl: signal.url, hostId: registered.id, label: bindingLabel },
      20000, 'page.evaluate(window.runViewer)');
    return { s, host, page };
  }
  const firstFrame = async ({ s, host, page }) => {
    const accepted = await host.waitFor((m) => m.t === 'accept_at', 20000, 'accept');
    const st = await waitInPage(s, page, () => (window.viewerState.firstFrameAt !== null ? window.viewerState : null), null, 30000, 'first frame');
    return st.firstFrameAt - accepted.at;
  };
  const stats = ({ s, page }) => s.evaluate(page, () => window.videoStats(), null, 5000, 'videoStats');

  try {
    // 1. Host CPU while streaming a changing screen.
    console.log(`host CPU: ${WIDTH}x${HEIGHT}, ${SECONDS} s of streaming`);
    const one = bench.scope();
    try {
      const c = await connect(one);
      await firstFrame(c);
      await one.wait(delay(2000), 3000, 'the start-up key frame and rate ramp');
      const pid = c.host.pid;
      const v0 = await stats(c);
      const c0 = cpuSeconds(pid);
      const t0 = process.hrtime.bigint();
      await one.wait(delay(SECONDS * 1000), SECONDS * 1000 + 1000, 'the measured streaming');
      const c1 = cpuSeconds(pid);
      const wall = Number(process.hrtime.bigint() - t0) / 1e9;
      const v1 = await stats(c);
      const fps = (v1.framesDecoded - v0.framesDecoded) / wall;
      console.log(`  decoded ${v1.framesDecoded - v0.framesDecoded} frames at ${v1.width}x${v1.height} (${fps.toFixed(1)} fps in the viewer)`);
      console.log(`  host CPU ${(c1 - c0).toFixed(2)} s over ${wall.toFixed(2)} s wall = ${((100 * (c1 - c0)) / wall).toFixed(1)}% of one core`);
    } finally {
      await one.close();
    }

    // 2. Accept to first decoded frame.
    console.log(`accept -> first decoded frame: ${RUNS} runs`);
    const times = [];
    let failed = 0;
    for (let i = 0; i < RUNS; i++) {
      const run = bench.scope();
      try {
        const ms = await firstFrame(await connect(run));
        await run.close();  // a host that crashes on the way out fails the run
        times.push(ms);
        console.log(`  run ${i + 1}: ${ms} ms`);
      } catch (e) {
        failed++;
        console.log(`  run ${i + 1}: failed: ${String(e.message).split('\n')[0]}`);
        await run.close().catch(() => {});
      }
    }
    if (times.length) {
      const sorted = [...times].sort((a, b) => a - b);
      console.log(`  ${times.length}/${RUNS} runs succeeded${failed ? `, ${failed} failed` : ''}: p50 ${percentile(sorted, 50)} ms, p95 ${percentile(sorted, 95)} ms (min ${sorted[0]}, max ${sorted[sorted.length - 1]})`);
    } else {
      console.log('  no run succeeded');
    }
    if (failed) process.exitCode = 1;
  } finally {
    await bench.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
