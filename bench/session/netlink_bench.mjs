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
// Figures: seconds after the cut until the sent bitrate goes below the link
// (by the host's ticks, not by when the statistics reached the viewer), how
// long it stays there and how many ticks of the cut are at or above it; the
// viewer's decoded frames per second before and during the cut;
// key frames forced per second during the cut (the host's encoder reports
// each, and the viewer counts its PLI and FIR); the sent bitrate over 5 s
// windows against the target, where the target held, and over any window.
import { existsSync } from 'node:fs';
import { Scope, built, chromiumPath, netnsSkipReason } from '../../tests/support/harness.mjs';
import { openLinkViewer } from '../../tests/e2e-session/pages.mjs';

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
    const signal = await s.signalServer([], undefined, { netns: net.host.ns });
    const forward = await s.forward(net.host.ns, net.host.addr, '127.0.0.1', signal.port);
    const dataDir = s.temp('tqv-bench-data-');
    const host = s.host(hostBinary, ['--signal', signal.url, '--platform', 'x11', '--data-dir', dataDir], { env, netns: net.host.ns });
    const page = await openLinkViewer(s, { net, forward, host });
    await s.waitInPage(page, () => window.viewerState.firstFrameAt !== null, { ms: 30000, what: 'the first frame' });

    // One row per second: the viewer's counters.
    const rows = [];
    const t0 = Date.now();
    let cutAt = null;
    for (let i = 0; i < BEFORE_S + CUT_S; i++) {
      if (i === BEFORE_S) { net.shape(CUT); cutAt = Date.now(); }
      await s.wait(delay(t0 + (i + 1) * 1000 - Date.now()), 2000, 'the next second');
      const v = await s.evaluate(page, () => window.videoStats(), null, 5000, 'videoStats');
      rows.push({ at: Date.now(), cut: cutAt !== null, ...v });
    }
    const endAt = Date.now();
    const keys = host.events.filter((m) => m.t === 'key' && m.forced);

    // The host's statistics, one per tick. Over the cut link the control
    // channel delivers them many seconds late and in bunches, so each is
    // placed at its tick on the host: ticks come once a second (missed ones
    // are delivered), and before the cut they arrive at once, which fixes
    // the first one's time. The link is freed afterwards so that every tick
    // of the cut arrives.
    const shaper = net.shaping();
    net.unshape();
    const statsOf = () => s.evaluate(page, () => window.viewerState.control
      .map((m, i) => ({ m, at: window.viewerState.controlAt[i] })).filter((e) => e.m.t === 'stats'), null, 5000, 'the statistics');
    let all = await statsOf();
    const base = Math.min(...all.filter((e) => e.at < cutAt).map((e, k) => e.at - k * 1000));
    for (let deadline = Date.now() + 30000; base + (all.length - 1) * 1000 < endAt && Date.now() < deadline;) {
      await s.wait(delay(500), 1000, 'the late statistics');
      all = await statsOf();
    }
    const ticks = all.map((e, k) => ({ host: base + k * 1000, arrived: e.at, sent: e.m.bitrate, target: e.m.target_bitrate }))
      .filter((e) => e.host <= endAt);
    const cutTicks = ticks.filter((e) => e.host >= cutAt);
    // The estimator grows the target by 15 % a second on a clean path, so it
    // probes past the link again and again: when the sent bitrate first went
    // below the link, how long it stayed there, and how much of the cut it
    // spent at or above it.
    const firstBelow = cutTicks.findIndex((e) => e.sent < cutBits);
    let stayed = 0;
    if (firstBelow >= 0) while (firstBelow + stayed < cutTicks.length && cutTicks[firstBelow + stayed].sent < cutBits) stayed++;
    const above = cutTicks.filter((e) => e.sent >= cutBits).length;
    let lastAbove = -1;
    cutTicks.forEach((e, i) => { if (e.sent >= cutBits) lastAbove = i; });
    const lag = Math.max(...cutTicks.map((e) => e.arrived - e.host)) / 1000;

    // Per-second figures of the viewer.
    const per = rows.slice(1).map((r, i) => ({
      cut: r.cut,
      fps: (r.framesDecoded - rows[i].framesDecoded) / ((r.at - rows[i].at) / 1000),
      requests: (r.pliCount + r.firCount) - (rows[i].pliCount + rows[i].firCount),
    }));
    const before = per.filter((p) => !p.cut).slice(-10);
    const during = per.filter((p) => p.cut);
    const forced = keys.filter((k) => k.at >= cutAt && k.at <= endAt).length;
    const requests = during.reduce((a, p) => a + p.requests, 0);
    // Sent against target over 5 ticks, anywhere and where the target had held 5 s.
    let heldWorst = null, anyWorst = 0;
    for (let i = 5; i + 5 <= ticks.length; i++) {
      const w = ticks.slice(i, i + 5);
      const ratio = mean(w.map((p) => p.sent)) / mean(w.map((p) => p.target));
      anyWorst = Math.max(anyWorst, ratio);
      const held = ticks.slice(i - 5, i + 5).every((p) => Math.abs(p.target - ticks[i].target) <= 0.01 * ticks[i].target);
      if (held) heldWorst = Math.max(heldWorst ?? 0, ratio);
    }

    for (const e of ticks) {
      console.log(`  ${((e.host - cutAt) / 1000).toFixed(0).padStart(4)} s${e.host >= cutAt ? '*' : ' '} sent ${String(Math.round(e.sent / 1000)).padStart(6)} target ${String(Math.round(e.target / 1000)).padStart(6)} kbit/s  arrived ${((e.arrived - e.host) / 1000).toFixed(1)} s late`);
    }
    console.log(`link ${FAST} -> ${CUT} after ${BEFORE_S} s (tbf, burst 16kb, latency 150ms), ${CUT_S} s cut; 1280x720 X11 screen with a 640x360 moving picture`);
    console.log(`  sent bitrate below the link after     ${firstBelow < 0 ? 'never' : ((cutTicks[firstBelow].host - cutAt) / 1000).toFixed(0) + ' s'} (host ticks; target: within 20 s), then below for ${stayed} s`);
    console.log(`  ticks at or above the link            ${above} of ${cutTicks.length}, the last ${lastAbove < 0 ? 'none' : ((cutTicks[lastAbove].host - cutAt) / 1000).toFixed(0) + ' s'} after the cut`);
    console.log(`  statistics delivered up to            ${lag.toFixed(1)} s late during the cut`);
    console.log(`  decoded frames per second             before ${mean(before.map((p) => p.fps)).toFixed(1)}, during the cut ${mean(during.map((p) => p.fps)).toFixed(1)}`);
    console.log(`  key frames forced per second          ${(forced / CUT_S).toFixed(2)} during the cut (target: at most 3.4); viewer PLI+FIR ${(requests / CUT_S).toFixed(2)}/s`);
    console.log(`  sent / target over 5 ticks, held 5 s  ${heldWorst === null ? 'no window with a held target' : heldWorst.toFixed(2) + ' at most'} (target: at most 1.25)`);
    console.log(`  sent / target over any 5 ticks       ${anyWorst.toFixed(2)} at most`);
    console.log(`  target at the end                     ${Math.round(cutTicks.at(-1).target / 1000)} kbit/s`);
    console.log(`  shaper: ${shaper.replace(/\s+/g, ' ').trim()}`);
  } finally {
    await s.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
