// Start-up of the desktop program: from the start to its main window being
// mapped, and to "online" in its page (the loopback signalling server), as
// the median of 5 starts; against a bare QWebEngineView program started the
// same way (to its window being mapped). Prints the ratio of the window
// times (target: at most 1.3).
//   BUILD_DIR=build node bench/app/app_bench.mjs     (BENCH_RUNS, default 5)
import { existsSync } from 'node:fs';
import { Scope, built } from '../../tests/support/harness.mjs';

const program = built('src', 'farlin-remote-test');
const bare = built('bench', 'app', 'bench_bare_webview');
const RUNS = Number(process.env.BENCH_RUNS || 5);
for (const p of [program, bare]) if (!existsSync(p)) { console.error(`no ${p}`); process.exit(2); }

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const scope = new Scope('bench');
try {
  const { display } = await scope.xvfb();
  const signal = await scope.signalServer();
  const bus = await scope.sessionBus();
  const times = { window: [], online: [], bare: [] };
  for (let i = 0; i < RUNS; i++) {
    // The reference first, each start in a scope of its own.
    {
      const s = scope.scope();
      const t0 = Date.now();
      const app = await s.app({ binary: bare, display, bus, dataDir: null, name: 'bare' });
      await app.waitWindows('^Bare$', { ms: 60000 });
      times.bare.push(Date.now() - t0);
      await s.close();
    }
    {
      const s = scope.scope();
      const t0 = Date.now();
      const app = await s.app({ display, bus, signalUrl: signal.url });
      await app.waitWindows('^Tovana \\(TEST\\)$', { ms: 60000 });
      times.window.push(Date.now() - t0);
      const page = await app.page();
      await app.waitInPage(page, "window.farlin.invoke('get_status').then((s) => s.state === 'online')", { ms: 60000, what: 'online' });
      times.online.push(Date.now() - t0);
      await s.close();
    }
  }
  const w = median(times.window), o = median(times.online), b = median(times.bare);
  console.log(`app start (p50 of ${RUNS}): window mapped ${w} ms, online ${o} ms; bare QWebEngineView window ${b} ms`);
  console.log(`window ratio ${(w / b).toFixed(2)} (target <= 1.3); runs ${JSON.stringify(times)}`);
} finally {
  await scope.close().catch((e) => console.error(e.message));
}
