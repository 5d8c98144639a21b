// The viewer window's file transfer: one file host -> viewer and viewer ->
// host through the desktop program's page (the bridge, the page's chain of
// native calls, the disk), beside the same transfer in the same session with
// the page dropping the bytes instead of handing them to the native side
// (host -> viewer), or making them up instead of reading them from it
// (viewer -> host): the channel alone. Target: each direction at least 0.6 of
// the channel alone (medians).
//
// Run by hand (not part of `make test`), after building the program and the test host:
//   ninja -C build farlin-remote-test tqv_session_test_host
//   node bench/transfer/page_transfer_bench.mjs
// Env: BUILD_DIR (build), BENCH_MB (256), BENCH_RUNS (3), BENCH_APP (the
// program, farlin-remote-test of the build), BENCH_REF_APP (a second program,
// e.g. an older build's or a script starting one with other allocator
// settings: each in a session of its own with the same host, the two taking
// turns run by run, which goes first alternating, and paired run by run).
import { createHash } from 'node:crypto';
import { existsSync, openSync, writeSync, closeSync } from 'node:fs';
import { spawn, execFile } from 'node:child_process';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { Scope, built, until } from '../../tests/support/harness.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const appBinary = process.env.BENCH_APP || built('src', 'farlin-remote-test');
const refApp = process.env.BENCH_REF_APP || null;
const MB = Number(process.env.BENCH_MB || 256);
const RUNS = Math.max(1, Number(process.env.BENCH_RUNS || 3));
const SIZE = MB * 1000 * 1000;
const CHUNK = 65536;

for (const p of [hostBinary, appBinary, ...(refApp ? [refApp] : []), '/usr/bin/xclip']) {
  if (!existsSync(p)) { console.error(`no ${p}`); process.exit(2); }
}

const mbps = (ms) => SIZE / 1e6 / (ms / 1000);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// Chunk k of the file is 64 KiB of the byte k & 255 with k in its first
// four bytes: cheap to make in the page, different from chunk to chunk.
const CHUNK_SRC = `(k, n) => { const b = new Uint8Array(n).fill(k & 255); if (n >= 4) new DataView(b.buffer).setUint32(0, k); return b; }`;
const chunkOf = eval(CHUNK_SRC); // eslint-disable-line no-eval

function writePattern(path) {
  const hash = createHash('sha256');
  const fd = openSync(path, 'w');
  for (let at = 0, k = 0; at < SIZE; at += CHUNK, k++) {
    const b = chunkOf(k, Math.min(CHUNK, SIZE - at));
    writeSync(fd, b);
    hash.update(b);
  }
  closeSync(fd);
  return hash.digest('hex');
}


// In the page: starts `start` and resolves with the ms until the item
// (dir, id()) is done; an error or cancel rejects.
const TIMED = `async (dir, start, id) => {
  const t = window.tqvTransfer;
  const at = performance.now();
  await start(t);
  // Taken once: a cancelled offer of the page's own is forgotten at once.
  const want = id(t);
  for (;;) {
    const x = t.item(dir, want);
    if (x && x.state === 'done') return performance.now() - at;
    if (x && (x.state === 'error' || x.state === 'cancelled')) throw new Error(dir + ' ' + x.state + ' ' + x.reason);
    if (performance.now() - at > ${Number(process.env.BENCH_STALL_MS || 540000)}) {
      throw new Error('stalled: ' + JSON.stringify({ items: t.list(), myOffer: t.myOffer && t.myOffer.id, ch: t.d.channel() && t.d.channel().bufferedAmount }));
    }
    await new Promise((r) => setTimeout(r, 5));
  }
}`;

// The page's native calls with the file's bytes left out.
const CHANNEL_ALONE = `(sha, size) => {
  const t = window.tqvTransfer;
  const real = t.env.invoke;
  const make = ${CHUNK_SRC};
  t.env.invoke = (command, args, options) => {
    switch (command) {
      case 'clipx_recv_begin': case 'clipx_recv_chunk': case 'clipx_recv_file_end': case 'clipx_recv_cancel':
        return Promise.resolve(null);
      case 'clipx_recv_done': return Promise.resolve('');
      case 'clipx_files': return Promise.resolve([]);
      case 'clipx_read': {
        const n = Math.max(0, Math.min(${CHUNK}, size - args.offset));
        return Promise.resolve(make(args.offset / ${CHUNK}, n));
      }
      case 'clipx_read_sha': return Promise.resolve(sha);
      default: return real(command, args, options);
    }
  };
  return () => { t.env.invoke = real; };
}`;

// A program (`binary`) in a session with the test host (id `id`), its
// clipboard holding `file`.
async function viewerOf(s, binary, name, { signal, id, file }) {
  const app = await s.app({ binary, name, signalUrl: signal.url, env: { TQV_DEMO_CONNECT: id } });
  const page = await app.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${id}`), { what: `${name}: the viewer page`, ms: 60000 });
  await app.waitInPage(page, 'window.tqvTransfer && window.tqvTransfer.d.canFilesToHost()', { ms: 60000, what: `${name}: connected with files` });
  const ev = (expr, ms = 600000) => page.evaluate(expr, ms);
  // This display's clipboard holds the file for the page's own offer. A
  // download puts its copy there, so it is set again before each such run.
  const display = { env: { ...process.env, DISPLAY: app.display } };
  const holders = [];
  s.defer(() => { for (const x of holders) if (x.exitCode === null) x.kill('SIGTERM'); });
  const holdFile = async () => {
    const xclip = spawn('/usr/bin/xclip', ['-quiet', '-selection', 'clipboard', '-i', '-t', 'text/uri-list'],
      { ...display, stdio: ['pipe', 'ignore', 'ignore'] });
    holders.push(xclip);
    xclip.stdin.end(`file://${file}\r\n`);
    await until(() => new Promise((r) => execFile('/usr/bin/xclip', ['-o', '-selection', 'clipboard', '-t', 'text/uri-list'],
      display, (e, out) => r(!e && out.trim() === `file://${file}`))), 10000, 'xclip');
  };
  await holdFile();
  return { name, ev, holdFile };
}

// The host's offer as viewer `v` lists it.
const offerOf = (v) => until(() => v.ev("(() => { const x = window.tqvTransfer.list().find((i) => i.dir === 'from_host' && i.state === 'offer'); return x ? x.id : null; })()"),
  20000, `${v.name}: the host's offer`);

// One run of the four transfers through viewer `v`; MB/s each.
async function transfers(v, sha, step) {
  const { ev, holdFile, offerId } = v;
  step(`${v.name}: host -> viewer`);
  const fromHost = await ev(`(${TIMED})('from_host', (t) => t.download(${offerId}), () => ${offerId})`);
  step(`${v.name}: viewer -> host`);
  // The page's own offer: listed from this clipboard, streamed on the host's files_get.
  await holdFile();
  const toHost = await ev(`(${TIMED})('to_host', async (t) => {
    const before = t.myOffer ? t.myOffer.id : -1;
    t.lastFiles = '';
    await t.syncLocal();
    if (!t.myOffer || t.myOffer.id === before) throw new Error('the page made no offer of its clipboard');
  }, (t) => t.myOffer.id)`);
  const restore = `(${CHANNEL_ALONE})(${JSON.stringify(sha)}, ${SIZE})`;
  step(`${v.name}: host -> viewer, channel alone`);
  const fromHostAlone = await ev(`(async () => { const undo = ${restore}; try { return await (${TIMED})('from_host', (t) => t.download(${offerId}), () => ${offerId}); } finally { undo(); } })()`);
  step(`${v.name}: viewer -> host, channel alone`);
  const toHostAlone = await ev(`(async () => { const undo = ${restore}; try {
    return await (${TIMED})('to_host', (t) => {
      const id = t.nextId++;
      const files = [{ i: 0, path: 'bench.bin', size: ${SIZE}, dir: false }];
      t.myOffer = { id, files };
      t.d.sendControl({ t: 'files_offer', id, files: [{ i: 0, path: 'bench.bin', size: ${SIZE} }] });
    }, (t) => t.myOffer ? t.myOffer.id : -1);
  } finally { undo(); } })()`);
  return { fromHost: mbps(fromHost), fromHostAlone: mbps(fromHostAlone), toHost: mbps(toHost), toHostAlone: mbps(toHostAlone) };
}

async function main() {
  const s = new Scope('bench');
  try {
    console.log(`load average at start ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    const signal = await s.signalServer();
    const cache = s.temp('tqv-bench-cache-');
    const host = s.host(hostBinary, ['--signal', signal.url, '--width', '320', '--height', '240',
      '--perm', 'input,clipboard,files,files_from_host'], { env: { XDG_CACHE_HOME: cache } });
    const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
    const step = (what) => { if (process.env.BENCH_VERBOSE) console.error(`${new Date().toISOString()} ${what}`); };
    const dir = s.temp('tqv-bench-files-');
    const file = join(dir, 'bench.bin');
    const sha = writePattern(file);
    const viewers = [await viewerOf(s, appBinary, refApp ? 'program' : 'app', { signal, id, file })];
    if (refApp) viewers.push(await viewerOf(s, refApp, 'reference', { signal, id, file }));
    // The host offers the same file, once to every session.
    host.send({ t: 'clipboard_set', files: [file] });
    for (const v of viewers) v.offerId = await offerOf(v);
    step('connected');

    const rows = viewers.map(() => []);
    for (let run = 1; run <= RUNS; run++) {
      const order = run % 2 === 1 ? viewers.map((_, k) => k) : viewers.map((_, k) => k).reverse();
      for (const k of order) {
        const row = await transfers(viewers[k], sha, step);
        rows[k].push(row);
        console.log(`run ${run}${refApp ? `, ${viewers[k].name}` : ''}: host->viewer ${row.fromHost.toFixed(1)} MB/s (channel alone ${row.fromHostAlone.toFixed(1)}), ` +
          `viewer->host ${row.toHost.toFixed(1)} MB/s (channel alone ${row.toHostAlone.toFixed(1)})`);
      }
    }
    for (const [k, v] of viewers.entries()) {
      const m = Object.fromEntries(Object.keys(rows[k][0]).map((key) => [key, median(rows[k].map((r) => r[key]))]));
      console.log(`${refApp ? `${v.name}: ` : ''}median of ${RUNS}, ${MB} MB: host->viewer ${m.fromHost.toFixed(1)} MB/s = ${(m.fromHost / m.fromHostAlone).toFixed(2)} of the channel alone (${m.fromHostAlone.toFixed(1)}), ` +
        `viewer->host ${m.toHost.toFixed(1)} MB/s = ${(m.toHost / m.toHostAlone).toFixed(2)} of the channel alone (${m.toHostAlone.toFixed(1)}); target 0.6`);
    }
    if (refApp) {
      // Paired run by run: the program's throughput over the reference's.
      for (const key of ['fromHost', 'toHost', 'fromHostAlone', 'toHostAlone']) {
        const r = rows[0].map((row, i) => row[key] / rows[1][i][key]).sort((a, b) => a - b);
        console.log(`program / reference, ${key}: min ${r[0].toFixed(2)} median ${median(r).toFixed(2)} max ${r[r.length - 1].toFixed(2)}`);
      }
    }
    console.log(`load average at end ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    await s.close();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
