// The page's key exchange against the native one, in the same run: the
// viewer's answer to a host challenge at m = 19,456 KiB, t = 2, p = 1
// (the host's defaults), by the page module (ui/src/crypto/pake.js, on the
// JavaScript engine Chromium also uses) and by the C++ library through
// tests/crypto/pake_tool. Prints the medians and their ratio.
//
//   BUILD_DIR=$PWD/build node bench/ui/page_pake_bench.mjs   (BENCH_RUNS, default 10)
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { built } from '../../tests/support/harness.mjs';
import { pake_respond } from '../../ui/src/crypto/pake.js';

const tool = built('tests', 'crypto', 'pake_tool');
const RUNS = Number(process.env.BENCH_RUNS || 10);
if (!existsSync(tool)) { console.error(`no pake_tool at ${tool}`); process.exit(2); }

const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
async function call(cmd) {
  child.stdin.write(JSON.stringify(cmd) + '\n');
  const { value, done } = await lines.next();
  if (done) throw new Error('pake_tool ended early');
  return JSON.parse(value);
}

const fpOffer = 'sha-256 AA:BB';
const fpAnswer = 'sha-256 CC:DD';
const password = 'correct horse 42';
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const { phc } = await call({ cmd: 'hash', password, salt: 'bench-salt-1234', m: 19456, t: 2, p: 1 });
const page = [];
const native = [];
for (let i = 0; i < RUNS; i++) {
  const session = `bench-${i}`;
  const { challenge } = await call({ cmd: 'host_start', hash: phc, session, fpOffer, fpAnswer });
  let t0 = performance.now();
  pake_respond(session, password, JSON.stringify(challenge), fpOffer, fpAnswer);
  page.push(performance.now() - t0);
  t0 = performance.now();
  const r = await call({ cmd: 'viewer_respond', password, challenge, session, fpOffer, fpAnswer });
  native.push(performance.now() - t0);
  if (!r.answer) throw new Error(`native viewer_respond: ${r.error}`);
}
child.stdin.end();
const p = median(page);
const n = median(native);
console.log(`key exchange at m=19456 KiB t=2, ${RUNS} runs: page ${p.toFixed(1)} ms, native ${n.toFixed(1)} ms (median), page / native = ${(p / n).toFixed(2)}`);
