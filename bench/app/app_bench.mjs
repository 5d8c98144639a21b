// Start-up of the desktop program: from the start to its main window being
// mapped (the X server's MapNotify, read as it happens from `xev -root`),
// and to "online" in its page (the loopback signalling server); against a
// bare QWebEngineView program started the same way (to its window being
// mapped). Each round starts both, in an order that turns from round to
// round; the window ratio is paired per round. Prints min / median / max
// of BENCH_ROUNDS rounds (default 5) and the load average (target for the
// window ratio: at most 1.3).
//   BUILD_DIR=build node bench/app/app_bench.mjs     (BENCH_ROUNDS, default 5)
import { spawn, execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { Scope, built } from '../../tests/support/harness.mjs';
import { fmt, inTurns, spread } from '../support/rounds.mjs';

const program = built('src', 'farlin-remote-test');
const bare = built('bench', 'app', 'bench_bare_webview');
const ROUNDS = Math.max(3, Number(process.env.BENCH_ROUNDS || process.env.BENCH_RUNS || 5));
for (const p of [program, bare, '/usr/bin/xev', '/usr/bin/xprop', '/usr/bin/stdbuf']) {
  if (!existsSync(p)) { console.error(`no ${p}`); process.exit(2); }
}


const windowName = (display, id) => new Promise((resolve) => {
  execFile('/usr/bin/xprop', ['-id', id, 'WM_NAME'], { env: { ...process.env, DISPLAY: display }, timeout: 5000 },
    (err, stdout) => resolve(err ? '' : (/=\s*"(.*)"/.exec(stdout)?.[1] ?? '')));
});

// Watches the display's top-level windows being mapped; `next(pattern)`
// resolves with the time (Date.now()) of the first map of a window whose
// name matches, counted from when it is asked.
function mapWatch(scope, display) {
  const xev = spawn('/usr/bin/stdbuf', ['-oL', '/usr/bin/xev', '-root', '-event', 'substructure'],
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'] });
  scope.defer(() => { xev.kill(); });
  let waiters = [];
  // The time is the map's; the name may be set a moment after it, so it is
  // read again for a while until a waiter's pattern matches.
  const settle = async (entry) => {
    for (let tries = 0; tries < 40; tries++) {
      const name = await windowName(display, entry.id);
      for (const w of waiters) if (!w.done && entry.at >= w.since && w.pattern.test(name)) { w.done = true; w.resolve(entry.at); }
      waiters = waiters.filter((w) => !w.done);
      if (!waiters.some((w) => entry.at >= w.since)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // xev writes "MapNotify event, serial …, window <root>," and on the next
  // line "event <root>, window <the mapped one>, override NO/YES".
  let mapAt = null;
  createInterface({ input: xev.stdout }).on('line', (line) => {
    if (line.startsWith('MapNotify event')) { mapAt = Date.now(); return; }
    if (mapAt === null) return;
    const m = /window (0x[0-9a-f]+), override NO/.exec(line);
    const at = mapAt;
    mapAt = null;
    if (m) settle({ id: m[1], at });
  });
  return {
    next(pattern, since) {
      return new Promise((resolve) => waiters.push({ pattern, since, resolve, done: false }));
    },
  };
}

const scope = new Scope('bench');
try {
  const { display } = await scope.xvfb();
  const signal = await scope.signalServer();
  const bus = await scope.sessionBus();
  const watch = mapWatch(scope, display);
  const variants = {
    bare: async () => {
      const s = scope.scope();
      const t0 = Date.now();
      const mapped = watch.next(/^Bare$/, t0);
      await s.app({ binary: bare, display, bus, dataDir: null, name: 'bare' });
      const at = await s.wait(mapped, 60000, 'the bare window mapped');
      await s.close();
      return { window: at - t0 };
    },
    app: async () => {
      const s = scope.scope();
      const t0 = Date.now();
      // The test instance retitles its window "Tovana (TEST)", possibly after the map.
      const mapped = watch.next(/^Tovana( \(TEST\))?$/, t0);
      const app = await s.app({ display, bus, signalUrl: signal.url });
      const at = await s.wait(mapped, 60000, 'the main window mapped');
      const page = await app.page();
      // The page's own clock: the status answer that says "online".
      await app.waitInPage(page, "window.farlin.invoke('get_status').then((s) => s.state === 'online')", { ms: 60000, what: 'online' });
      const online = Date.now() - t0;
      await s.close();
      return { window: at - t0, online };
    },
  };
  const { got, loads } = await inTurns(variants, ROUNDS);
  const ratio = got.app.map((a, i) => a.window / got.bare[i].window);
  console.log(`app start, ${ROUNDS} rounds (min / median / max), load average ${fmt(spread(loads), 1)}:`);
  console.log(`  main window mapped ${fmt(spread(got.app.map((x) => x.window)))} ms, online ${fmt(spread(got.app.map((x) => x.online)))} ms;` +
    ` bare QWebEngineView window mapped ${fmt(spread(got.bare.map((x) => x.window)))} ms`);
  console.log(`  window ratio, paired per round: ${fmt(spread(ratio), 2)} (target <= 1.3)`);
} finally {
  await scope.close().catch((e) => console.error(e.message));
}
