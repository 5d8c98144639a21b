// What a still desktop costs the host while a session runs: the program
// (the test build, on a private 1920 x 1080 Xvfb with nothing moving) with a
// Chromium viewer's session accepted and its panel shown, against the same
// program online with no session, in the same round. The figure is the CPU
// of the program's whole process tree (the program and its web engine's
// processes: its process group) over a 30 s window, as % of one core.
// Rounds alternate which variant goes first. Target: a still session at
// most 3 % of a core.
//
//   BUILD_DIR=$PWD/build node bench/app/still_session_bench.mjs   (BENCH_ROUNDS, default 3)
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { Scope, until } from '../../tests/support/harness.mjs';
import { acceptWindowTitle, testProgram, viewerAsks, waitState } from '../../tests/app/app_support.mjs';
import { fmt, spread } from '../support/rounds.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const WINDOW_MS = Number(process.env.BENCH_WINDOW_MS || 30000);
for (const p of [testProgram, '/usr/bin/Xvfb', '/usr/bin/dbus-daemon']) {
  if (!existsSync(p)) { console.error(`missing ${p}`); process.exit(2); }
}

const ticksPerSecond = 100;
// utime + stime of every process in the group, in clock ticks.
function groupTicks(pgid) {
  let sum = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(f[2]) === pgid) sum += Number(f[11]) + Number(f[12]);
    } catch { /* ended meanwhile */ }
  }
  return sum;
}

async function cpuOver(pgid, ms) {
  const t0 = process.hrtime.bigint();
  const a = groupTicks(pgid);
  await new Promise((r) => setTimeout(r, ms));
  const b = groupTicks(pgid);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  return (100 * (b - a)) / ticksPerSecond / seconds;
}

const stat = (xs) => {
  const v = xs.filter((x) => x !== null);
  return v.length ? `${fmt(spread(v), 2)} (min / median / max)` : 'n/a';
};

const rows = [];
console.log(`still session bench: ${ROUNDS} rounds of ${WINDOW_MS / 1000} s windows; load average ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
for (let round = 0; round < ROUNDS; round++) {
  const scope = new Scope(`still session round ${round + 1}`);
  try {
    const { display } = await scope.xvfb({ width: 1920, height: 1080 });
    const signal = await scope.signalServer();
    const app = await scope.app({ display, signalUrl: signal.url, name: 'host' });
    const main = await app.page();
    await waitState(app, main, 'online', 60000);
    const row = {};
    const idle = async () => { await new Promise((r) => setTimeout(r, 5000)); row.idle = await cpuOver(app.pid, WINDOW_MS); };
    const session = async () => {
      const asked = await viewerAsks(scope, signal);
      await app.waitWindows(acceptWindowTitle, { count: 1, ms: 30000 });
      const accept = await app.page((x) => x.url === `farlin://app/accept.html?session=${asked.session}`,
        { what: 'the accept page', ms: 30000 });
      const perm = { input: true, clipboard: true, files: false, files_from_host: false, audio: false, restart: false, diag: false, recording: false };
      await accept.evaluate(`window.farlin.invoke('accept', ${JSON.stringify({ session: asked.session, perm })})`);
      await app.waitInPage(accept, `!document.getElementById('active').hidden`, { ms: 30000, what: 'the session running' });
      // The first frames and the panel's opening settle first.
      await new Promise((r) => setTimeout(r, 10000));
      row.session = await cpuOver(app.pid, WINDOW_MS);
      await scope.evaluate(asked.viewer, () => window.closeViewer(), null, 5000, 'closeViewer');
      await until(async () => (await app.windows(acceptWindowTitle)).length === 0, 20000, 'the panel closed');
    };
    if (round % 2 === 0) { await idle(); await session(); } else { await session(); await idle(); }
    row.ratio = row.idle > 0 ? row.session / row.idle : null;
    rows.push(row);
    console.log(`  round ${round + 1}: session ${row.session.toFixed(2)} %, no session ${row.idle.toFixed(2)} %, ratio ${row.ratio?.toFixed(2) ?? 'n/a'}; load ${loadavg()[0].toFixed(2)}`);
  } finally {
    await scope.close();
  }
}
console.log(`  still session (% of a core)   ${stat(rows.map((r) => r.session))}   (target: at most 3)`);
console.log(`  no session    (% of a core)   ${stat(rows.map((r) => r.idle))}`);
console.log(`  ratio session / no session    ${stat(rows.map((r) => r.ratio))}`);
console.log(`  load average ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
