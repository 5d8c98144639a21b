// A link cut on a real path: the test host (X11 platform on a private Xvfb
// with a moving picture) in one network namespace, Chromium in another,
// joined by a veth pair whose host end a token-bucket filter shapes: 6 Mbit/s
// first, then cut to 1 Mbit/s (tail drops, 150 ms of queue). Needs root for
// the namespaces. Run by hand (not part of `make test`), after building the
// test host and the scene program:
//   ninja -C build tqv_session_test_host tqv_x_scene
//   node bench/session/netlink_bench.mjs
// Env: BENCH_BEFORE_S (20), BENCH_CUT_S (60), BENCH_CUT (1mbit), BENCH_FAST (6mbit).
//
// Figures: seconds after the cut until the sent bitrate stays below the
// link; the viewer's decoded frames per second before and during the cut;
// key frames forced per second during the cut (the host's encoder reports
// each, and the viewer counts its PLI and FIR); the sent bitrate over 5 s
// windows against the target, where the target held, and over any window.
import { existsSync } from 'node:fs';
import { Scope, built, chromiumPath, netnsSkipReason } from '../../tests/support/harness.mjs';
import { sessionRoutes, bindingLabel } from '../../tests/e2e-session/pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const sceneBinary = built('tests', 'e2e-session', 'tqv_x_scene');
const BEFORE_S = Number(process.env.BENCH_BEFORE_S || 20);
const CUT_S = Number(process.env.BENCH_CUT_S || 60);
const CUT = process.env.BENCH_CUT || '1mbit';
const FAST = process.env.BENCH_FAST || '6mbit';
const cutBits = Number.parseFloat(CUT) * (/mbit/.test(CUT) ? 1e6 : /kbit/.test(CUT) ? 1e3 : 1);

for (const [p, what] of [[hostBinary, 'test host'], [sceneBinary, 'scene program'], [chromiumPath, 'chromium']]) {
  if (!existsSync(p)) { console.error(`no ${what} at ${p}`); process.exit(2); }
}
const reason = netnsSkipReason();
if (reason) { console.error(reason); process.exit(2); }

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : NaN);

async function main() {
  const s = new Scope('netlink-bench');
  try {
    const net = s.netLink();
    const x = await s.xvfb({ width: 1280, height: 720 });
    const env = { DISPLAY: x.display, DBUS_SESSION_BUS_ADDRESS: '', GSETTINGS_BACKEND: '', XDG_RUNTIME_DIR: '' };
    const scene = s.lines(sceneBinary, ['--window', '320,180,640,360'], { name: 'scene', env, quit: { t: 'quit' } });
    await scene.waitFor((m) => m.t === 'ready', 10000, 'the scene');
    net.shape(FAST);
    const signal = await s.signalServer([], 10000, { netns: net.host.ns });
    const forward = await s.forward(net.host.ns, net.host.addr, '127.0.0.1', signal.port);
    const dataDir = s.temp('tqv-bench-data-');
    const host = s.host(hostBinary, ['--signal', signal.url, '--platform', 'x11', '--data-dir', dataDir], { env, netns: net.host.ns });
    const registered = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
    const context = await s.chromium({ netns: net.viewer.ns });
    const pages = await s.routePages(context, sessionRoutes);
    const page = await s.page(context, pages.url('/viewer.html'));
    await s.waitInPage(page, () => window.viewerReady, { ms: 10000, what: 'the viewer page script' });
    await s.evaluate(page, (o) => window.runViewer(o),
      { signalUrl: `ws://${net.host.addr}:${forward.port}`, hostId: registered.id, label: bindingLabel }, 30000, 'runViewer');
    await s.waitInPage(page, () => window.viewerState.firstFrameAt !== null, { ms: 30000, what: 'the first frame' });

    // One row per second: the viewer's counters, and the newest statistics.
    const rows = [];
    const t0 = Date.now();
    let cutAt = null;
    for (let i = 0; i < BEFORE_S + CUT_S; i++) {
      if (i === BEFORE_S) { net.shape(CUT); cutAt = Date.now(); }
      await s.wait(delay(t0 + (i + 1) * 1000 - Date.now()), 2000, 'the next second');
      const v = await s.evaluate(page, async () => {
        const st = await window.videoStats();
        const c = window.viewerState.control;
        let last = null;
        for (let k = c.length - 1; k >= 0 && !last; k--) if (c[k].t === 'stats') last = c[k];
        return { ...st, stats: last };
      }, null, 5000, 'videoStats');
      rows.push({ at: Date.now(), cut: cutAt !== null, ...v });
    }
    const keys = host.events.filter((m) => m.t === 'key' && m.forced);

    // Per-second figures.
    const per = rows.slice(1).map((r, i) => ({
      cut: r.cut,
      fps: (r.framesDecoded - rows[i].framesDecoded) / ((r.at - rows[i].at) / 1000),
      requests: (r.pliCount + r.firCount) - (rows[i].pliCount + rows[i].firCount),
      sent: r.stats ? r.stats.bitrate : 0,
      target: r.stats ? r.stats.target_bitrate : 0,
      at: r.at,
    }));
    const before = per.filter((p) => !p.cut).slice(-10);
    const during = per.filter((p) => p.cut);
    let lastAbove = -1;
    during.forEach((p, i) => { if (p.sent >= cutBits) lastAbove = i; });
    const forced = keys.filter((k) => k.at >= cutAt).length;
    const requests = during.reduce((a, p) => a + p.requests, 0);
    let heldWorst = null, anyWorst = 0;
    for (let i = 5; i + 5 <= per.length; i++) {
      const w = per.slice(i, i + 5);
      const ratio = mean(w.map((p) => p.sent)) / mean(w.map((p) => p.target));
      anyWorst = Math.max(anyWorst, ratio);
      const held = per.slice(i - 5, i + 5).every((p) => Math.abs(p.target - per[i].target) <= 0.01 * per[i].target);
      if (held) heldWorst = Math.max(heldWorst ?? 0, ratio);
    }

    for (const [i, p] of per.entries()) {
      console.log(`  ${String(i + 2).padStart(3)} s${p.cut ? '*' : ' '} sent ${String(Math.round(p.sent / 1000)).padStart(6)} target ${String(Math.round(p.target / 1000)).padStart(6)} kbit/s  decoded ${p.fps.toFixed(0).padStart(3)} fps  key requests ${p.requests}`);
    }
    console.log(`link ${FAST} -> ${CUT} after ${BEFORE_S} s (tbf, burst 16kb, latency 150ms), ${CUT_S} s cut; 1280x720 X11 screen with a 640x360 moving picture`);
    console.log(`  sent bitrate below the link after     ${lastAbove < 0 ? 0 : lastAbove + 1} s (target: within 20 s)`);
    console.log(`  decoded frames per second             before ${mean(before.map((p) => p.fps)).toFixed(1)}, during the cut ${mean(during.map((p) => p.fps)).toFixed(1)}`);
    console.log(`  key frames forced per second          ${(forced / CUT_S).toFixed(2)} during the cut (target: at most 3.4); viewer PLI+FIR ${(requests / CUT_S).toFixed(2)}/s`);
    console.log(`  sent / target over 5 s, target held   ${heldWorst === null ? 'no window with a held target' : heldWorst.toFixed(2) + ' at most'} (target: at most 1.25)`);
    console.log(`  sent / target over any 5 s window     ${anyWorst.toFixed(2)} at most`);
    console.log(`  target at the end                     ${Math.round(per.at(-1).target / 1000)} kbit/s`);
    console.log(`  shaper: ${net.shaping().replace(/\s+/g, ' ').trim()}`);
  } finally {
    await s.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
