// Session benchmark on the real path: the test host on the X11 platform of a
// private Xvfb showing moving content (a text window moving 4 px a frame at
// 30 Hz or 60 Hz, or standing still), headless Chromium as the viewer.
//
//   BUILD_DIR=$PWD/build node bench/session/session_bench.mjs   (make bench runs it)
// Env: BENCH_SIZES (1280x720,1920x1080,2560x1440,3840x2160), BENCH_SECONDS
// (9: three windows of 3 s, shown as min/median/max), BENCH_RUNS (10 first
// pictures per size), BENCH_HOST (another test host binary, e.g. an older
// build, to compare in the same conditions).
//
// Per size and content: host CPU (utime + stime of all threads / wall), the
// CPU of the capture thread "tqv-dxgi" and of the encoder thread
// "tqv-encoder" (summed over sessions), the host's peak RSS, capture ->
// encoded sample p50/p95 (reported by the host), frames per second decoded
// by the viewer; then accept -> first decoded frame over BENCH_RUNS
// sessions, with where the time went (accept -> first frame captured ->
// first key frame encoded -> decoded).
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { Scope, built, chromiumPath } from '../../tests/support/harness.mjs';
import { sessionPages, bindingLabel } from '../../tests/e2e-session/pages.mjs';

const hostBinary = process.env.BENCH_HOST || built('tests', 'e2e-session', 'tqv_session_test_host');
const moverBinary = built('bench', 'session', 'tqv_bench_x_mover');
const SIZES = (process.env.BENCH_SIZES || '1280x720,1920x1080,2560x1440,3840x2160')
  .split(',').map((s) => s.split('x').map(Number));
const SECONDS = Number(process.env.BENCH_SECONDS || 9);
const WINDOWS = 3;
const RUNS = Number(process.env.BENCH_RUNS || 10);
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

for (const [p, what] of [[hostBinary, 'test host'], [moverBinary, 'content mover'], [chromiumPath, 'chromium']]) {
  if (!existsSync(p)) { console.error(`no ${what} at ${p}`); process.exit(2); }
}

// utime + stime in seconds from a /proc stat line.
function statCpu(text) {
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}
const cpuSeconds = (pid) => statCpu(readFileSync(`/proc/${pid}/stat`, 'utf8'));
// CPU seconds per thread id of the threads with one of the names.
function threadCpu(pid, names) {
  const out = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      if (names.includes(comm)) out.set(tid, { comm, cpu: statCpu(readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')) });
    } catch { /* the thread ended */ }
  }
  return out;
}
function peakRssMb(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/);
  return m ? Number(m[1]) / 1024 : 0;
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const sortNum = (a) => [...a].sort((x, y) => x - y);
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
const mmm = (v, d = 1) => { const s = sortNum(v); return `${s[0].toFixed(d)}/${percentile(s, 50).toFixed(d)}/${s[s.length - 1].toFixed(d)}`; };
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');

async function main() {
  const bench = new Scope('bench');
  const signal = await bench.signalServer();
  const pages = await sessionPages(bench);
  const context = await bench.chromium();
  const waitInPage = (s, page, fn, arg, ms, what) => s.waitInPage(page, fn, { arg, ms, what, describe: () => window.viewerState });
  const stats = (s, page) => s.evaluate(page, () => window.videoStats(), null, 5000, 'videoStats');

  async function startHost(s, display) {
    const host = s.host(hostBinary, ['--signal', signal.url, '--platform', 'x11'], { env: { DISPLAY: display } });
    const registered = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
    return { host, id: registered.id };
  }
  // A viewer of the host; resolves with the accept -> first decoded frame
  // time and the host lines of that session's start.
  async function view(s, host, id) {
    const page = await s.page(context, pages.url('/viewer.html'));
    await waitInPage(s, page, () => window.viewerReady, null, 10000, 'the viewer page script');
    s.defer(() => s.evaluate(page, () => window.closeViewer(), null, 2000, 'closeViewer').catch(() => {}));
    const seen = host.events.length;
    await s.evaluate(page, (o) => window.runViewer(o), { signalUrl: signal.url, hostId: id, label: bindingLabel },
      20000, 'page.evaluate(window.runViewer)');
    const accepted = await host.waitFor((m) => m.t === 'accept_at' && host.events.indexOf(m) >= seen, 20000, 'accept');
    const st = await waitInPage(s, page, () => (window.viewerState.firstFrameAt !== null ? window.viewerState : null), null, 30000, 'first frame');
    const key = host.events.slice(seen).find((m) => m.t === 'key' && m.n === 1);
    return { page, first: st.firstFrameAt - accepted.at, accepted, key, decodedAt: st.firstFrameAt };
  }

  const rows = [];
  try {
    console.log(`session on X11 (Xvfb), load average ${load()}; host ${hostBinary}`);
    for (const [width, height] of SIZES) {
      const xs = bench.scope({ name: `${width}x${height}`, after() {} });
      try {
        const { display } = await xs.xvfb({ width, height });
        const env = { DISPLAY: display };
        for (const c of [{ hz: 30, viewers: 1 }, { hz: 60, viewers: 1 }, { hz: 0, viewers: 1 }, { hz: 30, viewers: 2 }]) {
          const s = xs.scope();
          try {
            await s.program(moverBinary, [String(c.hz)], { name: 'mover', ready: /ready/, env });
            const { host, id } = await startHost(s, display);
            const views = [];
            for (let v = 0; v < c.viewers; v++) views.push(await view(s, host, id));
            await s.wait(delay(2000), 3000, 'the start-up key frame and rate ramp');
            const pid = host.proc.pid;
            // Clears what came before; an older host without the line gives no figure.
            host.send({ t: 'latency' });
            const hasLatency = await host.waitFor((m) => m.t === 'latency', 3000, 'latency').then(() => true, () => false);
            const cpu = [], fps = [];
            const thr0 = threadCpu(pid, ['tqv-dxgi', 'tqv-encoder']);
            const tStart = process.hrtime.bigint();
            for (let w = 0; w < WINDOWS; w++) {
              const v0 = await Promise.all(views.map((x) => stats(s, x.page)));
              const c0 = cpuSeconds(pid);
              const t0 = process.hrtime.bigint();
              await s.wait(delay((SECONDS / WINDOWS) * 1000), (SECONDS / WINDOWS) * 1000 + 2000, 'the measured streaming');
              const c1 = cpuSeconds(pid);
              const wall = Number(process.hrtime.bigint() - t0) / 1e9;
              const v1 = await Promise.all(views.map((x) => stats(s, x.page)));
              cpu.push((100 * (c1 - c0)) / wall);
              fps.push(v1.reduce((a, x, i) => a + (x.framesDecoded - v0[i].framesDecoded), 0) / wall / c.viewers);
            }
            const wallAll = Number(process.hrtime.bigint() - tStart) / 1e9;
            const thr1 = threadCpu(pid, ['tqv-dxgi', 'tqv-encoder']);
            const per = { 'tqv-dxgi': 0, 'tqv-encoder': 0 };
            for (const [tid, t] of thr1) per[t.comm] += t.cpu - (thr0.get(tid)?.cpu ?? 0);
            const seen = host.events.length;
            host.send({ t: 'latency' });
            const lat = hasLatency ? await host.waitFor((m) => m.t === 'latency' && host.events.indexOf(m) >= seen, 5000, 'latency')
              : { n: 0, p50: NaN, p95: NaN };
            const row = {
              size: `${width}x${height}`, content: c.hz ? `${c.hz} Hz` : 'still', viewers: c.viewers,
              cpu: mmm(cpu), dxgi: ((100 * per['tqv-dxgi']) / wallAll).toFixed(1), enc: ((100 * per['tqv-encoder']) / wallAll).toFixed(1),
              rss: peakRssMb(pid).toFixed(0), lat: `${lat.p50.toFixed(1)}/${lat.p95.toFixed(1)}`, fps: mmm(fps),
            };
            rows.push(row);
            console.log(`  ${row.size} ${row.content} x${row.viewers}: host CPU ${row.cpu} %, tqv-dxgi ${row.dxgi} %, tqv-encoder ${row.enc} %, `
              + `RSS peak ${row.rss} MB, capture->sample p50/p95 ${row.lat} ms (${lat.n} samples), viewer ${row.fps} fps; load ${load()}`);
          } finally {
            await s.close();
          }
        }

        // First pictures: a fresh host each time, content at 30 Hz.
        const times = [], parts = [];
        let failed = 0;
        const ms = xs.scope();
        try {
          await ms.program(moverBinary, ['30'], { name: 'mover', ready: /ready/, env });
          for (let i = 0; i < RUNS; i++) {
            const run = ms.scope();
            try {
              const { host, id } = await startHost(run, display);
              const r = await view(run, host, id);
              await run.close();  // a host that crashes on the way out fails the run
              times.push(r.first);
              if (r.key) {
                // Node's arrival times of the host's lines; cap_ms reaches back to the capture.
                const encoded = r.key.at - r.accepted.at;
                if (r.key.cap_ms !== undefined) parts.push({ captured: encoded - r.key.cap_ms, encode: r.key.enc_ms, wait: r.key.cap_ms - r.key.enc_ms, decoded: r.decodedAt - r.key.at });
              }
            } catch (e) {
              failed++;
              console.log(`  ${width}x${height} first picture run ${i + 1}: failed: ${String(e.message).split('\n')[0]}`);
              await run.close().catch(() => {});
            }
          }
        } finally {
          await ms.close();
        }
        if (times.length) {
          const s = sortNum(times);
          const med = (k) => percentile(sortNum(parts.map((p) => p[k])), 50).toFixed(0);
          const line = `p50 ${percentile(s, 50)} ms, p95 ${percentile(s, 95)} ms (min ${s[0]}, max ${s[s.length - 1]}, ${times.length}/${RUNS} runs)`;
          rows.push({ size: `${width}x${height}`, first: line });
          console.log(`  ${width}x${height} accept -> first decoded frame: ${line}`);
          if (parts.length) {
            console.log(`    medians: accept -> first frame captured ${med('captured')} ms; captured -> encode start ${med('wait')} ms `
              + `(encoder made, first IDR); IDR encode ${med('encode')} ms; encoded -> decoded in the viewer ${med('decoded')} ms`);
          }
        }
        if (failed) process.exitCode = 1;
      } finally {
        await xs.close();
      }
    }
    console.log('\nsession on X11 | content | viewers | host CPU % min/med/max | tqv-dxgi % | tqv-encoder % | RSS peak MB | capture->sample p50/p95 ms | viewer fps min/med/max');
    for (const r of rows) {
      if (r.first) console.log(`${r.size} | accept -> first decoded frame ${r.first}`);
      else console.log(`${r.size} | ${r.content} | ${r.viewers} | ${r.cpu} | ${r.dxgi} | ${r.enc} | ${r.rss} | ${r.lat} | ${r.fps}`);
    }
    console.log(`load average at the end ${load()}`);
  } finally {
    await bench.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
