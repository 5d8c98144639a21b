// The viewer window of the desktop program: open_viewer -> first decoded
// frame, against the test host that accepts at once (fake display, loopback
// signalling fixture), over BENCH_RUNS windows (default 10) of one running
// program: p50 and p95, and where the time went: the window and its
// navigation (open_viewer -> the page's time origin), the page's own load
// (time origin -> load event), then -> "connecting", -> "connected"
// (auth_ok), -> the first decoded frame. Target: p95 under 1.5 s from the
// page's load on loopback (the page load -> first frame of the plain
// Chromium bench, bench/ui/viewer_page_bench.mjs).
//
//   BUILD_DIR=$PWD/build node bench/app/app_viewer_bench.mjs
import { existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { Scope, built, until } from '../../tests/support/harness.mjs';
import { pagesAt } from '../../tests/app/app_support.mjs';

const program = built('src', 'farlin-remote-test');
const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const RUNS = Number(process.env.BENCH_RUNS || 10);
for (const p of [program, hostBinary, '/usr/bin/Xvfb', '/usr/bin/dbus-daemon']) {
  if (!existsSync(p)) { console.error(`missing ${p}`); process.exit(2); }
}

const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))]; };

// Put into the viewer page as soon as it is reachable: the times (page
// clock) of each connection state from then on and of the first decoded
// frame. A frame that came before is dated back by the video's play time.
const POLLER = `(() => {
  if (window.__bench) return true;
  const b = window.__bench = { at: {}, firstFrame: null, late: false };
  const poll = async (first) => {
    const st = window.tqvViewer && window.tqvViewer.state.lastState;
    if (st && b.at[st.s] === undefined) b.at[st.s] = performance.now();
    let n = 0;
    try {
      const c = window.tqvViewer && window.tqvViewer.connection;
      const r = c && (await c.stats());
      if (r) r.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0; });
    } catch { /* no peer connection yet */ }
    if (n === 0) { setTimeout(() => poll(false), 5); return; }
    b.late = first;
    b.firstFrame = performance.now() - (first ? document.getElementById('video').currentTime * 1000 : 0);
  };
  poll(true);
  return true;
})()`;

const scope = new Scope('app viewer bench');
try {
  const { display } = await scope.xvfb();
  const signal = await scope.signalServer();
  const bus = await scope.sessionBus();
  const host = scope.host(hostBinary, ['--signal', signal.url, '--width', '1280', '--height', '720']);
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const app = await scope.app({ display, bus, signalUrl: signal.url });
  const main = await app.page();
  await app.waitInPage(main, "window.farlin.invoke('get_status').then((s) => s.state === 'online')", { ms: 60000, what: 'online' });

  const rows = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = Date.now();
    await main.evaluate(`window.farlin.invoke('open_viewer', { target: '${id}', password: null, quality: null, message: null })`);
    const viewer = await app.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${id}`), { what: 'the viewer page', ms: 30000 });
    await viewer.evaluate(POLLER);
    const r = await app.waitInPage(viewer, `window.__bench.firstFrame !== null && (() => {
      const n = performance.getEntriesByType('navigation')[0];
      return { origin: performance.timeOrigin, load: n ? n.loadEventEnd : null, dcl: n ? n.domContentLoadedEventEnd : null,
        at: window.__bench.at, first: window.__bench.firstFrame, late: window.__bench.late,
        res: performance.getEntriesByType('resource').map((e) => [e.name.split('/').pop(), Math.round(e.startTime), Math.round(e.responseEnd)]) };
    })()`, { ms: 30000, what: 'the first decoded frame' });
    rows.push({ window: r.origin - t0, load: r.load, dcl: r.dcl, connecting: r.at.connecting ?? NaN, connected: r.at.connected ?? NaN,
      first: r.first, total: r.origin - t0 + r.first, late: r.late, res: r.res });
    // Its end button closes the window, once this evaluation has answered.
    await viewer.evaluate(`(setTimeout(() => document.querySelector('#btn-end').click(), 0), true)`);
    await until(async () => (await pagesAt(app, 'viewer.html')).length === 0, 15000, 'the viewer window to close');
    viewer.close();
  }
  const col = (k) => rows.map((r) => r[k]).filter((v) => Number.isFinite(v));
  const p = (k) => `p50 ${pct(col(k), 0.5).toFixed(0)} / p95 ${pct(col(k), 0.95).toFixed(0)}`;
  console.log(`app viewer window, ${RUNS} runs (ms): page time origin -> first decoded frame ${p('first')};` +
    ` open_viewer -> first frame ${p('total')} (target p95 < 1500 from the page's start)`);
  console.log(`  where: open_viewer -> page time origin ${p('window')}; page DOMContentLoaded ${p('dcl')}, load ${p('load')};` +
    ` "connecting" ${p('connecting')}; "connected" ${p('connected')}; frames dated back ${rows.filter((r) => r.late).length};` +
    ` load average ${loadavg()[0].toFixed(1)}`);
  // The page's own requests in the median run: name, start, end (ms).
  const mid = [...rows].sort((a, b) => a.first - b.first)[Math.floor(rows.length / 2)];
  console.log(`  requests of the median run: ${JSON.stringify(mid.res)}`);
  console.log(`  runs: ${JSON.stringify(rows.map((r) => [r.window, r.dcl, r.connecting, r.connected, r.first].map((v) => Math.round(v))))}`);
} finally {
  await scope.close().catch((e) => console.error(e.message));
}
