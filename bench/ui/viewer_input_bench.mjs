// Input latency of the built viewer page: from the page's pointer event
// (its timeStamp) to the injected move arriving at a test X client (xev on
// the root window of a private Xvfb) through the test host on the X11
// platform, loopback signalling, the host accepting at once; p50/p95 over
// BENCH_MOVES moves (default 200), beside the page's animation-frame
// interval (moves leave at most once a frame) and the received picture's
// frame interval. Target: p95 under 50 ms.
//
//   BUILD_DIR=$PWD/build node bench/ui/viewer_input_bench.mjs
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { Scope, built, chromiumPath, xdotool, xev } from '../../tests/support/harness.mjs';
import { builtPages, dist } from '../../tests/support/built_pages.mjs';
import { openBuiltViewer, videoPicture } from '../../tests/e2e-session/pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const MOVES = Number(process.env.BENCH_MOVES || 200);
const SCREEN = { w: 1280, h: 720 };
for (const p of [hostBinary, chromiumPath, join(dist, 'viewer.html'), xdotool, xev, '/usr/bin/Xvfb']) {
  if (!existsSync(p)) { console.error(`missing ${p}`); process.exit(2); }
}

const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))]; };
const delay = (ms) => new Promise((r) => setTimeout(r, ms));

const scope = new Scope('viewer input bench');
try {
  const { display } = await scope.xvfb({ width: SCREEN.w, height: SCREEN.h });
  const signal = await scope.signalServer();
  const { pages, context } = await builtPages(scope);
  const host = scope.host(hostBinary, ['--signal', signal.url, '--platform', 'x11'], { env: { DISPLAY: display } });
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const x = await scope.xev(display);
  const page = await openBuiltViewer(scope, { context, pages, signalUrl: signal.url, id, name: 'Bench' });
  await scope.waitInPage(page, () => {
    const v = document.getElementById('video');
    return window.tqvViewer?.connection?.isAuthed && v.videoWidth > 0 && !v.paused;
  }, { ms: 40000, what: 'connected with a picture' });

  // The page's own view of it: each pointer move's event time on the wall
  // clock, and the animation frames while the run lasts.
  await scope.evaluate(page, () => {
    window.__moves = [];
    window.__frames = [];
    document.getElementById('stage').addEventListener('pointermove', (e) => {
      window.__moves.push(performance.timeOrigin + e.timeStamp);
    }, { capture: true });
    const tick = (ts) => { window.__frames.push(ts); if (!window.__stop) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  const { pw, ph, ox, oy } = await videoPicture(scope, page);

  const arrivals = [];
  for (let i = 0; i < MOVES; i++) {
    // Distinct positions on a diagonal walk, so every move is a new pixel.
    const u = 0.05 + 0.9 * (((i * 37) % MOVES) / MOVES);
    const v = 0.05 + 0.9 * (((i * 53 + 11) % MOVES) / MOVES);
    const want = { x: u * (SCREEN.w - 1), y: v * (SCREEN.h - 1) };
    const from = x.events.length;
    await page.mouse.move(ox + u * pw, oy + v * ph);
    const ev = await x.waitFor((e) => e.type === 'MotionNotify' && Math.abs(e.x - want.x) <= 2 && Math.abs(e.y - want.y) <= 2,
      5000, `move ${i} at ${JSON.stringify(want)}`, from);
    arrivals.push(ev.at);
    // Not in step with the animation frames.
    await delay(5 + (i % 4) * 7);
  }
  const seen = await scope.evaluate(page, () => {
    window.__stop = true;
    return { moves: window.__moves, frames: window.__frames };
  });
  if (seen.moves.length !== MOVES) throw new Error(`the page saw ${seen.moves.length} pointer moves, not ${MOVES}`);
  const lat = arrivals.map((a, i) => a - seen.moves[i]);
  const gaps = seen.frames.slice(1).map((f, i) => f - seen.frames[i]);
  const video = await scope.evaluate(page, async () => {
    let fps = null;
    (await window.tqvViewer.connection.stats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') fps = s.framesPerSecond ?? null;
    });
    return fps;
  });
  console.log(`viewer input, page pointer event -> X event on a test client, ${MOVES} moves (ms): p50 ${pct(lat, 0.5).toFixed(1)},` +
    ` p95 ${pct(lat, 0.95).toFixed(1)}, max ${Math.max(...lat).toFixed(1)} (target p95 < 50);` +
    ` page animation frame interval p50 ${pct(gaps, 0.5).toFixed(1)}, p95 ${pct(gaps, 0.95).toFixed(1)};` +
    ` picture ${video == null ? '-' : `${video} fps (${(1000 / video).toFixed(1)} ms a frame)`}; load average ${loadavg()[0].toFixed(1)}`);
} finally {
  await scope.close();
}
