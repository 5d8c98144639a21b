// The page's key exchange against the native one, in the same run: the
// viewer's answer to a host challenge at m = 19,456 KiB, t = 2, p = 1 (the
// host's defaults), by the built page module (its pake chunk) in plain
// Chromium and in the program's own engine (Qt WebEngine, a viewer window
// under the pages' policy), and by the C++ library through tests/crypto/pake_tool. Each
// round runs every variant once, in an order that turns from round to round;
// a variant's ratio is its time over the native time of the same round. The
// page times are taken in the page around the call; "JavaScript" is the
// module's Argon2 on JavaScript, the path it falls back to.
//
//   BUILD_DIR=$PWD/build node bench/ui/page_pake_bench.mjs   (BENCH_ROUNDS, default 5)
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Scope, built } from '../../tests/support/harness.mjs';
import { builtPages, dist } from '../../tests/support/built_pages.mjs';
import { mainOnSignal } from '../../tests/app/app_support.mjs';
import { fmt, inTurns, spread } from '../support/rounds.mjs';

const tool = built('tests', 'crypto', 'pake_tool');
const ROUNDS = Math.max(3, Number(process.env.BENCH_ROUNDS || 5));
if (!existsSync(tool)) { console.error(`no pake_tool at ${tool}`); process.exit(2); }
const chunk = existsSync(join(dist, 'assets')) && readdirSync(join(dist, 'assets')).find((f) => /^pake-.*\.js$/.test(f));
if (!chunk) { console.error(`no built pake chunk in ${dist}/assets`); process.exit(2); }

const fpOffer = 'sha-256 AA:BB';
const fpAnswer = 'sha-256 CC:DD';
const password = 'correct horse 42';

const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
async function call(cmd) {
  child.stdin.write(JSON.stringify(cmd) + '\n');
  const { value, done } = await lines.next();
  if (done) throw new Error('pake_tool ended early');
  return JSON.parse(value);
}

// In a page: one answer by the chunk's `fn`, timed there; the host's
// confirmation must match, so a wrong answer cannot pass for a fast one.
const inPage = (url, fn, session, challenge) => `(async () => {
  const m = await import(${JSON.stringify(url)});
  const t0 = performance.now();
  const text = await m.${fn}(${JSON.stringify(session)}, ${JSON.stringify(password)}, ${JSON.stringify(JSON.stringify(challenge))},
    ${JSON.stringify(fpOffer)}, ${JSON.stringify(fpAnswer)});
  return { ms: performance.now() - t0, answer: JSON.parse(text) };
})()`;

const scope = new Scope('page pake bench');
try {
  const { phc } = await call({ cmd: 'hash', password, salt: 'bench-salt-1234', m: 19456, t: 2, p: 1 });
  // The exchange runs where it runs for a user: in a viewer page (the
  // chunk shares modules with the viewer's own, which must not run twice).
  // The target never answers, so the pages only wait meanwhile.
  const { pages, context } = await builtPages(scope);
  const chromium = await scope.page(context, pages.url('/viewer.html?target=123456789'));
  const { app, main } = await mainOnSignal(scope);
  await main.evaluate(`window.farlin.invoke('open_viewer', { target: '123456789' })`);
  const viewer = await app.page((x) => x.url === 'farlin://app/viewer.html?target=123456789', { what: 'the viewer page' });
  const chromiumUrl = pages.url(`/assets/${chunk}`);
  const qtUrl = `farlin://app/assets/${chunk}`;

  let n = 0;
  async function exchange(run) {
    const session = `bench-${n++}`;
    const { challenge } = await call({ cmd: 'host_start', hash: phc, session, fpOffer, fpAnswer });
    const { ms, answer } = await run(session, challenge);
    const { confirm } = await call({ cmd: 'host_finish', ...answer });
    if (typeof confirm !== 'string') throw new Error(`${session}: the host refused the answer`);
    return ms;
  }
  const variants = {
    native: () => exchange(async (session, challenge) => {
      const t0 = performance.now();
      const r = await call({ cmd: 'viewer_respond', password, challenge, session, fpOffer, fpAnswer });
      if (!r.answer) throw new Error(`native viewer_respond: ${r.error}`);
      return { ms: performance.now() - t0, answer: r.answer };
    }),
    chromium: () => exchange((session, challenge) => scope.evaluate(chromium, inPage(chromiumUrl, 'pake_respond_async', session, challenge), undefined, 60000)),
    qt: () => exchange((session, challenge) => viewer.evaluate(inPage(qtUrl, 'pake_respond_async', session, challenge), 60000)),
    chromiumJs: () => exchange((session, challenge) => scope.evaluate(chromium, inPage(chromiumUrl, 'pake_respond', session, challenge), undefined, 120000)),
  };

  // The first exchange of a page loads the chunk and compiles the module.
  const first = { chromium: await variants.chromium(), qt: await variants.qt() };
  const { got: times, loads } = await inTurns(variants, ROUNDS);
  const ratios = Object.fromEntries(Object.keys(variants).filter((k) => k !== 'native')
    .map((k) => [k, times[k].map((ms, r) => ms / times.native[r])]));
  console.log(`key exchange at m=19456 KiB t=2 p=1, ${ROUNDS} rounds (min / median / max), load average ${fmt(spread(loads), 1)}`);
  console.log(`  native (libargon2)            ${fmt(spread(times.native), 1)} ms`);
  const label = { chromium: 'Chromium, WebAssembly', qt: 'Qt WebEngine, WebAssembly', chromiumJs: 'Chromium, JavaScript' };
  for (const k of Object.keys(ratios)) {
    console.log(`  ${label[k].padEnd(29)} ${fmt(spread(times[k]), 1)} ms   page / native ${fmt(spread(ratios[k]), 2)}`);
  }
  console.log(`  first exchange of a page (chunk load and compilation included): Chromium ${first.chromium.toFixed(1)} ms, Qt WebEngine ${first.qt.toFixed(1)} ms`);
} finally {
  child.stdin.end();
  await scope.close();
}
