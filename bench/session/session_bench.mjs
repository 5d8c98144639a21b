// Session benchmark on the real path: the test host on the X11 platform of a
// private Xvfb showing moving content (a text window moving 4 px a frame at
// 30 Hz or 60 Hz, or standing still), headless Chromium as the viewer.
//
//   BUILD_DIR=$PWD/build node bench/session/session_bench.mjs   (make bench runs it)
// Env: BENCH_SIZES (1280x720,1920x1080,2560x1440,3840x2160), BENCH_ROUNDS
// (3: each scenario runs that many fresh sessions, the scenarios taking
// turns in a rotating order; min/median/max are over these sessions),
// BENCH_SECONDS (3 measured seconds per session), BENCH_RUNS (10 first
// pictures per size, at least 3; 0: none), BENCH_SCENARIOS (30x1,60x1,0x1,30x2: content
// rate in Hz, 0 for still, x viewers), BENCH_HOST (another test host binary instead of this
// build's), BENCH_REF_HOST (a second test host binary, e.g. an older build's:
// every session and first picture is run with both, the two taking turns,
// and the figures are also given as ratios paired session by session),
// BENCH_FIRST_ONLY (only the first pictures: no streaming scenarios).
//
// Each scenario with one viewer also runs the same capture and pump without
// WebRTC (bench/session/pump_only.cpp: a track that only counts, at the
// target bitrate the scenario's sessions had), taking turns with the
// sessions; the difference, paired round by round, is the WebRTC path's share.
//
// Per size and content: host CPU (utime + stime of all threads / wall), the
// CPU of the capture thread "tqv-dxgi" and of the encoder thread
// "tqv-encoder", the host's peak RSS, capture -> encoded sample p50/p95 and
// the samples sent (the refinement encoder's among them; reported by the
// host), frames per second decoded by the viewer; then accept -> first
// frame over BENCH_RUNS sessions, decoded (getStats, looked at every 10 ms)
// and presented (the video element's frame callback), with where the time
// went (accept -> first frame captured -> first key frame encoded ->
// decoded). The first pictures' reference is BENCH_REF_HOST (an older
// build's test host): with one, each run of this host is paired with the
// reference's run next to it and the ratios are printed.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { Scope, built, chromiumPath } from '../../tests/support/harness.mjs';
import { sessionPages, bindingLabel } from '../../tests/e2e-session/pages.mjs';

const hostBinary = process.env.BENCH_HOST || built('tests', 'e2e-session', 'tqv_session_test_host');
const refBinary = process.env.BENCH_REF_HOST || null;
const HOSTS = refBinary ? [hostBinary, refBinary] : [hostBinary];
const moverBinary = built('bench', 'session', 'tqv_bench_x_mover');
const pumpOnlyBinary = built('bench', 'session', 'tqv_bench_pump_only');
// The reference's bitrate until a session of its scenario has told its target.
const DEFAULT_TARGET = 20000000;
const SIZES = (process.env.BENCH_SIZES || '1280x720,1920x1080,2560x1440,3840x2160')
  .split(',').map((s) => s.split('x').map(Number));
const SECONDS = Number(process.env.BENCH_SECONDS || 3);
const ROUNDS = Math.max(3, Number(process.env.BENCH_ROUNDS || 3));
// Fewer than 3 first pictures give no percentiles worth the name.
const RUNS = Number(process.env.BENCH_RUNS || 10) > 0 ? Math.max(3, Number(process.env.BENCH_RUNS || 10)) : 0;
const FIRST_ONLY = Boolean(process.env.BENCH_FIRST_ONLY);
const SCENARIOS = FIRST_ONLY ? [] : (process.env.BENCH_SCENARIOS || '30x1,60x1,0x1,30x2').split(',')
  .map((s) => s.split('x').map(Number)).map(([hz, viewers]) => ({ hz, viewers }));
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

for (const [p, what] of [[hostBinary, 'test host'], ...(refBinary ? [[refBinary, 'reference test host']] : []), [moverBinary, 'content mover'], [pumpOnlyBinary, 'capture + pump reference'], [chromiumPath, 'chromium']]) {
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
// The measured streaming of `pid`: its CPU seconds before and after, the
// wall time, and the CPU seconds of its capture and encoder threads.
async function measuredWindow(s, pid) {
  const thr0 = threadCpu(pid, ['tqv-dxgi', 'tqv-encoder']);
  const c0 = cpuSeconds(pid);
  const t0 = process.hrtime.bigint();
  await s.wait(delay(SECONDS * 1000), SECONDS * 1000 + 2000, 'the measured streaming');
  const c1 = cpuSeconds(pid);
  const thr1 = threadCpu(pid, ['tqv-dxgi', 'tqv-encoder']);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const per = { 'tqv-dxgi': 0, 'tqv-encoder': 0 };
  for (const [tid, t] of thr1) per[t.comm] += t.cpu - (thr0.get(tid)?.cpu ?? 0);
  return { c0, c1, wall, per };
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

  async function startHost(s, display, binary = hostBinary) {
    const host = s.host(binary, ['--signal', signal.url, '--platform', 'x11'], { env: { DISPLAY: display } });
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
    // The frame callback may come a little after the decoder's count.
    const presentedAt = await waitInPage(s, page, () => window.viewerState.firstPresentedAt, null, 5000, 'first frame presented')
      .catch(() => null);
    const key = host.events.slice(seen).find((m) => m.t === 'key' && m.n === 1 && !m.refinement);
    return { page, first: st.firstFrameAt - accepted.at, presented: presentedAt === null ? null : presentedAt - accepted.at,
      accepted, key, decodedAt: st.firstFrameAt };
  }

  const rows = [];
  try {
    console.log(`session on X11 (Xvfb), load average ${load()}; host ${hostBinary}${refBinary ? `, reference host ${refBinary}` : ''}`);
    for (const [width, height] of SIZES) {
      const xs = bench.scope({ name: `${width}x${height}`, after() {} });
      try {
        const { display } = await xs.xvfb({ width, height });
        const env = { DISPLAY: display };
        // One fresh session (mover, host, viewers) of a scenario, measured
        // for SECONDS after the start-up key frame and rate ramp.
        const session = async (c, binary) => {
          const s = xs.scope();
          try {
            await s.program(moverBinary, [String(c.hz)], { name: 'mover', ready: /ready/, env });
            const { host, id } = await startHost(s, display, binary);
            const views = [];
            for (let v = 0; v < c.viewers; v++) views.push(await view(s, host, id));
            await s.wait(delay(2000), 3000, 'the start-up key frame and rate ramp');
            const pid = host.proc.pid;
            // Clears what came before; an older host without the line gives no figure.
            host.send({ t: 'latency' });
            const hasLatency = await host.waitFor((m) => m.t === 'latency', 3000, 'latency').then(() => true, () => false);
            const v0 = await Promise.all(views.map((x) => stats(s, x.page)));
            const { c0, c1, wall, per } = await measuredWindow(s, pid);
            const v1 = await Promise.all(views.map((x) => stats(s, x.page)));
            const seen = host.events.length;
            host.send({ t: 'latency' });
            const lat = hasLatency ? await host.waitFor((m) => m.t === 'latency' && host.events.indexOf(m) >= seen, 5000, 'latency')
              : { n: 0, p50: NaN, p95: NaN };
            const sent = lat.sent ?? lat.n;
            // The pump's target and sent bitrate as the session last told the viewer.
            const last = await s.evaluate(views[0].page, () => window.viewerState.control.filter((m) => m.t === 'stats').slice(-1)[0] || null,
              null, 5000, 'the last statistics');
            return {
              target: last ? last.target_bitrate : NaN, kbps: last ? last.bitrate / 1000 : NaN,
              cpu: (100 * (c1 - c0)) / wall, dxgi: (100 * per['tqv-dxgi']) / wall, enc: (100 * per['tqv-encoder']) / wall,
              // CPU ms per sample the host sent (to all its viewers)
              msPerSent: sent ? (1000 * (c1 - c0)) / sent : NaN,
              rss: peakRssMb(pid), p50: lat.p50, p95: lat.p95, sentPerS: sent / wall, refinedPerS: (lat.refined ?? 0) / wall,
              fps: v1.reduce((a, x, i) => a + (x.framesDecoded - v0[i].framesDecoded), 0) / wall / c.viewers,
            };
          } finally {
            await s.close();
          }
        };
        // The reference without WebRTC: the same capture and pump with a
        // counting track, at the target the sessions of the scenario had.
        const pumpOnly = async (c, bitrate) => {
          const s = xs.scope();
          try {
            await s.program(moverBinary, [String(c.hz)], { name: 'mover', ready: /ready/, env });
            const host = s.host(pumpOnlyBinary, ['--bitrate', String(bitrate)], { name: 'pump-only', env });
            await host.waitFor((m) => m.t === 'ready', 20000, '"ready"');
            await s.wait(delay(2000), 3000, 'the start-up key frame');
            const pid = host.proc.pid;
            host.send({ t: 'latency' });
            await host.waitFor((m) => m.t === 'latency', 3000, 'latency');
            const { c0, c1, wall, per } = await measuredWindow(s, pid);
            const seen = host.events.length;
            host.send({ t: 'latency' });
            const lat = await host.waitFor((m) => m.t === 'latency' && host.events.indexOf(m) >= seen, 5000, 'latency');
            return {
              target: bitrate, kbps: (lat.bytes * 8) / wall / 1000,
              cpu: (100 * (c1 - c0)) / wall, dxgi: (100 * per['tqv-dxgi']) / wall, enc: (100 * per['tqv-encoder']) / wall,
              msPerSent: lat.sent ? (1000 * (c1 - c0)) / lat.sent : NaN,
              rss: peakRssMb(pid), p50: lat.p50, p95: lat.p95, sentPerS: lat.sent / wall, refinedPerS: 0, fps: NaN,
            };
          } finally {
            await s.close();
          }
        };
        const scenarios = SCENARIOS;
        // Each scenario with one viewer also runs the reference without
        // WebRTC, in the last column, taking turns with the hosts.
        const REF = HOSTS.length;
        const runs = (c) => HOSTS.length + (c.viewers === 1 ? 1 : 0);
        const results = scenarios.map(() => [...HOSTS.map(() => []), []]);
        const seenTarget = scenarios.map(() => []);
        for (let r = 0; r < ROUNDS; r++) {
          for (let k = 0; k < scenarios.length; k++) {
            const at = (k + r) % scenarios.length;  // the order rotates round by round
            const c = scenarios[at];
            const n = runs(c);
            for (let h = 0; h < n; h++) {
              const which = (h + r + k) % n;  // and so does which runs first
              if (which === REF) {
                const t = seenTarget[at].length ? percentile(sortNum(seenTarget[at]), 50) : DEFAULT_TARGET;
                results[at][REF].push(await pumpOnly(c, t));
              } else {
                const x = await session(c, HOSTS[which]);
                if (which === 0 && Number.isFinite(x.target)) seenTarget[at].push(x.target);
                results[at][which].push(x);
              }
            }
          }
        }
        scenarios.forEach((c, k) => {
          HOSTS.forEach((binary, which) => {
            const rs = results[k][which];
            const col = (f, d = 1) => mmm(rs.map(f), d);
            const row = {
              size: `${width}x${height}`, content: `${c.hz ? `${c.hz} Hz` : 'still'}${which ? ' (reference host)' : ''}`, viewers: c.viewers,
              cpu: col((x) => x.cpu), dxgi: col((x) => x.dxgi), enc: col((x) => x.enc), ms: col((x) => x.msPerSent, 2),
              rss: Math.max(...rs.map((x) => x.rss)).toFixed(0),
              lat: `${col((x) => x.p50)}/${col((x) => x.p95)}`, sent: col((x) => x.sentPerS), refined: col((x) => x.refinedPerS),
              fps: col((x) => x.fps), kbps: col((x) => x.kbps, 0), target: col((x) => x.target / 1000, 0),
            };
            rows.push(row);
            const goal = width === 1920 && c.hz === 30 && c.viewers === 1 && !which ? ' (goal: host CPU <= 20 %)' : '';
            console.log(`  ${row.size} ${row.content} x${row.viewers}, ${ROUNDS} sessions min/med/max: host CPU ${row.cpu} %${goal}, `
              + `tqv-dxgi ${row.dxgi} %, tqv-encoder ${row.enc} %, ${row.ms} CPU ms per sent sample, RSS peak ${row.rss} MB, `
              + `capture->sample p50 ${col((x) => x.p50)} p95 ${col((x) => x.p95)} ms, sent ${row.sent}/s (refinement ${row.refined}/s), `
              + `viewer ${row.fps} fps, ${row.kbps} kbit/s at a target of ${row.target} kbit/s; load ${load()}`);
          });
          const pr = results[k][REF];
          if (pr.length) {
            const col = (f, d = 1) => mmm(pr.map(f), d);
            const row = {
              size: `${width}x${height}`, content: `${c.hz ? `${c.hz} Hz` : 'still'} (capture + pump without WebRTC)`, viewers: 0,
              cpu: col((x) => x.cpu), dxgi: col((x) => x.dxgi), enc: col((x) => x.enc), ms: col((x) => x.msPerSent, 2),
              rss: Math.max(...pr.map((x) => x.rss)).toFixed(0),
              lat: `${col((x) => x.p50)}/${col((x) => x.p95)}`, sent: col((x) => x.sentPerS), refined: '-', fps: '-',
              kbps: col((x) => x.kbps, 0), target: col((x) => x.target / 1000, 0),
            };
            rows.push(row);
            console.log(`  ${row.size} ${row.content}, ${pr.length} runs min/med/max: host CPU ${row.cpu} %, tqv-dxgi ${row.dxgi} %, `
              + `tqv-encoder ${row.enc} %, ${row.ms} CPU ms per sent sample, sent ${row.sent}/s, ${row.kbps} kbit/s at a target of ${row.target} kbit/s; load ${load()}`);
            // The WebRTC path's share, paired run by run with this host's sessions.
            const a = results[k][0];
            const m = Math.min(a.length, pr.length);
            const pairs = (f, d = 2) => mmm(Array.from({ length: m }, (_, i) => f(a[i], pr[i])), d);
            console.log(`  ${width}x${height} ${c.hz ? `${c.hz} Hz` : 'still'} x1, session - capture + pump without WebRTC, paired per round min/med/max: `
              + `host CPU ${pairs((x, y) => x.cpu - y.cpu, 1)} % of a core (ratio ${pairs((x, y) => x.cpu / y.cpu)}), `
              + `CPU ms per sent sample ${pairs((x, y) => x.msPerSent - y.msPerSent)} (ratio ${pairs((x, y) => x.msPerSent / y.msPerSent)}), `
              + `tqv-encoder ${pairs((x, y) => x.enc - y.enc, 1)} %; bits sent ${pairs((x, y) => x.kbps / y.kbps)}`);
          }
          if (refBinary) {
            const [a, b] = results[k];
            const ratio = (f) => mmm(a.map((x, i) => f(x) / f(b[i])), 2);
            console.log(`  ${width}x${height} ${c.hz ? `${c.hz} Hz` : 'still'} x${c.viewers}, this host / reference, paired per round min/med/max: `
              + `host CPU ${ratio((x) => x.cpu)}, tqv-encoder ${ratio((x) => x.enc)}, CPU ms per sent sample ${ratio((x) => x.msPerSent)}, `
              + `viewer fps ${ratio((x) => x.fps)}`);
          }
        });

        // First pictures: a fresh host each time, content at 30 Hz; with a
        // reference host the two take turns.
        const firsts = HOSTS.map(() => ({ times: [], presented: [], parts: [], byRun: [] }));
        let failed = 0;
        const ms = xs.scope();
        try {
          await ms.program(moverBinary, ['30'], { name: 'mover', ready: /ready/, env });
          for (let i = 0; i < RUNS; i++) {
            for (let h = 0; h < HOSTS.length; h++) {
              const which = (h + i) % HOSTS.length;
              const f = firsts[which];
              const run = ms.scope();
              try {
                const { host, id } = await startHost(run, display, HOSTS[which]);
                const r = await view(run, host, id);
                await run.close();  // a host that crashes on the way out fails the run
                f.times.push(r.first);
                if (r.presented !== null) f.presented.push(r.presented);
                f.byRun[i] = { decoded: r.first, presented: r.presented };
                if (r.key) {
                  // Node's arrival times of the host's lines; cap_ms reaches back to the capture.
                  const encoded = r.key.at - r.accepted.at;
                  if (r.key.cap_ms !== undefined) f.parts.push({ captured: encoded - r.key.cap_ms, encode: r.key.enc_ms, wait: r.key.cap_ms - r.key.enc_ms, decoded: r.decodedAt - r.key.at });
                }
              } catch (e) {
                failed++;
                console.log(`  ${width}x${height} first picture run ${i + 1}${which ? ' (reference host)' : ''}: failed: ${String(e.message).split('\n')[0]}`);
                await run.close().catch(() => {});
              }
            }
          }
        } finally {
          await ms.close();
        }
        firsts.forEach(({ times, presented, parts }, which) => {
          if (!times.length) return;
          const s = sortNum(times);
          const med = (k) => percentile(sortNum(parts.map((p) => p[k])), 50).toFixed(0);
          const p = sortNum(presented);
          const shown = p.length ? `; presented p50 ${percentile(p, 50).toFixed(0)} ms, p95 ${percentile(p, 95).toFixed(0)} ms (min ${p[0].toFixed(0)}, max ${p[p.length - 1].toFixed(0)})` : '; never presented';
          const goal = width === 1920 && !which ? ' (goal: p95 <= 100 ms)' : '';
          const who = which ? ' (reference host)' : '';
          const line = `decoded p50 ${percentile(s, 50)} ms, p95 ${percentile(s, 95)} ms (min ${s[0]}, max ${s[s.length - 1]}, ${times.length}/${RUNS} runs)${shown}${goal}; load ${load()}`;
          rows.push({ size: `${width}x${height}${who}`, first: line });
          console.log(`  ${width}x${height}${who} accept -> first frame: ${line}`);
          if (parts.length) {
            console.log(`    medians: accept -> first frame captured ${med('captured')} ms; captured -> encode start ${med('wait')} ms `
              + `(encoder made, first IDR); IDR encode ${med('encode')} ms; encoded -> decoded in the viewer ${med('decoded')} ms`);
          }
        });
        if (refBinary) {
          // Run i of each host came one after the other: their ratio is paired.
          const pairs = firsts[0].byRun.map((a, i) => [a, firsts[1].byRun[i]]).filter(([a, b]) => a && b);
          const ratio = (k) => {
            const v = pairs.filter(([a, b]) => a[k] !== null && b[k] !== null).map(([a, b]) => a[k] / b[k]);
            return v.length ? mmm(v, 2) : 'n/a';
          };
          if (pairs.length) {
            const line = `this host / reference, paired per run min/med/max over ${pairs.length} runs: decoded ${ratio('decoded')}, presented ${ratio('presented')}; load ${load()}`;
            rows.push({ size: `${width}x${height}`, first: line });
            console.log(`  ${width}x${height} accept -> first frame, ${line}`);
          }
        }
        if (failed) process.exitCode = 1;
      } finally {
        await xs.close();
      }
    }
    console.log(`\nsession on X11, ${ROUNDS} fresh sessions per row, min/med/max | content | viewers | host CPU % | tqv-dxgi % | tqv-encoder % `
      + '| CPU ms per sent sample | RSS peak MB | capture->sample p50, p95 ms | sent/s | refinement/s | viewer fps | kbit/s sent | target kbit/s');
    for (const r of rows) {
      if (r.first) console.log(`${r.size} | accept -> first frame ${r.first}`);
      else console.log(`${r.size} | ${r.content} | ${r.viewers} | ${r.cpu} | ${r.dxgi} | ${r.enc} | ${r.ms} | ${r.rss} | ${r.lat} | ${r.sent} | ${r.refined} | ${r.fps} | ${r.kbps} | ${r.target}`);
    }
    console.log(`load average at the end ${load()}`);
  } finally {
    await bench.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
