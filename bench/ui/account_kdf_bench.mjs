// One sign-in's key derivation (Argon2id, 64 MiB, 3 passes, 1 lane) in the
// built main page's worker against libargon2 (the argon2 program) with the
// same parameters, in the same run. The page registers through its Account
// view on the in-page mock (tqv.api = "memory"): two derivations, the
// registration's and the sign-in's, so one is half the time from submit to
// "Signed in". Meanwhile a frame callback counts frames and the longest gap
// between two, which shows whether the page kept drawing.
//
//   BUILD_DIR=$PWD/build node bench/ui/account_kdf_bench.mjs   (BENCH_RUNS, default 3)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { Scope } from '../../tests/support/harness.mjs';
import { builtPages, dist, openMainPage } from '../../tests/support/built_pages.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 3);
if (!existsSync(join(dist, 'index.html'))) { console.error(`no built pages at ${dist}`); process.exit(2); }
if (!existsSync('/usr/bin/argon2')) { console.error('no argon2 program'); process.exit(2); }
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const scope = new Scope('account kdf bench');
try {
  const { pages, context } = await builtPages(scope);
  const page = [];
  const native = [];
  const gaps = [];
  const frames = [];
  let workers = 0;
  for (let i = 0; i < RUNS; i++) {
    const p = await openMainPage(scope, { context, pages }, { 'tqv.api': 'memory' },
      { beforeLoad: (q) => q.on('worker', () => { workers++; }) });
    await p.click('nav [data-view=account]');
    await p.click('#acc-mode');
    await p.fill('#acc-email', `bench${i}@example.org`);
    await p.fill('#acc-password', 'correct horse battery');
    await p.fill('#acc-password2', 'correct horse battery');
    await scope.evaluate(p, () => {
      window.benchFrames = { n: 0, last: performance.now(), gap: 0 };
      const tick = (t) => {
        const f = window.benchFrames;
        f.gap = Math.max(f.gap, t - f.last);
        f.last = t;
        f.n++;
        if (!f.stop) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      window.benchStart = performance.now();
    });
    await p.click('#acc-submit');
    await scope.waitInPage(p, () => document.querySelector('#acc-signed-in')?.textContent.startsWith('Signed in as'),
      { ms: 300000, what: 'the sign-in' });
    const r = await scope.evaluate(p, () => {
      window.benchFrames.stop = true;
      return { ms: performance.now() - window.benchStart, gap: window.benchFrames.gap, n: window.benchFrames.n };
    });
    page.push(r.ms / 2);
    gaps.push(r.gap);
    frames.push(r.n);
    await p.close();
    const t0 = performance.now();
    execFileSync('/usr/bin/argon2', ['bench-salt-16byt', '-id', '-v', '13', '-t', '3', '-m', '16', '-p', '1', '-l', '32', '-r'],
      { input: 'correct horse battery', timeout: 120000 });
    native.push(performance.now() - t0);
  }
  const pm = median(page);
  const nm = median(native);
  console.log(`account key derivation at m=65536 KiB t=3 p=1, ${RUNS} runs: page worker ${pm.toFixed(0)} ms, libargon2 ${nm.toFixed(0)} ms (median), page / native = ${(pm / nm).toFixed(2)}; while deriving the page drew ${median(frames)} frames, longest gap ${median(gaps).toFixed(0)} ms (median); ${workers} workers started; load average ${loadavg()[0].toFixed(1)}`);
} finally {
  await scope.close();
}
