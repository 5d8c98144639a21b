// One sign-in's key derivation (Argon2id, 64 MiB, 3 passes, 1 lane) in the
// built main page against libargon2 (the argon2 program) with the same
// parameters, in the same run: the page in plain Chromium and in the
// program's own engine (Qt WebEngine, its main window). The page registers
// through its Account view on the in-page mock (tqv.api = "memory"): two
// derivations, the registration's and the sign-in's, so one is half the time
// from submit to "Signed in" (taken in the page, when the text appears).
// Meanwhile a frame callback counts frames and the longest gap between two,
// which shows whether the page kept drawing. Each round runs every variant
// once, in an order that turns from round to round; ratios are paired with
// the native time of the same round.
//
// The argon2 program is libargon2's portable build; the C++ library (as
// tests/crypto/pake_tool runs it, the key exchange's Argon2) is timed too,
// and ratios are given against both. Argon2id alone at the same parameters
// is timed in each engine's main page as well: the built argon2id-package
// chunk (SIMD) and the built hash-wasm chunk (what the pages ran Argon2id
// on before). With BENCH_BASE_DIST set to another build of the pages (say,
// the one before a change), its sign-in runs in Chromium too.
//
//   BUILD_DIR=$PWD/build node bench/ui/account_kdf_bench.mjs   (BENCH_ROUNDS, default 3)
import { execFile } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Scope, built } from '../../tests/support/harness.mjs';
import { builtPages, dist, openMainPage } from '../../tests/support/built_pages.mjs';
import { mainOnSignal } from '../../tests/app/app_support.mjs';
import { fmt, inTurns, spread } from '../support/rounds.mjs';
import { pakeTool } from '../support/pake_tool.mjs';
import { argonInPage as argonExpr } from '../support/argon2_page.mjs';

const ROUNDS = Math.max(3, Number(process.env.BENCH_ROUNDS || 3));
if (!existsSync(join(dist, 'index.html'))) { console.error(`no built pages at ${dist}`); process.exit(2); }
if (!existsSync('/usr/bin/argon2')) { console.error('no argon2 program'); process.exit(2); }
const tool = built('tests', 'crypto', 'pake_tool');
if (!existsSync(tool)) { console.error(`no pake_tool at ${tool}`); process.exit(2); }
const asset = (d, re) => readdirSync(join(d, 'assets')).sort().find((f) => re.test(f));
const simdChunk = asset(dist, /^argon2-simd-.*\.js$/);
const hashWasmChunk = asset(dist, /^argon2-wasm-.*\.js$/);
if (!simdChunk || !hashWasmChunk) { console.error(`no built argon2-simd / argon2-wasm chunk in ${dist}/assets`); process.exit(2); }
const baseDist = process.env.BENCH_BASE_DIST || '';
if (baseDist && !existsSync(join(baseDist, 'index.html'))) { console.error(`no built pages at ${baseDist}`); process.exit(2); }

const cxx = pakeTool(tool);
const call = cxx.call;
const rawOf = (phc) => Buffer.from(phc.slice(phc.lastIndexOf('$') + 1), 'base64').toString('hex');
const kdfPassword = 'correct horse battery';
const kdfSalt = 'bench-salt-16byt';

// Registers `email` in the page's Account view and resolves when "Signed in"
// shows: { ms, gap, frames }.
const signUp = (email) => `(async () => {
  const $ = (id) => document.getElementById(id);
  document.querySelector('nav [data-view=account]').click();
  $('acc-mode').click();
  $('acc-email').value = ${JSON.stringify(email)};
  $('acc-password').value = 'correct horse battery';
  $('acc-password2').value = 'correct horse battery';
  const f = { n: 0, gap: 0, last: performance.now(), stop: false };
  const tick = (t) => { f.gap = Math.max(f.gap, t - f.last); f.last = t; f.n++; if (!f.stop) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const done = new Promise((resolve) => {
    const out = $('acc-signed-in');
    const check = () => { if (out.textContent.startsWith('Signed in as')) { obs.disconnect(); resolve(performance.now()); } };
    const obs = new MutationObserver(check);
    obs.observe(out, { childList: true, characterData: true, subtree: true });
  });
  const t0 = performance.now();
  $('acc-submit').click();
  const t1 = await done;
  f.stop = true;
  return { ms: t1 - t0, gap: f.gap, frames: f.n };
})()`;

const native = () => new Promise((resolve, reject) => {
  const t0 = performance.now();
  const child = execFile('/usr/bin/argon2', ['bench-salt-16byt', '-id', '-v', '13', '-t', '3', '-m', '16', '-p', '1', '-l', '32', '-r'],
    { timeout: 120000 }, (err) => (err ? reject(err) : resolve({ ms: performance.now() - t0 })));
  child.stdin.end('correct horse battery');
});

const library = async () => {
  const t0 = performance.now();
  const { phc } = await call({ cmd: 'hash', password: kdfPassword, salt: kdfSalt, m: 65536, t: 3, p: 1 });
  return { ms: performance.now() - t0, hex: rawOf(phc) };
};

// In a page: Argon2id alone at the account's parameters (see argon2_page.mjs).
const argonInPage = (url, kind) => argonExpr(url, kind, { password: kdfPassword, salt: kdfSalt, t: 3, m: 65536 });

const scope = new Scope('account kdf bench');
try {
  const { hex: want } = await library();
  const argonOnly = (run) => async () => {
    const r = await run();
    if (r.hex !== want) throw new Error('Argon2 gave other bytes than the C++ library');
    return r;
  };
  const { pages, context } = await builtPages(scope);
  const basePages = baseDist ? await scope.pages({ '/': baseDist }) : null;
  const argonPage = await scope.page(context, pages.url('/index.html'));
  const { app, main } = await mainOnSignal(scope);
  // The program's main page on the in-page mock, in English, from a fresh state.
  const freshQt = async () => {
    await main.evaluate(`(localStorage.clear(), localStorage.setItem('tqv.lang', 'en'), localStorage.setItem('tqv.api', 'memory'), location.reload(), true)`);
    await app.waitInPage(main, `document.readyState === 'complete' && !!document.getElementById('acc-mode') && !!window.farlin`,
      { what: 'the main page again' });
  };
  let n = 0;
  const variants = {
    native,
    library,
    chromium: async () => {
      const p = await openMainPage(scope, { context, pages }, { 'tqv.api': 'memory' });
      const r = await scope.evaluate(p, signUp(`bench${n++}@example.org`), undefined, 300000, 'the sign-in in Chromium');
      await p.close();
      return { ...r, ms: r.ms / 2 };
    },
    qt: async () => {
      await freshQt();
      const r = await main.evaluate(signUp(`bench${n++}@example.org`), 300000);
      return { ...r, ms: r.ms / 2 };
    },
    ...(baseDist ? {
      chromiumBase: async () => {
        const p = await openMainPage(scope, { context, pages: basePages }, { 'tqv.api': 'memory' });
        const r = await scope.evaluate(p, signUp(`bench${n++}@example.org`), undefined, 300000, 'the sign-in in Chromium, base pages');
        await p.close();
        return { ...r, ms: r.ms / 2 };
      },
    } : {}),
    chromiumSimd: argonOnly(() => scope.evaluate(argonPage, argonInPage(pages.url(`/assets/${simdChunk}`), 'simd'), undefined, 300000)),
    chromiumHashWasm: argonOnly(() => scope.evaluate(argonPage, argonInPage(pages.url(`/assets/${hashWasmChunk}`), 'hash-wasm'), undefined, 300000)),
    qtSimd: argonOnly(() => main.evaluate(argonInPage(`farlin://app/assets/${simdChunk}`, 'simd'), 300000)),
    qtHashWasm: argonOnly(() => main.evaluate(argonInPage(`farlin://app/assets/${hashWasmChunk}`, 'hash-wasm'), 300000)),
  };
  const { got, loads } = await inTurns(variants, ROUNDS);
  const ms = (k) => got[k].map((x) => x.ms);
  const ratio = (k, ref = 'native') => got[k].map((x, i) => x.ms / got[ref][i].ms);
  console.log(`account key derivation at m=65536 KiB t=3 p=1, ${ROUNDS} rounds (min / median / max), load average ${fmt(spread(loads), 1)}`);
  console.log(`  libargon2 (argon2 program)   ${fmt(spread(ms('native')), 0)} ms`);
  console.log(`  the C++ library (pake_tool)  ${fmt(spread(ms('library')), 0)} ms`);
  const signIns = [['chromium', 'Chromium main page'], ['qt', 'Qt WebEngine main page'], ...(baseDist ? [['chromiumBase', 'Chromium, base pages']] : [])];
  for (const [k, label] of signIns) {
    console.log(`  ${label.padEnd(28)} ${fmt(spread(ms(k)), 0)} ms   page / native ${fmt(spread(ratio(k)), 2)}, page / C++ library ${fmt(spread(ratio(k, 'library')), 2)}` +
      `; while deriving: ${fmt(spread(got[k].map((x) => x.frames)), 0)} frames, longest gap ${fmt(spread(got[k].map((x) => x.gap)), 0)} ms`);
  }
  if (baseDist) console.log(`  Chromium, these / base pages, paired by round: ${fmt(spread(ratio('chromium', 'chromiumBase')), 2)} (${baseDist})`);
  console.log('Argon2id alone in the main page (same rounds):');
  for (const [k, label] of [['chromiumSimd', 'Chromium, argon2id SIMD'], ['chromiumHashWasm', 'Chromium, hash-wasm'],
    ['qtSimd', 'Qt WebEngine, argon2id SIMD'], ['qtHashWasm', 'Qt WebEngine, hash-wasm']]) {
    console.log(`  ${label.padEnd(28)} ${fmt(spread(ms(k)), 0)} ms   page / native ${fmt(spread(ratio(k)), 2)}, page / C++ library ${fmt(spread(ratio(k, 'library')), 2)}`);
  }
  for (const [engine, label] of [['chromium', 'Chromium'], ['qt', 'Qt WebEngine']]) {
    console.log(`  ${label}: hash-wasm / argon2id SIMD, paired by round: ${fmt(spread(ratio(`${engine}HashWasm`, `${engine}Simd`)), 2)}`);
  }
} finally {
  cxx.end();
  await scope.close();
}
