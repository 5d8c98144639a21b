// Memory of requests nobody answers: one viewer asks the test host (fake
// platform, one display of BENCH_SIZE, the encoder source of the program's
// own host: --program-encoders) for BENCH_REQUESTS sessions and sends no
// offer and no hello, as anyone who knows the host's id can. Printed: the
// host's resident memory after the first request and after all of them,
// each over the same host before any request.
//
//   BUILD_DIR=$PWD/build node bench/session/pending_bench.mjs
// Env: BENCH_REQUESTS (20), BENCH_SIZE (1920x1080), BENCH_ROUNDS (3, at least
// 3: each round a fresh host; min/median/max over the rounds), BENCH_HOST
// (another test host binary instead of this build's), BENCH_REF_HOST (a
// second one, e.g. an older build's: the two take turns in every round, in
// alternating order, and the figures are also given as ratios paired round
// by round; it must know --program-encoders).
//
// The resident size is read from /proc until it has held still for a while
// (the host sets encoders up on its blocking pool, after the request has
// reached it); a host sends nothing that says it is done.
import { readFileSync, existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { randomInt } from 'node:crypto';
import WebSocket from 'ws';
import { Scope, built } from '../../tests/support/harness.mjs';

const hostBinary = process.env.BENCH_HOST || built('tests', 'e2e-session', 'tqv_session_test_host');
const refBinary = process.env.BENCH_REF_HOST || null;
const HOSTS = refBinary ? [hostBinary, refBinary] : [hostBinary];
const REQUESTS = Math.max(2, Number(process.env.BENCH_REQUESTS || 20));
const [WIDTH, HEIGHT] = (process.env.BENCH_SIZE || '1920x1080').split('x').map(Number);
const ROUNDS = Math.max(3, Number(process.env.BENCH_ROUNDS || 3));
// Still for this long: the set-up is over.
const STILL_MS = 1500;
const STILL_KB = 512;
const SETTLE_LIMIT_MS = 20000;

for (const [p, what] of [[hostBinary, 'test host'], ...(refBinary ? [[refBinary, 'reference test host']] : [])]) {
  if (!existsSync(p)) { console.error(`no ${what} at ${p}`); process.exit(2); }
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');
const sortNum = (a) => [...a].sort((x, y) => x - y);
const median = (v) => sortNum(v)[Math.floor((v.length - 1) / 2)];
const mmm = (v, d = 1) => { const s = sortNum(v); return `${s[0].toFixed(d)}/${median(s).toFixed(d)}/${s[s.length - 1].toFixed(d)}`; };

function rssKb(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) : 0;
}
// The resident size once it has not moved by more than STILL_KB for STILL_MS.
async function settledRssKb(pid) {
  const deadline = Date.now() + SETTLE_LIMIT_MS;
  let last = rssKb(pid);
  let since = Date.now();
  while (Date.now() - since < STILL_MS) {
    if (Date.now() > deadline) throw new Error(`the host's memory did not settle within ${SETTLE_LIMIT_MS} ms`);
    await delay(50);
    const now = rssKb(pid);
    if (Math.abs(now - last) > STILL_KB) { last = now; since = Date.now(); }
  }
  return last;
}

// A viewer on the signalling server that asks for sessions and does nothing else.
async function viewer(s, url) {
  const ws = new WebSocket(url);
  s.defer(() => ws.terminate());
  const queue = [];
  const waiting = [];
  ws.on('message', (text) => {
    const m = JSON.parse(String(text));
    const w = waiting.findIndex((x) => x.pred(m));
    if (w >= 0) waiting.splice(w, 1)[0].resolve(m);
    else queue.push(m);
  });
  const next = (pred, what) => {
    const i = queue.findIndex(pred);
    if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0]);
    return s.wait(new Promise((resolve) => waiting.push({ pred, resolve })), 10000, what);
  };
  await s.wait(new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }), 10000, 'the viewer socket');
  const id = String(randomInt(100000000, 1000000000));
  ws.send(JSON.stringify({ t: 'register_viewer', v: 1, id, key: `bench-${id}`, name: 'bench', app: 'bench', os: 'linux' }));
  await next((m) => m.t === 'registered_viewer', '"registered_viewer"');
  return {
    async ask(target, n) {
      for (let i = 0; i < n; i++) ws.send(JSON.stringify({ t: 'connect', target }));
      for (let i = 0; i < n; i++) {
        const m = await next((x) => x.t === 'connecting' || x.t === 'error', '"connecting"');
        if (m.t === 'error') throw new Error(`connect refused: ${JSON.stringify(m)}`);
      }
    },
  };
}

async function main() {
  const bench = new Scope('bench');
  const signal = await bench.signalServer();
  // One fresh host: MB over the idle host after one request and after all.
  const run = (binary) => bench.within(async (s) => {
    const host = s.host(binary, ['--signal', signal.url, '--platform', 'fake', '--width', String(WIDTH),
      '--height', String(HEIGHT), '--no-accept', '--program-encoders']);
    const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
    const pid = host.proc.pid;
    const idle = await settledRssKb(pid);
    const v = await viewer(s, signal.url);
    await v.ask(id, 1);
    const one = await settledRssKb(pid);
    await v.ask(id, REQUESTS - 1);
    const all = await settledRssKb(pid);
    return { one: (one - idle) / 1024, all: (all - idle) / 1024 };
  });

  try {
    console.log(`unanswered requests: ${REQUESTS} from one viewer, no offer, no hello, to a host at ${WIDTH}x${HEIGHT} `
      + `(fake platform); load average ${load()}; host ${hostBinary}${refBinary ? `, reference host ${refBinary}` : ''}`);
    const results = HOSTS.map(() => []);
    for (let r = 0; r < ROUNDS; r++) {
      for (let h = 0; h < HOSTS.length; h++) {
        const which = (h + r) % HOSTS.length;  // which host goes first alternates
        results[which].push(await run(HOSTS[which]));
      }
    }
    HOSTS.forEach((binary, which) => {
      const rs = results[which];
      console.log(`  ${which ? 'reference host' : 'this host'}, ${ROUNDS} hosts min/med/max: resident memory over the idle host `
        + `after 1 request ${mmm(rs.map((x) => x.one))} MB, after ${REQUESTS} ${mmm(rs.map((x) => x.all))} MB `
        + `(${REQUESTS} / 1: ${mmm(rs.map((x) => x.all / Math.max(x.one, 0.1)), 2)}); load ${load()}`);
    });
    if (refBinary) {
      const [a, b] = results;
      const ratio = (f) => mmm(a.map((x, i) => f(x) / Math.max(f(b[i]), 0.1)), 2);
      console.log(`  this host / reference, paired per round min/med/max: after 1 request ${ratio((x) => x.one)}, `
        + `after ${REQUESTS} ${ratio((x) => x.all)}`);
    }
    console.log(`load average at the end ${load()}`);
  } finally {
    await bench.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
