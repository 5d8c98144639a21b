// What a large download onto a slow disk costs the viewer window's memory:
// a sparse file of BENCH_MIB MiB (1 GiB) from the test host into the
// desktop program's viewer window, each 64 KiB chunk write of the bridge
// made BENCH_SLOW_MS longer (TQV_TEST_SLOW_WRITES) so that the link outruns
// the disk. The bridge's own writes are about as fast as the loopback link:
// 4 ms a write keeps them well behind it, a GiB in about 90 s on a quiet
// machine (with no delay the page keeps up with the link, and the reference
// holds little). The page acknowledges what the bridge wrote and the host keeps no
// more than its 8 MiB window unacknowledged ("acked"), against the same
// download with the page asking as a viewer without "blob_ack" does, so that
// the host sends as fast as the link goes ("unacked", the reference).
//
// Each download runs in a program, host and signalling server of its own
// (nothing the other variant left in an allocator), the variants taking
// turns round by round, which goes first alternating. The program runs in a
// process group of its own: every BENCH_SAMPLE_MS the resident sets of its
// members are read from /proc, by kind (the program itself, its web
// engine's renderers, all its QtWebEngineProcess children), and the figure
// is the peak over the median of BENCH_IDLE_MS of idle samples just before
// the download. The time is the page's own, from the download's start to
// the change that made it "done". Want: acked at most 64 MiB over idle.
//
// Run by hand (not part of `make test`), after building the program and the test host:
//   ninja -C build farlin-remote-test tqv_session_test_host
//   BUILD_DIR=$PWD/build node bench/transfer/download_memory_bench.mjs
// Env: BENCH_ROUNDS (3), BENCH_MIB (1024), BENCH_SLOW_MS (4), BENCH_SAMPLE_MS
// (150), BENCH_IDLE_MS (5000), BENCH_VERBOSE (steps and processes on stderr).
import { existsSync, readFileSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { Scope, built, groupMembers } from '../../tests/support/harness.mjs';
import { rssKiB } from '../../tests/support/proc_counts.mjs';
import { fmt, inTurns, spread } from '../support/rounds.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const appBinary = built('src', 'farlin-remote-test');
const ROUNDS = Math.max(1, Number(process.env.BENCH_ROUNDS || 3));
const MIB = Number(process.env.BENCH_MIB || 1024);
const SLOW_MS = Number(process.env.BENCH_SLOW_MS || 4);
const SAMPLE_MS = Number(process.env.BENCH_SAMPLE_MS || 150);
const IDLE_MS = Number(process.env.BENCH_IDLE_MS || 5000);
const SIZE = MIB * 1024 * 1024;
const WANT_MIB = 64;
const verbose = Boolean(process.env.BENCH_VERBOSE);
const step = (what) => { if (verbose) console.error(`${new Date().toISOString()} ${what}`); };

for (const p of [hostBinary, appBinary, '/usr/bin/Xvfb', '/usr/bin/dbus-daemon']) {
  if (!existsSync(p)) { console.error(`missing ${p}`); process.exit(2); }
}

const KINDS = ['program', 'renderers', 'engine', 'all'];

// Which kind a member of the program's group is: the program itself, one of
// its web engine's renderers, another of its QtWebEngineProcess children
// (zygote, GPU, utility), or something else it started.
function kindOf(pid, rootPid, cmdlines) {
  if (pid === rootPid) return 'program';
  let cmd = cmdlines.get(pid);
  if (cmd === undefined) {
    // Chromium writes its processes' titles over their arguments, spaces
    // between: read as one line either way.
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' '); } catch { cmd = ''; }
    cmdlines.set(pid, cmd);
  }
  if (!cmd.includes('QtWebEngineProcess')) return 'other';
  return /(^|\s)--type=renderer(\s|$)/.test(cmd) ? 'renderer' : 'engine-other';
}

// Resident sets of the program's group, KiB: by kind, and each renderer's.
function sample(rootPid, cmdlines) {
  const s = { program: 0, renderers: 0, engine: 0, all: 0, perRenderer: new Map() };
  for (const pid of groupMembers(rootPid)) {
    let kib;
    try { kib = rssKiB(pid); } catch { continue; } // ended meanwhile
    const kind = kindOf(pid, rootPid, cmdlines);
    s.all += kib;
    if (kind === 'program') s.program += kib;
    if (kind === 'renderer' || kind === 'engine-other') s.engine += kib;
    if (kind === 'renderer') { s.renderers += kib; s.perRenderer.set(pid, kib); }
  }
  return s;
}

function describeGroup(rootPid, cmdlines) {
  return groupMembers(rootPid).map((pid) => {
    const kind = kindOf(pid, rootPid, cmdlines);
    let kib = 0;
    try { kib = rssKiB(pid); } catch { /* gone */ }
    const type = /--type=([a-z-]+)/.exec(cmdlines.get(pid) || '');
    return `${pid} ${kind}${type ? ` (${type[1]})` : ''} ${(kib / 1024).toFixed(0)} MiB`;
  }).join(', ');
}

// Samples every SAMPLE_MS until stopped; the samples with their times.
function sampler(rootPid, cmdlines) {
  const samples = [];
  const take = () => samples.push({ at: Date.now(), ...sample(rootPid, cmdlines) });
  take();
  const timer = setInterval(take, SAMPLE_MS);
  return { samples, stop() { clearInterval(timer); take(); return samples; } };
}

const median = (xs) => spread(xs).median;

// In the page: each change of the host's offer `id` dated as it happens,
// so the time taken comes from the page's own event rather than the poll.
const WATCH = `(id) => {
  const t = window.tqvTransfer;
  const seen = { states: [] };
  window.benchSeen = seen;
  const inner = t.d.onChange;
  t.d.onChange = (list) => {
    const x = list.find((i) => i.dir === 'from_host' && i.id === id);
    const last = seen.states[seen.states.length - 1];
    if (x && (!last || last.state !== x.state)) seen.states.push({ state: x.state, at: performance.now(), reason: x.reason || null });
    return inner(list);
  };
  return true;
}`;

// One download of the sparse file in a program, host and signalling server
// of their own; `acked` false makes the page ask as a viewer without
// "blob_ack" does (the host then sends as fast as the link goes).
async function download(acked, round) {
  const name = acked ? 'acked' : 'unacked';
  const s = new Scope(`download ${name}, round ${round}`);
  try {
    step(`${name}: starting`);
    const signal = await s.signalServer();
    const host = s.host(hostBinary, ['--signal', signal.url, '--width', '320', '--height', '240',
      '--perm', 'input,clipboard,files,files_from_host'], { env: { XDG_CACHE_HOME: s.temp('tqv-bench-cache-') } });
    const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
    const app = await s.app({ signalUrl: signal.url, env: { TQV_DEMO_CONNECT: id, TQV_TEST_SLOW_WRITES: String(SLOW_MS) } });
    const viewer = await app.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${id}`), { what: 'the viewer page', ms: 60000 });
    await app.waitInPage(viewer, 'window.tqvTransfer && window.tqvTransfer.d.canFilesToHost()', { ms: 60000, what: 'connected, with files allowed' });
    if (!await viewer.evaluate('window.tqvTransfer.hostAcks()')) throw new Error('the host does not list blob_ack');
    if (!acked) {
      // The page as it was before it took the host's window: it asks with a
      // plain files_get and sends no blob_ack.
      await viewer.evaluate('window.tqvTransfer.d.acks = () => false, true');
      if (await viewer.evaluate('window.tqvTransfer.hostAcks()')) throw new Error('the page still takes blob_ack');
    }
    const dir = s.temp('tqv-bench-sparse-');
    const file = join(dir, 'big.bin');
    writeFileSync(file, '');
    truncateSync(file, SIZE);
    host.send({ t: 'clipboard_set', files: [file] });
    const offer = await app.waitInPage(viewer, `(() => { const x = window.tqvTransfer.list().find((i) => i.dir === 'from_host' && i.state === 'offer'); return x ? x.id : null; })()`,
      { ms: 20000, what: 'the host\'s offer' });
    await viewer.evaluate(`(${WATCH})(${offer})`);

    const cmdlines = new Map();
    step(`${name}: idle ${IDLE_MS} ms; ${describeGroup(app.pid, cmdlines)}`);
    const idleRun = sampler(app.pid, cmdlines);
    await new Promise((r) => setTimeout(r, IDLE_MS));
    const idleSamples = idleRun.stop();
    const idle = Object.fromEntries(KINDS.map((k) => [k, median(idleSamples.map((x) => x[k]))]));
    const idleRenderer = new Map();
    for (const x of idleSamples) for (const [pid, kib] of x.perRenderer) idleRenderer.set(pid, Math.min(idleRenderer.get(pid) ?? Infinity, kib));

    const busy = sampler(app.pid, cmdlines);
    const started = await viewer.evaluate(`(() => { const at = performance.now(); window.tqvTransfer.download(${offer}); return at; })()`);
    step(`${name}: downloading`);
    let ended;
    try {
      ended = JSON.parse(await app.waitInPage(viewer, `(() => {
        const x = window.benchSeen.states.find((e) => e.state === 'done' || e.state === 'error' || e.state === 'cancelled');
        return x ? JSON.stringify(x) : null;
      })()`, { ms: 900000, what: 'the download to end' }));
    } finally {
      busy.stop();
    }
    const item = JSON.parse(await viewer.evaluate(`JSON.stringify(window.tqvTransfer.item('from_host', ${offer}))`));
    if (ended.state !== 'done') throw new Error(`${name}: the download ended ${ended.state} (${ended.reason})`);
    const saved = join(item.folder, 'big.bin');
    const got = statSync(saved).size;
    if (got !== SIZE) throw new Error(`${name}: ${saved} holds ${got} B of ${SIZE}`);
    const heldMost = await viewer.evaluate('window.tqvTransfer.queuedMost');
    step(`${name}: done; ${describeGroup(app.pid, cmdlines)}`);
    if (verbose) {
      // Over idle along the download, every 2 s: renderers / engine / program, MiB.
      const every = Math.max(1, Math.round(2000 / SAMPLE_MS));
      const trace = busy.samples.filter((_, k) => k % every === 0)
        .map((x) => [x.renderers - idle.renderers, x.engine - idle.engine, x.program - idle.program].map((v) => (v / 1024).toFixed(0)).join('/'));
      step(`${name}: over idle every 2 s (renderers/engine/program MiB): ${trace.join(' ')}`);
    }

    // Peaks over idle, MiB. The renderer figure is the one renderer that
    // grew most (the viewer window's), a renderer that came up meanwhile
    // counted whole.
    const peak = {};
    for (const k of KINDS) peak[k] = (Math.max(...busy.samples.map((x) => x[k])) - idle[k]) / 1024;
    let viewerRenderer = 0;
    let renderers = 0;
    for (const x of busy.samples) {
      for (const [pid, kib] of x.perRenderer) {
        renderers = Math.max(renderers, x.perRenderer.size);
        viewerRenderer = Math.max(viewerRenderer, (kib - (idleRenderer.get(pid) ?? 0)) / 1024);
      }
    }
    const seconds = (ended.at - started) / 1000;
    const row = { seconds, mibps: MIB / seconds, viewerRenderer, ...peak, heldMost: heldMost / 1048576, samples: busy.samples.length, rendererCount: renderers };
    console.log(`  round ${round} ${name.padEnd(7)}: ${seconds.toFixed(1)} s (${row.mibps.toFixed(1)} MiB/s); peak over idle, MiB: viewer renderer ${viewerRenderer.toFixed(1)}, ` +
      `renderers ${peak.renderers.toFixed(1)}, engine processes ${peak.engine.toFixed(1)}, program ${peak.program.toFixed(1)}, all ${peak.all.toFixed(1)}; ` +
      `page held at most ${row.heldMost.toFixed(1)} MiB; ${busy.samples.length} samples, ${renderers} renderer(s); idle all ${(idle.all / 1024).toFixed(0)} MiB; load ${loadavg()[0].toFixed(1)}`);
    return row;
  } finally {
    await s.close();
  }
}

const FIGURES = [
  ['viewerRenderer', 'viewer renderer, peak over idle (MiB)'],
  ['renderers', 'all renderers, peak over idle (MiB)'],
  ['engine', 'QtWebEngineProcess children, peak over idle (MiB)'],
  ['program', 'the program itself, peak over idle (MiB)'],
  ['all', 'program + children, peak over idle (MiB)'],
  ['heldMost', 'bytes held in the page at most (MiB)'],
  ['seconds', 'time taken (s)'],
];

async function main() {
  console.log(`download memory bench: ${MIB} MiB sparse file, each chunk write ${SLOW_MS} ms slower, samples every ${SAMPLE_MS} ms, ${ROUNDS} rounds; ` +
    `load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  const count = { acked: 0, unacked: 0 };
  const { got, loads } = await inTurns({
    acked: () => download(true, ++count.acked),
    unacked: () => download(false, ++count.unacked),
  }, ROUNDS);
  console.log(`min / median / max of ${ROUNDS} rounds:`);
  for (const [key, what] of FIGURES) {
    const a = got.acked.map((r) => r[key]);
    const u = got.unacked.map((r) => r[key]);
    // Paired round by round: the reference over the acknowledged download.
    const ratio = a.map((x, k) => u[k] / x);
    console.log(`  ${what.padEnd(52)} acked ${fmt(spread(a), 1).padEnd(20)} unacked ${fmt(spread(u), 1).padEnd(22)} unacked / acked ${fmt(spread(ratio), 2)}`);
  }
  const worst = Math.max(...got.acked.map((r) => Math.max(r.viewerRenderer, r.all)));
  console.log(`  want: acked within ${WANT_MIB} MiB over idle: viewer renderer and the whole group at most ${worst.toFixed(1)} MiB, ${worst <= WANT_MIB ? 'met' : 'NOT met'}`);
  console.log(`  load average after each round ${loads.map((x) => x.toFixed(1)).join(', ')}; now ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
