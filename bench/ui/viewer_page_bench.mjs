// Page load -> first frame of the built viewer page in plain Chromium,
// against the test host that accepts at once (fake display, loopback
// signalling fixture): the frame is dated by the video element's frame
// callback (requestVideoFrameCallback: when the frame was received and when
// it was presented), from the navigation's start; and the page's own states
// on the way ("connecting", "connected"). BENCH_RUNS loads (default 20):
// min / median / max and, from 20 runs on, p95 (with fewer it would only be
// the maximum, so none is given).
//
// With BENCH_BASE_DIST set to another build of the pages (say, the one before
// a change), the two load in turns against the same host, so their figures
// and their ratio, paired load by load, come from the same run.
//
//   BUILD_DIR=$PWD/build node bench/ui/viewer_page_bench.mjs
//   BENCH_BASE_DIST=/tmp/pages-before BUILD_DIR=$PWD/build node bench/ui/viewer_page_bench.mjs
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { Scope, built, chromiumPath } from '../../tests/support/harness.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const dist = built('ui', 'dist');
const baseDist = process.env.BENCH_BASE_DIST || '';
const RUNS = Math.max(3, Number(process.env.BENCH_RUNS || 20));
for (const p of [hostBinary, chromiumPath, join(dist, 'viewer.html'), ...(baseDist ? [join(baseDist, 'viewer.html')] : [])]) {
  if (!existsSync(p)) { console.error(`missing ${p}`); process.exit(2); }
}

const sorted = (v) => [...v].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
const pct = (v, p) => { const s = sorted(v); return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))]; };
function summary(v) {
  const s = sorted(v);
  const p95 = s.length >= 20 ? `, p95 ${pct(s, 0.95).toFixed(0)}` : '';
  return `min ${s[0].toFixed(0)} / median ${pct(s, 0.5).toFixed(0)} / max ${s[s.length - 1].toFixed(0)}${p95}`;
}

const scope = new Scope('viewer page bench');
try {
  const signal = await scope.signalServer();
  const sets = { now: await scope.pages({ '/': dist }) };
  if (baseDist) sets.base = await scope.pages({ '/': baseDist });
  const context = await scope.chromium();
  const host = scope.host(hostBinary, ['--signal', signal.url, '--width', '1280', '--height', '720']);
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');

  // The device id is kept from the first load on, as in a browser that
  // used the page before; the first registration is not timed. Each page
  // set has its own origin, so each gets the same stored settings.
  for (const pages of Object.values(sets)) {
    const setup = await scope.page(context, pages.url('/favicon-32.png'));
    await scope.evaluate(setup, (url) => {
      localStorage.clear();
      localStorage.setItem('tqv.dev.config', JSON.stringify({ device_id: '900000001', name: 'Bench', signal_url: url, force_relay: false,
        has_password: false, mock: true, key: 'bench-key' }));
    }, signal.url);
    await setup.close();
  }

  const runs = Object.fromEntries(Object.keys(sets).map((k) => [k, { received: [], presented: [], connecting: [], connected: [] }]));
  const order = Object.keys(sets);
  for (let i = 0; i < RUNS; i++) {
    for (let j = 0; j < order.length; j++) {
      const k = order[(i + j) % order.length];
      const page = await scope.page(context);
      // Times are performance.now() values: from the navigation's start.
      await page.addInitScript(() => {
        window.__at = {};
        window.__frame = null;
        const watchStates = () => {
          const st = window.tqvViewer && window.tqvViewer.state.lastState;
          if (st && !window.__at[st.s]) window.__at[st.s] = performance.now();
          if (!window.__frame) requestAnimationFrame(watchStates);
        };
        requestAnimationFrame(watchStates);
        document.addEventListener('DOMContentLoaded', () => {
          const video = document.getElementById('video');
          video.requestVideoFrameCallback((now, meta) => {
            window.__frame = { presented: meta.presentationTime, received: meta.receiveTime ?? NaN };
          });
        });
      });
      await scope.wait(page.goto(sets[k].url(`/viewer.html?target=${id}`)), 20000, 'the viewer page');
      const frame = await scope.waitInPage(page, () => window.__frame, { ms: 30000, what: 'the first frame',
        describe: () => ({ run: document.title, state: window.tqvViewer && window.tqvViewer.state.lastState }) });
      const seen = await scope.evaluate(page, () => window.__at);
      runs[k].received.push(frame.received);
      runs[k].presented.push(frame.presented);
      runs[k].connecting.push(seen.connecting ?? NaN);
      runs[k].connected.push(seen.connected ?? NaN);
      await page.close();
    }
  }
  for (const k of order) {
    const r = runs[k];
    const name = k === 'now' ? (baseDist ? 'these pages' : 'viewer page') : `base pages (${baseDist})`;
    console.log(`${name}: load -> first frame presented, ${RUNS} runs (ms): ${summary(r.presented)}; received ${summary(r.received)};` +
      ` "connecting" at median ${pct(r.connecting, 0.5).toFixed(0)}, "connected" (auth_ok) at median ${pct(r.connected, 0.5).toFixed(0)}`);
  }
  if (baseDist) {
    const ratios = runs.now.presented.map((v, i) => v / runs.base.presented[i]);
    console.log(`these / base, first frame presented, paired by run: ${summary(ratios.map((x) => x * 100))} (per cent)`);
  }
  console.log(`load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
} finally {
  await scope.close();
}
