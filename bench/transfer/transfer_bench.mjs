// File transfer benchmark: the same 50 MiB file host -> viewer and viewer ->
// host through a session, in MB/s, beside an anchor measured in the same
// run: two RTCPeerConnections in one Chromium page moving the same bytes
// over a data channel in 64 KiB messages with the same flow control.
// Target: each direction at least 0.8 of the anchor (medians).
//
// Run by hand (not part of `make test`), after building the test host:
//   ninja -C build tqv_session_test_host
//   node bench/transfer/transfer_bench.mjs
// Env: BUILD_DIR (build), BENCH_MIB (50), BENCH_RUNS (3).
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Scope, built, chromiumPath } from '../../tests/support/harness.mjs';
import { bindingLabel, sessionPages } from '../../tests/e2e-session/pages.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const MIB = Number(process.env.BENCH_MIB || 50);
const RUNS = Math.max(3, Number(process.env.BENCH_RUNS || 3));
const SIZE = MIB * 1024 * 1024;

for (const [p, what] of [[hostBinary, 'test host'], [chromiumPath, 'chromium']]) {
  if (!existsSync(p)) { console.error(`no ${what} at ${p}`); process.exit(2); }
}

const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

async function main() {
  const bench = new Scope('bench');
  try {
    const signal = await bench.signalServer();
    const pages = await sessionPages(bench, { '/bench/': here });
    const context = await bench.chromium();
    const s = bench;
    const cache = s.temp('tqv-bench-cache-');
    const hostFiles = s.temp('tqv-bench-files-');
    const host = s.host(hostBinary, ['--signal', signal.url, '--width', '320', '--height', '240',
      '--perm', 'input,clipboard,files,files_from_host'], { env: { XDG_CACHE_HOME: cache } });
    const registered = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
    const page = await s.page(context, pages.url('/viewer.html'));
    await s.waitInPage(page, () => window.viewerReady, { ms: 10000, what: 'the viewer page script' });
    await s.evaluate(page, (o) => window.runViewer(o), { signalUrl: signal.url, hostId: registered.id, label: bindingLabel },
      20000, 'runViewer');
    // The first "control" message `pred` (run in the page with `arg`) accepts.
    const control = (pred, arg, what, ms = 300000) => s.waitInPage(page,
      ([src, a]) => window.viewerState.control.find((m) => eval(src)(m, a)) || null,
      { arg: [pred.toString(), arg], ms, what, describe: () => window.viewerState.control.slice(-5) });
    const send = (msg) => s.evaluate(page, (m) => window.sendControl(m), msg, 5000, `send ${msg.t}`);
    await control((m) => m.t === 'caps', null, 'caps', 30000);

    const rows = [];
    for (let run = 1; run <= RUNS; run++) {
      // host -> viewer: a new file on the host clipboard, asked for by the viewer.
      const name = `bench-${run}.bin`;
      const bytes = randomBytes(SIZE);
      const sha = createHash('sha256').update(bytes).digest('hex');
      writeFileSync(join(hostFiles, name), bytes);
      host.send({ t: 'clipboard_set', files: [join(hostFiles, name)] });
      const offer = await control((m, n) => m.t === 'files_offer' && m.files.length === 1 && m.files[0].path === n, name,
        `offer ${name}`, 30000);
      let at = Date.now();
      await send({ t: 'files_get', id: offer.id });
      // Until the blob's end came to the viewer (files_done may come before
      // it; the page's digest of the bytes is not timed, as in the anchor).
      const got = await s.waitInPage(page, (x) => window.clipBlobs().blobs.find((b) => b.header.offer === x) || null,
        { arg: offer.id, ms: 300000, what: 'the file blob' });
      const toViewerMs = got.endedAt - at;
      if (!got || got.sha256 !== sha) throw new Error(`host -> viewer: ${JSON.stringify(await s.evaluate(page, () => [window.clipBlobs(), window.viewerState.control.slice(-4)], null, 5000, 'state'))}`);

      // viewer -> host: the same size from the page.
      const id = 1000 + run;
      await send({ t: 'files_offer', id, files: [{ i: 0, path: name, size: SIZE, dir: false }] });
      await control((m, x) => m.t === 'files_get' && m.id === x, id, `files_get ${id}`, 30000);
      at = Date.now();
      await s.evaluate(page, ([o, size]) => window.sendFiles(o, [{ i: 0, size }]), [id, SIZE], 300000, 'send');
      await control((m, x) => m.t === 'xfer' && m.id === x && m.state === 'done', id, `xfer done ${id}`);
      const toHostMs = Date.now() - at;

      // The anchor: the same bytes between two peer connections in the page.
      const anchor = await s.evaluate(page, async (size) => (await import('/bench/anchor.mjs')).anchorRun(size), SIZE, 300000, 'anchor');
      if (anchor.bytes !== SIZE) throw new Error(`anchor moved ${anchor.bytes} bytes`);
      const row = { toViewer: mbps(SIZE, toViewerMs), toHost: mbps(SIZE, toHostMs), anchor: mbps(SIZE, anchor.ms) };
      rows.push(row);
      console.log(`run ${run}: host->viewer ${row.toViewer.toFixed(1)} MB/s, viewer->host ${row.toHost.toFixed(1)} MB/s, ` +
        `anchor ${row.anchor.toFixed(1)} MB/s`);
    }
    const m = { toViewer: median(rows.map((r) => r.toViewer)), toHost: median(rows.map((r) => r.toHost)),
      anchor: median(rows.map((r) => r.anchor)) };
    console.log(`median of ${RUNS}, ${MIB} MiB: host->viewer ${m.toViewer.toFixed(1)} MB/s (${(m.toViewer / m.anchor).toFixed(2)} of the anchor), ` +
      `viewer->host ${m.toHost.toFixed(1)} MB/s (${(m.toHost / m.anchor).toFixed(2)}), anchor ${m.anchor.toFixed(1)} MB/s; target 0.8`);
  } finally {
    await bench.close();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
