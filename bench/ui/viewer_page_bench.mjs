// Page load -> first decoded frame of the built viewer page in plain
// Chromium, against the test host that accepts at once (fake display,
// loopback signalling fixture), over BENCH_RUNS loads (default 10): p50 and
// p95, and the page's own states on the way (signalling open, connecting,
// connected). Target: p95 under 1.5 s on loopback.
//
//   BUILD_DIR=$PWD/build node bench/ui/viewer_page_bench.mjs
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { Scope, built, chromiumPath } from '../../tests/support/harness.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const dist = built('ui', 'dist');
const RUNS = Number(process.env.BENCH_RUNS || 10);
for (const p of [hostBinary, chromiumPath, join(dist, 'viewer.html')]) {
  if (!existsSync(p)) { console.error(`missing ${p}`); process.exit(2); }
}

const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))]; };

const scope = new Scope('viewer page bench');
try {
  const signal = await scope.signalServer();
  const pages = await scope.pages({ '/': dist });
  const context = await scope.chromium();
  const host = scope.host(hostBinary, ['--signal', signal.url, '--width', '1280', '--height', '720']);
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');

  // The device id is kept from the first load on, as in a browser that
  // used the page before; the first registration is not timed.
  const setup = await scope.page(context, pages.url('/favicon-32.png'));
  await scope.evaluate(setup, (url) => {
    localStorage.clear();
    localStorage.setItem('tqv.dev.config', JSON.stringify({ device_id: '900000001', name: 'Bench', signal_url: url, force_relay: false,
      has_password: false, mock: true, key: 'bench-key' }));
  }, signal.url);

  const times = [];
  const phases = { connecting: [], connected: [] };
  for (let i = 0; i < RUNS; i++) {
    const page = await scope.page(context);
    // From the navigation's start (performance.now's origin) to the first decoded frame.
    await page.addInitScript(() => {
      window.__firstFrame = null;
      window.__at = {};
      const poll = async () => {
        let n = 0;
        const st = window.tqvViewer && window.tqvViewer.state.lastState;
        if (st && !window.__at[st.s]) window.__at[st.s] = performance.now();
        try {
          const c = window.tqvViewer && window.tqvViewer.connection;
          const r = c && (await c.stats());
          if (r) r.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0; });
        } catch { /* no peer connection yet */ }
        if (n > 0) window.__firstFrame = performance.now();
        else setTimeout(poll, 5);
      };
      setTimeout(poll, 5);
    });
    await scope.wait(page.goto(pages.url(`/viewer.html?target=${id}`)), 20000, 'the viewer page');
    const at = await scope.waitInPage(page, () => window.__firstFrame, { ms: 30000, what: 'the first decoded frame', describe: () => ({ run: document.title, state: window.tqvViewer && window.tqvViewer.state.lastState }) });
    times.push(at);
    const seen = await scope.evaluate(page, () => window.__at);
    phases.connecting.push(seen.connecting ?? NaN);
    phases.connected.push(seen.connected ?? NaN);
    await page.close();
  }
  console.log(`viewer page load -> first decoded frame, ${RUNS} runs (ms): p50 ${pct(times, 0.5).toFixed(0)}, p95 ${pct(times, 0.95).toFixed(0)}` +
    ` [${times.map((t) => t.toFixed(0)).join(', ')}]; "connecting" shown at p50 ${pct(phases.connecting, 0.5).toFixed(0)},` +
    ` "connected" (auth_ok) at p50 ${pct(phases.connected, 0.5).toFixed(0)}; load average ${loadavg()[0].toFixed(1)}`);
} finally {
  await scope.close();
}
