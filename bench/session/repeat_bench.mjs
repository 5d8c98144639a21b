// Soak of one host serving sessions in a row, as a host left running for
// unattended access does: the test host on its fake display, headless
// Chromium as the viewer, each session through the unattended password,
// decoding frames, then the viewer's bye. After each session's task has
// ended, the host's resident memory, descriptors and threads are read.
//
//   BUILD_DIR=$PWD/build node bench/session/repeat_bench.mjs
// Env: BENCH_SESSIONS (40 per host), BENCH_WARM (5: sessions before the
// memory figure counts), BENCH_REF_HOST (a second test host binary, e.g. an
// older build's, or several separated by ":", e.g. a script that starts one
// with other allocator settings: the hosts run side by side, taking turns
// session by session, and the figures are printed for each and paired with
// the first host's).
//
// BENCH_PROGRAM (a path, or 1 for build/src/farlin-remote) adds the desktop
// program as one more host, or, with BENCH_PROGRAM_ONLY=1, as the only one
// (named "program"; more programs, e.g. wrappers with other allocator
// settings, as BENCH_REF_PROGRAM separated by ":"): a test instance on its
// own Xvfb with the unattended password set through its main page's bridge;
// a session's task has ended once its log file says so.
//
// Printed per host: RSS growth per session once warm (min/median/max of the
// session-by-session differences, and the slope from the first warm session
// to the last), descriptors and threads after the first and the last
// session; the load average at the start and the end.
import { existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { Scope, built, chromiumPath } from '../../tests/support/harness.mjs';
import { sessionPages, openViewer } from '../../tests/e2e-session/pages.mjs';
import { descriptors, threads, rssKiB } from '../../tests/support/proc_counts.mjs';
import { programHost } from './program_host.mjs';

const hostBinary = process.env.BENCH_HOST || built('tests', 'e2e-session', 'tqv_session_test_host');
const refBinaries = (process.env.BENCH_REF_HOST || '').split(':').filter(Boolean);
const programEnv = process.env.BENCH_PROGRAM || '';
const programs = [
  ...(programEnv ? [programEnv === '1' ? built('src', 'farlin-remote') : programEnv] : []),
  ...(process.env.BENCH_REF_PROGRAM || '').split(':').filter(Boolean),
];
const programOnly = process.env.BENCH_PROGRAM_ONLY === '1' && programs.length > 0;
const testHosts = programOnly ? [] : [hostBinary, ...refBinaries];
const SESSIONS = Math.max(3, Number(process.env.BENCH_SESSIONS || 40));
const WARM = Math.min(SESSIONS - 2, Math.max(1, Number(process.env.BENCH_WARM || 5)));
const PASSWORD = 'haslo bez pytania 7';

for (const [p, what] of [...testHosts.map((r) => [r, 'test host']), ...programs.map((r) => [r, 'program']), [chromiumPath, 'chromium']]) {
  if (!existsSync(p)) { console.error(`no ${what} at ${p}`); process.exit(2); }
}

const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');
const total = (counts) => Object.values(counts).reduce((a, b) => a + b, 0);
function spread(values) {
  const v = [...values].sort((a, b) => a - b);
  return { min: v[0], median: v[Math.floor((v.length - 1) / 2)], max: v[v.length - 1] };
}
const mib = (kib) => (kib / 1024).toFixed(2);

// One session of `host`: in with the password, frames decoded, bye, and
// the task's end; then what the host holds.
async function session(bench, ctx, host, i) {
  await bench.within(async (run) => {
    const from = host.mark();
    const page = await openViewer(run, { ...ctx, hostId: host.id, viewerOpts: { viewerId: '444444444', password: PASSWORD } });
    await run.waitInPage(page, async () => {
      const v = await window.videoStats();
      return v && v.framesDecoded > 0;
    }, { ms: 30000, what: `${host.name}, session ${i + 1}: a decoded frame` });
    const id = await run.evaluate(page, () => window.viewerState.session, null, 5000, 'the session id');
    await run.evaluate(page, () => window.sendBye(), null, 5000, 'sendBye');
    await host.ended(id, from);
  });
  const th = threads(host.pid);
  return { rss: rssKiB(host.pid), fds: descriptors(host.pid), named: th.named, pool: th.pool };
}

// A test host on the JSON-lines protocol, as the program's adapter is.
async function testHost(bench, binary, signal, name) {
  const host = bench.host(binary, ['--signal', signal.url, '--width', '320', '--height', '240', '--password', PASSWORD, '--no-accept'], { name });
  const reg = await host.waitFor((m) => m.t === 'registered', 20000, `${name}: "registered"`);
  return {
    name, id: reg.id, pid: host.pid,
    mark: () => host.events.length,
    ended: (id, from) => host.waitFor((m) => m.t === 'log' && m.message === `sesja ${id}: zakonczona`, 20000, `${name}: the session task's end`, from),
  };
}

async function main() {
  console.log(`load average at start: ${load()}`);
  const bench = new Scope('bench');
  const signal = await bench.signalServer();
  const pages = await sessionPages(bench);
  const context = await bench.chromium();
  const ctx = { signal, pages, context };
  const hosts = [];
  // The first of each kind and its references: "reference", or "reference 1", "reference 2", ….
  const named = (first, list) => list.map((b, k) => [k === 0 ? first
    : `${first === 'host' ? '' : `${first} `}reference${list.length > 2 ? ` ${k}` : ''}`, b]);
  const testNames = named('host', testHosts);
  for (const [name, binary] of testNames) {
    hosts.push({ name, kind: 'test host', host: await testHost(bench, binary, signal, name), after: [] });
  }
  for (const [name, binary] of named('program', programs)) {
    hosts.push({ name, kind: 'program', host: await programHost(bench, binary, signal, { name, password: PASSWORD }), after: [] });
  }
  for (let i = 0; i < SESSIONS; i++) {
    // Turns rotate which host goes first, so none always follows another.
    const order = hosts.map((_, k) => hosts[(k + i) % hosts.length]);
    if (i % 2 === 1) order.reverse();
    for (const h of order) h.after.push(await session(bench, ctx, h.host, i));
  }
  for (const h of hosts) {
    const rss = h.after.map((a) => a.rss);
    const steps = rss.slice(WARM).map((r, k) => r - rss[WARM - 1 + k]);
    const s = spread(steps);
    const slope = (rss[rss.length - 1] - rss[WARM - 1]) / (rss.length - WARM);
    const first = h.after[0];
    const last = h.after[h.after.length - 1];
    console.log(`${h.name}: ${SESSIONS} sessions, RSS after the first ${mib(first.rss)} MiB, after the last ${mib(last.rss)} MiB`);
    console.log(`${h.name}: RSS per session once warm (after ${WARM}), MiB: min ${mib(s.min)} median ${mib(s.median)} max ${mib(s.max)}; slope ${mib(slope)}`);
    console.log(`${h.name}: descriptors after the first ${total(first.fds)} ${JSON.stringify(first.fds)}, after the last ${total(last.fds)} ${JSON.stringify(last.fds)}`);
    console.log(`${h.name}: threads after the first ${JSON.stringify(first.named)} + ${first.pool} pooled, after the last ${JSON.stringify(last.named)} + ${last.pool} pooled`);
  }
  // Each is paired with the first host of its kind (test host or program).
  for (const b of hosts) {
    const a = hosts.find((h) => h.kind === b.kind);
    if (a === b) continue;
    const diffs = [];
    for (let i = WARM; i < SESSIONS; i++) {
      const da = a.after[i].rss - a.after[i - 1].rss;
      const db = b.after[i].rss - b.after[i - 1].rss;
      diffs.push((da - db) / 1024);
    }
    const fd = (h) => total(h.after[h.after.length - 1].fds) - total(h.after[0].fds);
    const s = spread(diffs);
    console.log(`paired, per session once warm: ${a.name} - ${b.name} RSS growth, MiB: min ${s.min.toFixed(2)} median ${s.median.toFixed(2)} max ${s.max.toFixed(2)}`);
    console.log(`descriptors gained from the first session to the last: ${a.name} ${fd(a)}, ${b.name} ${fd(b)}`);
  }
  console.log(`load average at end: ${load()}`);
  await bench.close();
}

main().catch((e) => { console.error(e); process.exit(1); });
