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
// Argon2 alone is timed the same way, with the same parameters: the C++
// library's hash, and in each engine the built argon2id-package chunk (SIMD
// and plain build, one instance for all calls as the pages keep it) and the
// built hash-wasm chunk (what the pages ran Argon2id on before). With
// BENCH_BASE_DIST set to another build of the pages (say, the one before a
// change), its key exchange runs in Chromium too, on an origin of its own.
//
//   BUILD_DIR=$PWD/build node bench/ui/page_pake_bench.mjs   (BENCH_ROUNDS, default 5)
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Scope, built } from '../../tests/support/harness.mjs';
import { builtPages, dist } from '../../tests/support/built_pages.mjs';
import { mainOnSignal } from '../../tests/app/app_support.mjs';
import { fmt, inTurns, spread } from '../support/rounds.mjs';
import { pakeTool } from '../support/pake_tool.mjs';
import { argonInPage as argonExpr } from '../support/argon2_page.mjs';

const tool = built('tests', 'crypto', 'pake_tool');
const ROUNDS = Math.max(3, Number(process.env.BENCH_ROUNDS || 5));
if (!existsSync(tool)) { console.error(`no pake_tool at ${tool}`); process.exit(2); }
const asset = (d, re) => existsSync(join(d, 'assets')) && readdirSync(join(d, 'assets')).sort().find((f) => re.test(f));
const chunk = asset(dist, /^pake-.*\.js$/);
const simdChunk = asset(dist, /^argon2-simd-.*\.js$/);
const hashWasmChunk = asset(dist, /^argon2-wasm-.*\.js$/);
if (!chunk || !simdChunk || !hashWasmChunk) { console.error(`no built pake / argon2-simd / argon2-wasm chunk in ${dist}/assets`); process.exit(2); }
const baseDist = process.env.BENCH_BASE_DIST || '';
const baseChunk = baseDist && asset(baseDist, /^pake-.*\.js$/);
if (baseDist && !baseChunk) { console.error(`no built pake chunk in ${baseDist}/assets`); process.exit(2); }

const fpOffer = 'sha-256 AA:BB';
const fpAnswer = 'sha-256 CC:DD';
const password = 'correct horse 42';
const argonSalt = 'bench-salt-1234';

const cxx = pakeTool(tool);
const call = cxx.call;

// In a page: one answer by the chunk's `fn`, timed there; the host's
// confirmation must match, so a wrong answer cannot pass for a fast one.
const inPage = (url, fn, session, challenge) => `(async () => {
  const m = await import(${JSON.stringify(url)});
  const t0 = performance.now();
  const text = await m.${fn}(${JSON.stringify(session)}, ${JSON.stringify(password)}, ${JSON.stringify(JSON.stringify(challenge))},
    ${JSON.stringify(fpOffer)}, ${JSON.stringify(fpAnswer)});
  return { ms: performance.now() - t0, answer: JSON.parse(text) };
})()`;

// In a page: Argon2id alone at the exchange's parameters (see argon2_page.mjs).
const argonInPage = (url, kind) => argonExpr(url, kind, { password, salt: argonSalt, t: 2, m: 19456 });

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
  let basePage, baseUrl;
  if (baseDist) {
    const basePages = await scope.pages({ '/': baseDist });
    basePage = await scope.page(context, basePages.url('/viewer.html?target=123456789'));
    baseUrl = basePages.url(`/assets/${baseChunk}`);
  }
  const { phc: argonPhc } = await call({ cmd: 'hash', password, salt: argonSalt, m: 19456, t: 2, p: 1 });
  const argonWant = Buffer.from(argonPhc.slice(argonPhc.lastIndexOf('$') + 1), 'base64').toString('hex');
  // Argon2 alone; a wrong result cannot pass for a fast one either.
  const argonOnly = (run) => async () => {
    const { ms, hex } = await run();
    if (hex !== argonWant) throw new Error('Argon2 gave other bytes than the C++ library');
    return ms;
  };
  const argonVariants = {
    native: argonOnly(async () => {
      const t0 = performance.now();
      const { phc: got } = await call({ cmd: 'hash', password, salt: argonSalt, m: 19456, t: 2, p: 1 });
      return { ms: performance.now() - t0, hex: Buffer.from(got.slice(got.lastIndexOf('$') + 1), 'base64').toString('hex') };
    }),
    chromiumSimd: argonOnly(() => scope.evaluate(chromium, argonInPage(pages.url(`/assets/${simdChunk}`), 'simd'), undefined, 60000)),
    chromiumPlain: argonOnly(() => scope.evaluate(chromium, argonInPage(pages.url(`/assets/${simdChunk}`), 'plain'), undefined, 60000)),
    chromiumHashWasm: argonOnly(() => scope.evaluate(chromium, argonInPage(pages.url(`/assets/${hashWasmChunk}`), 'hash-wasm'), undefined, 60000)),
    qtSimd: argonOnly(() => viewer.evaluate(argonInPage(`farlin://app/assets/${simdChunk}`, 'simd'), 60000)),
    qtPlain: argonOnly(() => viewer.evaluate(argonInPage(`farlin://app/assets/${simdChunk}`, 'plain'), 60000)),
    qtHashWasm: argonOnly(() => viewer.evaluate(argonInPage(`farlin://app/assets/${hashWasmChunk}`, 'hash-wasm'), 60000)),
  };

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
    ...(baseDist ? { chromiumBase: () => exchange((session, challenge) => scope.evaluate(basePage, inPage(baseUrl, 'pake_respond_async', session, challenge), undefined, 60000)) } : {}),
  };

  // The first exchange of a page loads the chunk and compiles the module.
  const first = { chromium: await variants.chromium(), qt: await variants.qt() };
  if (baseDist) await variants.chromiumBase();
  const { got: times, loads } = await inTurns(variants, ROUNDS);
  const ratios = Object.fromEntries(Object.keys(variants).filter((k) => k !== 'native')
    .map((k) => [k, times[k].map((ms, r) => ms / times.native[r])]));
  console.log(`key exchange at m=19456 KiB t=2 p=1, ${ROUNDS} rounds (min / median / max), load average ${fmt(spread(loads), 1)}`);
  console.log(`  native (libargon2)            ${fmt(spread(times.native), 1)} ms`);
  const label = {
    chromium: 'Chromium, WebAssembly', qt: 'Qt WebEngine, WebAssembly', chromiumJs: 'Chromium, JavaScript',
    chromiumBase: 'Chromium, base pages',
  };
  for (const k of Object.keys(ratios)) {
    console.log(`  ${label[k].padEnd(29)} ${fmt(spread(times[k]), 1)} ms   page / native ${fmt(spread(ratios[k]), 2)}`);
  }
  if (baseDist) {
    console.log(`  Chromium, these / base pages, paired by round: ${fmt(spread(times.chromium.map((ms, r) => ms / times.chromiumBase[r])), 2)} (${baseDist})`);
  }
  console.log(`  first exchange of a page (chunk load and compilation included): Chromium ${first.chromium.toFixed(1)} ms, Qt WebEngine ${first.qt.toFixed(1)} ms`);

  // Argon2 alone: each page variant once before the rounds (chunk load,
  // compilation, the instance's first memory).
  for (const [k, run] of Object.entries(argonVariants)) if (k !== 'native') await run();
  const { got: a2, loads: a2Loads } = await inTurns(argonVariants, ROUNDS);
  console.log(`Argon2id alone at m=19456 KiB t=2 p=1, ${ROUNDS} rounds (min / median / max), load average ${fmt(spread(a2Loads), 1)}`);
  console.log(`  native (the C++ library)      ${fmt(spread(a2.native), 1)} ms`);
  const a2Label = {
    chromiumSimd: 'Chromium, argon2id SIMD', chromiumPlain: 'Chromium, argon2id plain', chromiumHashWasm: 'Chromium, hash-wasm',
    qtSimd: 'Qt WebEngine, argon2id SIMD', qtPlain: 'Qt WebEngine, argon2id plain', qtHashWasm: 'Qt WebEngine, hash-wasm',
  };
  for (const k of Object.keys(a2Label)) {
    console.log(`  ${a2Label[k].padEnd(29)} ${fmt(spread(a2[k]), 1)} ms   page / native ${fmt(spread(a2[k].map((ms, r) => ms / a2.native[r])), 2)}`);
  }
  for (const engine of ['chromium', 'qt']) {
    const r = a2[`${engine}HashWasm`].map((ms, i) => ms / a2[`${engine}Simd`][i]);
    console.log(`  ${engine === 'qt' ? 'Qt WebEngine' : 'Chromium'}: hash-wasm / argon2id SIMD, paired by round: ${fmt(spread(r), 2)}`);
  }
} finally {
  cxx.end();
  await scope.close();
}
