// The one harness of the browser tests (and later the application tests):
// every program a test starts — a private Xvfb, Chromium, the signalling
// fixture, a host program speaking JSON lines, a static page server, a
// temporary folder — belongs to a Scope, and a Scope always stops all it
// started: at the end of its test (t.after), at the end of the file (after),
// when the test process is interrupted, and, through a parent-death signal,
// when the test process itself is killed.
//
// Every wait has a limit and names what it waited for. A watched program
// that dies by a signal or exits when it was not asked to fails every wait
// of its scope at once, saying how it ended.
//
//   import { fileScope, skipWithout, built } from '../support/harness.mjs';
//   const files = fileScope();            // one per test file, closed by after()
//   before(async () => { context = await files.chromium(); });
//   test('...', async (t) => {
//     const s = files.scope(t);           // one per test, closed by t.after()
//     const host = s.host(binary, args);
//     await host.waitFor((m) => m.t === 'ready', 20000, 'ready');
//   });
import { after } from 'node:test';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createServer, get as httpGet } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, chmodSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = process.env.BUILD_DIR || join(root, 'build');
export const chromiumPath = '/usr/bin/chromium';
export const debug = process.env.TQV_E2E_DEBUG;
const setpriv = '/usr/bin/setpriv';
export const xrandr = '/usr/bin/xrandr';

// A program of the build, by its path below the build folder.
export const built = (...parts) => join(buildDir, ...parts);

// GStreamer keeps its plugin registry below XDG_CACHE_HOME, and tests give
// programs fresh cache folders (HOME, XDG_CACHE_HOME): each start would then
// rebuild the registry, loading every plugin before the program prints its
// first line (about 4 s alone, over 40 s for ten starts on a loaded
// machine). Every child of a test shares one registry beside the build.
if (!process.env.GST_REGISTRY_1_0 && !process.env.GST_REGISTRY) {
  process.env.GST_REGISTRY_1_0 = join(buildDir, 'gstreamer-registry.bin');
}

// A test file owns its home: HOME, the XDG folders and the runtime folder
// of this process (and so of everything it starts) are fresh folders that go
// when the file ends, and the session bus address leads nowhere until a test
// starts a bus of its own. Chromium's profile side files, caches, a keyring
// that a bus starts: none of it reaches the user's home or desktop session,
// also when the tests run inside one.
export const fileHome = ownHome();

function ownHome() {
  const home = mkdtempSync(join(tmpdir(), 'tqv-file-home-'));
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  Object.assign(process.env, homeEnv(home, runtime), {
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(runtime, 'no-bus')}`,
  });
  // The desktop's keyring and agent sockets belong to the desktop.
  for (const k of ['GNOME_KEYRING_CONTROL', 'SSH_AUTH_SOCK', 'GPG_AGENT_INFO', 'DBUS_STARTER_ADDRESS',
    'DBUS_STARTER_BUS_TYPE']) delete process.env[k];
  process.on('exit', () => { try { rmSync(home, { recursive: true, force: true }); } catch { /* left in tmp */ } });
  return home;
}

// HOME and the XDG folders below `home`, the runtime folder `runtime`.
export function homeEnv(home, runtime) {
  return {
    HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'), XDG_STATE_HOME: join(home, '.local', 'state'), XDG_RUNTIME_DIR: runtime,
  };
}

// Under make test (TQV_TESTS_STRICT=1) every program of the build and of
// the machine's set-up is there, so a missing one is a fault, not a skip.
// Only what a machine may lack by its nature skips there: Xvfb (and
// network namespaces, see netnsSkipReason).
export const strictTests = process.env.TQV_TESTS_STRICT === '1';

// How many live sessions with a browser one test file runs side by side.
// Each wants a good part of a core in real time (a host capturing and
// encoding, a Chromium decoding and drawing); on a small machine, beside
// the other test files, four of them starve each other until a browser
// stalls for seconds and its link is taken for dead, a failure that no
// test of a link means to see. Half the cores, at least one.
export const sessionsAtOnce = Math.max(1, Math.floor(availableParallelism() / 2));
const mayLack = new Map([['/usr/bin/Xvfb', 'this machine has no Xvfb (/usr/bin/Xvfb)']]);

// The skip reason of a test that needs these files (false when all are
// there); throws for a missing file a strict run must have.
export function skipReason(paths, { strict = strictTests, exists = existsSync } = {}) {
  for (const p of paths) {
    if (exists(p)) continue;
    if (mayLack.has(p)) return mayLack.get(p);
    if (strict) throw new Error(`${p} is missing: make test builds and installs every program its tests use`);
    return `no ${p}`;
  }
  return false;
}

export const skipWithout = (...paths) => skipReason(paths);

// The Chromium flags of every browser test.
export const chromiumFlags = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// ---- limits

// How much longer a wait for an event may take than its limit says: the
// factor TQV_WAIT_SCALE (a whole number; make sanitize sets it, the
// instrumented build being several times slower), 1 when unset. Only limits
// grow: a wait still ends as soon as its event comes.
export function parseWaitScale(text) {
  const v = Number(text);
  return /^\d+$/.test(String(text ?? '')) && v >= 1 && v <= 100 ? v : 1;
}
export const waitScale = parseWaitScale(process.env.TQV_WAIT_SCALE);
export const scaled = (ms) => ms * waitScale;
// Under the sanitizers (make sanitize sets their options) a program's exit
// first runs LeakSanitizer's check, and matching what it finds against the
// suppressions symbolizes the stacks: seconds of processor time for our
// large instrumented programs, several times that on a loaded machine. A
// program asked to end gets that much longer.
export const exitCheckMs = process.env.ASAN_OPTIONS !== undefined || process.env.LSAN_OPTIONS !== undefined ? scaled(5000) : 0;

const describeExit = ({ code, signal }) => (signal ? `was killed by ${signal}` : `exited with status ${code}`);

// Settles as `promise` does, or rejects after `ms` naming `what`. The
// promise left behind has its rejection swallowed.
export function limit(promise, ms, what) {
  ms = scaled(ms);
  const p = Promise.resolve(promise);
  p.catch(() => {});
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([p, timeout]).finally(() => clearTimeout(timer));
}

// Calls `fn` every `every` ms until it gives something truthy, which it
// returns; past `ms` it fails naming `what`.
export async function until(fn, ms, what, every = 100) {
  ms = scaled(ms);
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- every live program and folder of the process, for the last resort

const live = { procs: new Set(), dirs: new Set() };
let handlersInstalled = false;

function lastResort() {
  for (const p of live.procs) {
    try { if (p.tqvGroup) process.kill(-p.pid, 'SIGKILL'); else p.kill('SIGKILL'); } catch { /* gone */ }
  }
  for (const d of live.dirs) rmSync(d, { recursive: true, force: true });
}

function installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  process.on('exit', lastResort);
  for (const [sig, n] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
    process.on(sig, () => {
      lastResort();
      process.exit(128 + n);
    });
  }
}

// Children are started through setpriv so that they get SIGKILL when this
// process dies, however it dies.
function boundSpawn(cmd, args, options) {
  const [c, a] = existsSync(setpriv) ? [setpriv, ['--pdeathsig', 'KILL', '--', cmd, ...args]] : [cmd, args];
  const proc = spawn(c, a, options);
  proc.tqvGroup = Boolean(options.detached); // the leader of a group of its own
  live.procs.add(proc);
  proc.once('exit', () => live.procs.delete(proc));
  return proc;
}

// The command that runs `cmd` inside the network namespace `netns` (as is
// without one).
function inNetns(netns, cmd, args) {
  return netns ? [ip, ['netns', 'exec', netns, cmd, ...args]] : [cmd, args];
}

const ip = '/usr/sbin/ip';
export const nft = '/usr/sbin/nft';

// ---- a child process that speaks JSON lines

export class Lines {
  // name: how messages call it ("host", "signal"); scope: told when it dies.
  constructor(cmd, args, { name = cmd, env, scope, netns } = {}) {
    this.name = name;
    this.scope = scope;
    this.events = [];
    this.waiters = new Set();
    this.stderr = '';
    this.exit = null;      // { code, signal } once it has ended
    this.stopping = false; // asked to end: an exit is expected
    [cmd, args] = inNetns(netns, cmd, args);
    this.proc = boundSpawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], env: env ? { ...process.env, ...env } : process.env });
    this.proc.stdin.on('error', () => {}); // writing to a program that died: its exit says why
    this.proc.on('error', (e) => this.ended({ code: null, signal: null, error: e }));
    this.proc.stderr.on('data', (d) => {
      this.stderr = (this.stderr + d).slice(-65536);
      if (debug) process.stderr.write(d);
    });
    this.exited = new Promise((resolve) => {
      this.proc.once('exit', (code, signal) => { this.ended({ code, signal }); resolve(this.exit); });
      this.proc.once('error', () => resolve(this.exit));
    });
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      if (!msg || typeof msg !== 'object') return;
      msg.at = Date.now();
      this.events.push(msg);
      if (debug) console.error(`${this.name}:`, debug === 'full' ? line : line.slice(0, 300));
      for (const w of [...this.waiters]) w.check(msg);
      if (this.onMessage) this.onMessage(msg);
    });
  }

  get pid() { return this.proc.pid; }

  ended(exit) {
    if (this.exit) return;
    this.exit = exit;
    const how = exit.error ? `could not start: ${exit.error.message}` : describeExit(exit);
    const err = new Error(`${this.name} ${how}${this.stopping ? ' while stopping' : ''}${this.tail()}`);
    this.failure = exit.error || exit.signal || exit.code !== 0 ? err : null;
    for (const w of [...this.waiters]) w.fail(err);
    if (this.scope && !this.stopping && this.failure) this.scope.died(err);
  }

  tail() {
    return this.stderr ? `\n--- ${this.name} stderr (last lines) ---\n${this.stderr.slice(-3000)}` : '';
  }

  send(msg) {
    if (!this.exit) this.proc.stdin.write(JSON.stringify(msg) + '\n');
  }

  // Sends `msg` and waits for the first event after it that matches (the
  // answer to a request).
  ask(msg, pred, ms = 10000, what = 'answer') {
    const from = this.events.length;
    this.send(msg);
    return this.waitFor(pred, ms, what, from);
  }

  // The first event (past or future, from the index `from` of events on)
  // that matches; rejects at the limit or as soon as the program ends.
  waitFor(pred, ms = 20000, what = 'event', from = 0) {
    ms = scaled(ms);
    const seen = this.events.slice(from).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = {
        check: (m) => { if (pred(m)) finish(() => resolve(m)); },
        fail: (e) => finish(() => reject(new Error(`${this.name}: no ${what}: ${e.message}`))),
      };
      const timer = setTimeout(() => finish(() => reject(new Error(
        `timed out after ${ms} ms waiting for ${this.name} ${what}; got ${JSON.stringify(this.events.map((e) => e.t || e.ev))}${this.tail()}`))), ms);
      const finish = (f) => { clearTimeout(timer); this.waiters.delete(w); f(); };
      if (this.exit) { w.fail(new Error(`${this.name} ${describeExit(this.exit)}`)); return; }
      this.waiters.add(w);
    });
  }

  // Asks the program to end (the quit message, or its stdin closed), kills
  // it after `ms`, and throws when it ended any other way than by exiting
  // with status 0: a crash at the end is a failure too.
  async stop(quit, ms = 5000) {
    ms = scaled(ms) + exitCheckMs;
    if (!this.exit) {
      this.stopping = true;
      if (quit) this.send(quit);
      this.proc.stdin.end();
      let killed = false;
      const timer = setTimeout(() => { killed = true; this.proc.kill('SIGKILL'); }, ms);
      await this.exited;
      clearTimeout(timer);
      if (killed) throw new Error(`${this.name} did not end within ${ms} ms of being asked; killed${this.tail()}`);
    }
    if (this.failure) throw this.failure;
  }
}

// ---- programs that do not speak JSON lines

// Owns a started program: its unasked end fails the scope's waits; at close
// SIGTERM ends it (SIGKILL 5 s later). With `group` (a program spawned
// detached, the leader of its own process group) the signals go to the
// whole group, and what is left of the group once the program has ended is
// killed: what it started goes with it. Resolves with how it ended.
function own(scope, proc, name, { group = false } = {}) {
  const exited = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));
  let stopping = false;
  exited.then((e) => { if (!stopping) scope.died(new Error(`${name} ${describeExit(e)}`)); });
  const kill = (sig) => {
    if (!group) { proc.kill(sig); return; }
    try { process.kill(-proc.pid, sig); } catch { /* none left */ }
  };
  scope.defer(async () => {
    stopping = true;
    if (proc.exitCode === null && proc.signalCode === null) kill('SIGTERM');
    const timer = setTimeout(() => kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
    if (group) kill('SIGKILL');
  });
  return exited;
}

// ---- a private Xvfb

// Xvfb picks a free display itself (-displayfd), so parallel files and
// parallel users of the machine never meet on one display. `monitors`
// ([{ left, top, w, h }], the first one primary) splits its screen into
// RandR monitors; -noreset keeps them, and the pointer, when the last
// client leaves.
async function startXvfb(scope, { width = 1280, height = 800, depth = 24, monitors = [] } = {}) {
  const proc = boundSpawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x${depth}`,
    '-nolisten', 'tcp', '-noreset', '+extension', 'RANDR', '+extension', 'XTEST', '+extension', 'DAMAGE',
    '+extension', 'XFIXES', '+extension', 'MIT-SHM'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log = (log + d).slice(-4000); });
  const exited = own(scope, proc, 'Xvfb');
  const display = await limit(new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    exited.then((e) => reject(new Error(`Xvfb ${describeExit(e)}: ${log}`)));
  }), 30000, 'Xvfb to name its display');  // a dead Xvfb fails at once; a busy machine can take long to start one
  const mm = (px) => Math.round((px * 25.4) / 96);
  for (const [i, m] of monitors.entries()) {
    execFileSync(xrandr, ['--setmonitor', `TQV-${i}`, `${m.w}/${mm(m.w)}x${m.h}/${mm(m.h)}+${m.left}+${m.top}`, i === 0 ? 'screen' : 'none'],
      { env: { ...process.env, DISPLAY: display }, timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] });
  }
  return { display, pid: proc.pid };
}

// ---- a test X client

export const xdotool = '/usr/bin/xdotool';
export const xev = '/usr/bin/xev';

// What xev prints of the pointer and keyboard events on the root window of
// a display: `events` holds {type, x, y, button, keycode, key, at}, `at` the
// wall-clock time (ms, fractional) at which its first line was read.
class XEvents {
  constructor(stream) {
    this.events = [];
    this.waiters = new Set();
    let cur = null;
    createInterface({ input: stream }).on('line', (line) => {
      const head = /^(\w+) event, serial/.exec(line);
      if (head) {
        cur = { type: head[1], at: performance.timeOrigin + performance.now() };
        return;
      }
      if (!cur) return;
      const root = /root:\((-?\d+),(-?\d+)\)/.exec(line);
      if (root) [cur.x, cur.y] = [Number(root[1]), Number(root[2])];
      const button = /button (\d+),/.exec(line);
      if (button) cur.button = Number(button[1]);
      const key = /keycode (\d+) \(keysym 0x[0-9a-f]+, ([^)]*)\)/.exec(line);
      if (key) [cur.keycode, cur.key] = [Number(key[1]), key[2]];
      // xev writes the blank line between events before the next one: an
      // event is complete once the line it needs has come.
      const complete = cur.type === 'MotionNotify' ? root : /^Button/.test(cur.type) ? button : /^Key/.test(cur.type) ? key : null;
      if (complete) {
        const ev = cur;
        cur = null;
        this.events.push(ev);
        for (const w of [...this.waiters]) w(ev);
      }
    });
  }

  // The first event from index `from` on that matches, past or future.
  waitFor(pred, ms = 10000, what = 'an X event', from = 0) {
    ms = scaled(ms);
    const seen = this.events.slice(from).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = (ev) => { if (pred(ev)) { clearTimeout(timer); this.waiters.delete(w); resolve(ev); } };
      const timer = setTimeout(() => {
        this.waiters.delete(w);
        reject(new Error(`timed out after ${ms} ms waiting for ${what}; last X events ${JSON.stringify(this.events.slice(-8))}`));
      }, ms);
      this.waiters.add(w);
    });
  }
}

// xev on the root window of `display`, line-buffered, ready once a move of
// xdotool's has been seen (the pointer is then at 1,1 or 2,2).
async function startXev(scope, display, ms) {
  const env = { DISPLAY: display };
  const p = await scope.program('/usr/bin/stdbuf', ['-oL', xev, '-root', '-event', 'mouse', '-event', 'keyboard'], { name: 'xev', env });
  const x = new XEvents(p.proc.stdout);
  ms = scaled(ms);
  const started = Date.now();
  const deadline = started + ms;
  let slowest = 0;
  for (let i = 1; ; i++) {
    const pos = 1 + (i % 2);
    const t0 = Date.now();
    execFileSync(xdotool, ['mousemove', String(pos), String(pos)], { env: { ...process.env, ...env }, timeout: 5000 });
    slowest = Math.max(slowest, Date.now() - t0);
    const seen = await x.waitFor((e) => e.type === 'MotionNotify', 200, 'a probe move').then(() => true, () => false);
    if (seen) return x;
    if (Date.now() > deadline) {
      // What the failure needs to be understood: where xev waits, and where
      // the X server has the pointer.
      const read = (f) => { try { return readFileSync(f, 'utf8').trim(); } catch (e) { return e.code; } };
      const status = read(`/proc/${p.proc.pid}/status`).split('\n').filter((l) => /^(Name|State):/.test(l)).join(', ');
      let where;
      try {
        where = execFileSync(xdotool, ['getmouselocation'], { env: { ...process.env, ...env }, timeout: 5000, encoding: 'utf8' }).trim();
      } catch (e) { where = String(e.message); }
      throw new Error(`xev showed no pointer move within ${ms} ms (${i} moves, the slowest ${slowest} ms; xev ${status}, ` +
        `waiting in ${read(`/proc/${p.proc.pid}/wchan`)}; pointer: ${where}):\n${p.output.slice(-2000)}`);
    }
  }
}

// ---- a static page server

const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.json': 'application/json',
  '.css': 'text/css', '.wasm': 'application/wasm', '.png': 'image/png' };

// routes: URL prefix ("/nm/") → folder, or exact path ("/viewer.html") → file.
// Nothing outside the named folders is served.
// The file a URL names under `routes`, or null.
function pageFile(entries, url) {
  let path;
  try { path = decodeURIComponent(new URL(url, 'http://x').pathname); } catch { return null; }
  let file = null;
  for (const [prefix, target] of entries) {
    if (prefix.endsWith('/') ? path.startsWith(prefix) : path === prefix) {
      if (!prefix.endsWith('/')) { file = target; break; }
      const base = normalize(target);
      const f = normalize(join(base, path.slice(prefix.length)));
      if (f.startsWith(base + sep)) file = f;
      break;
    }
  }
  return file && existsSync(file) && statSync(file).isFile() ? file : null;
}

const sortedRoutes = (routes) => Object.entries(routes).sort((a, b) => b[0].length - a[0].length);

async function startPages(scope, routes) {
  const entries = sortedRoutes(routes);
  const server = createServer((req, res) => {
    const file = pageFile(entries, req.url);
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(readFileSync(file));
  });
  await limit(new Promise((r) => server.listen(0, '127.0.0.1', r)), 5000, 'the page server to listen');
  scope.defer(() => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, url: (path) => base + path };
}

// The same pages served by Chromium's request interception, for a browser
// that cannot reach this process's loopback (one in a network namespace).
// http://localhost counts as a secure origin, as the page server does.
async function routePages(context, routes) {
  const entries = sortedRoutes(routes);
  const base = 'http://localhost:9';
  await context.route(`${base}/**`, (route) => {
    const file = pageFile(entries, route.request().url());
    if (!file) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, body: readFileSync(file),
      headers: { 'content-type': types[extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' } });
  });
  return { base, url: (path) => base + path };
}

// ---- network namespaces joined by a veth pair

const ipRun = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });

// Why a test cannot make network namespaces here (false when it can): it
// makes one and removes it again. A missing ip (iproute2, which set-up
// installs) fails a strict run like any missing program; only what the
// machine does not allow skips there.
export function netnsSkipReason({ strict = strictTests, exists = existsSync } = {}) {
  const missing = skipReason([ip], { strict, exists });
  if (missing) return missing;
  if (process.getuid && process.getuid() !== 0) return 'network namespaces need root';
  const probe = `tqv-probe-${process.pid}`;
  try {
    ipRun(ip, ['netns', 'add', probe]);
  } catch (e) {
    return `ip netns add is not permitted here: ${String(e.stderr || e.message).trim()}`;
  }
  try { ipRun(ip, ['netns', 'del', probe]); } catch { /* gone with the process anyway */ }
  return false;
}

let netCount = 0;

// Two fresh namespaces, "host" and "viewer", each with its loopback up and
// one end of a veth pair: host 10.201.0.1/24, viewer 10.201.0.2/24. Names
// carry this process's id, so parallel runs never meet; the addresses live
// only inside the two namespaces. Deleted at close, after every program
// started later in the scope has been stopped.
function makeNetLink(scope) {
  const tag = `${process.pid}-${netCount++}`;
  const sides = {
    host: { ns: `tqv-h-${tag}`, dev: `tqh${tag}`.slice(0, 15), addr: '10.201.0.1' },
    viewer: { ns: `tqv-v-${tag}`, dev: `tqv${tag}`.slice(0, 15), addr: '10.201.0.2' },
  };
  const made = [];
  scope.defer(() => {
    for (const ns of made.reverse()) {
      try { ipRun(ip, ['netns', 'del', ns]); } catch { /* already gone */ }
    }
  });
  for (const side of Object.values(sides)) {
    ipRun(ip, ['netns', 'add', side.ns]);
    made.push(side.ns);
    ipRun(ip, ['-n', side.ns, 'link', 'set', 'lo', 'up']);
  }
  const { host, viewer } = sides;
  ipRun(ip, ['-n', host.ns, 'link', 'add', host.dev, 'type', 'veth', 'peer', 'name', viewer.dev, 'netns', viewer.ns]);
  for (const side of [host, viewer]) {
    ipRun(ip, ['-n', side.ns, 'addr', 'add', `${side.addr}/24`, 'dev', side.dev]);
    ipRun(ip, ['-n', side.ns, 'link', 'set', side.dev, 'up']);
  }
  const tc = (args) => ipRun(ip, ['netns', 'exec', host.ns, '/usr/sbin/tc', ...args]);
  return {
    host, viewer,
    // Shapes what leaves the host's end with a token-bucket filter, e.g.
    // shape('500kbit', '16kb', '150ms'); a second call replaces the first.
    shape(rate, burst = '16kb', latency = '150ms') {
      tc(['qdisc', 'replace', 'dev', host.dev, 'root', 'tbf', 'rate', rate, 'burst', burst, 'latency', latency]);
    },
    unshape() {
      try { tc(['qdisc', 'del', 'dev', host.dev, 'root']); } catch { /* nothing was set */ }
    },
    // The qdisc statistics of the host's end ("tc -s qdisc show").
    shaping() { return String(tc(['-s', 'qdisc', 'show', 'dev', host.dev])); },
    // Cuts the link both ways with an nftables drop rule in the host's
    // namespace (the sockets stay; the packets vanish, as on a dead path);
    // heal() removes the rule. Both ways go in one nft transaction, so the
    // cut starts at one instant however slow the machine is to start nft.
    cut() {
      const drop = (hook, match) => `chain ${hook} { type filter hook ${hook} priority 0 ; policy accept ; ${match} "${host.dev}" drop ; }`;
      const ruleset = `table inet tqvcut {\n  ${drop('input', 'iifname')}\n  ${drop('output', 'oifname')}\n}\n`;
      execFileSync(ip, ['netns', 'exec', host.ns, nft, '-f', '-'], { input: ruleset, stdio: ['pipe', 'pipe', 'pipe'] });
    },
    heal() {
      try { ipRun(ip, ['netns', 'exec', host.ns, nft, 'delete', 'table', 'inet', 'tqvcut']); } catch { /* not cut */ }
    },
  };
}

// ---- scopes

export class Scope {
  constructor(name, parent = null) {
    this.name = name;
    this.parent = parent;
    this.children = new Set();
    this.cleanups = [];
    this.failure = null;
    this.failWaiters = new Set();
    this.closed = false;
    installHandlers();
  }

  // A scope for one test inside this one, closed when the test ends.
  scope(t) {
    this.open('a scope');
    const child = new Scope(t?.name || 'test', this);
    this.children.add(child);
    if (t) t.after(() => child.close());
    return child;
  }

  // fn(child) in a scope of its own, closed when fn ends, however it ends
  // (a failure of fn wins over one of the close).
  async within(fn) {
    const child = this.scope();
    let result;
    try {
      result = await fn(child);
    } catch (e) {
      await child.close().catch(() => {});
      throw e;
    }
    await child.close();
    return result;
  }

  // Runs at close, the last added first. On a scope already closed (a start
  // that was under way when it closed) it runs at once.
  defer(fn) {
    if (!this.closed) { this.cleanups.push(fn); return; }
    Promise.resolve().then(fn).catch(() => {});
    throw new Error(`the ${this.name} scope closed while something started`);
  }

  // A watched program ended unasked: every wait here and below fails now.
  died(err) {
    if (!this.failure) this.failure = err;
    for (const w of [...this.failWaiters]) w(err);
    for (const c of this.children) c.died(err);
  }

  // Settles as `promise`, or fails at the limit naming `what`, or at once
  // when a watched program of this scope (or above) dies.
  wait(promise, ms, what) {
    ms = scaled(ms);
    const p = Promise.resolve(promise);
    p.catch(() => {});
    const failure = this.failure || this.parent?.failure;
    if (failure) return Promise.reject(new Error(`${failure.message}\n(while waiting for ${what})`));
    return new Promise((resolve, reject) => {
      const onFail = (e) => done(reject, new Error(`${e.message}\n(while waiting for ${what})`));
      const timer = setTimeout(() => done(reject, new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
      const done = (f, v) => {
        clearTimeout(timer);
        for (let s = this; s; s = s.parent) s.failWaiters.delete(onFail);
        f(v);
      };
      for (let s = this; s; s = s.parent) s.failWaiters.add(onFail);
      p.then((v) => done(resolve, v), (e) => done(reject, e));
    });
  }

  // page.evaluate with a limit; `what` names the call in a failure, e.g.
  // 'page.evaluate(window.runViewer)'.
  evaluate(page, fn, arg, ms = 20000, what = 'page.evaluate') {
    return this.wait(page.evaluate(fn, arg), ms, what);
  }

  // Polls fn in the page until it returns something truthy. On timeout the
  // message carries `describe`'s view of the page, when given.
  async waitInPage(page, fn, { arg, ms = 20000, what = 'page condition', describe } = {}) {
    ms = scaled(ms);
    const deadline = Date.now() + ms;
    for (;;) {
      const left = deadline - Date.now();
      const v = await this.wait(page.evaluate(fn, arg), Math.max(left, 1000), `${what} (page.evaluate)`);
      if (v) return v;
      if (Date.now() > deadline) {
        let state = '';
        if (describe) state = ': ' + JSON.stringify(await limit(page.evaluate(describe), 2000, 'page state').catch((e) => String(e)));
        throw new Error(`timed out after ${ms} ms waiting for ${what}${state}`);
      }
      await this.wait(delay(50), 1000, what);
    }
  }

  // A fresh folder, removed with all it holds at close.
  temp(prefix = 'tqv-test-') {
    this.open('a temporary folder');
    const dir = mkdtempSync(join(tmpdir(), prefix));
    live.dirs.add(dir);
    this.defer(() => { rmSync(dir, { recursive: true, force: true }); live.dirs.delete(dir); });
    return dir;
  }

  // A program speaking JSON lines, stopped at close (with `quit`, or by
  // closing its stdin). Its unasked end fails the scope's waits.
  lines(cmd, args, { name, env, quit, stopMs, netns } = {}) {
    this.open(name || cmd);
    const l = new Lines(cmd, args, { name, env, scope: this, netns });
    this.defer(() => l.stop(quit, stopMs));
    return l;
  }

  // A host test program: quits on {"t":"quit"}.
  host(binary, args, { name = 'host', env, netns } = {}) {
    return this.lines(binary, args, { name, env, netns, quit: { t: 'quit' } });
  }

  // A Node script below tests/ (`path`, its parts) that speaks JSON lines
  // and says {"ev":"listening","port":…} once it listens: the program, with
  // that message as `listening` and its `port`.
  async listener(path, args, { name, netns, ms }) {
    const p = this.lines(process.execPath, [join(root, 'tests', ...path), ...args], { name, netns });
    p.listening = await p.waitFor((m) => m.ev === 'listening', ms, '"listening"');
    p.port = p.listening.port;
    return p;
  }

  // The loopback signalling fixture (tests/fixtures/signal-server); `url`
  // is its ws:// address. A fixture that dies fails the wait at once; the
  // limit only catches one that hangs, and a plain Node start alone took
  // 12-15 s on a machine at load 64, so it is generous.
  async signalServer(args = [], ms = 30000, { netns } = {}) {
    const s = await this.listener(['fixtures', 'signal-server', 'server.mjs'], args, { name: 'signal', netns, ms });
    s.url = `${s.listening.scheme || 'ws'}://127.0.0.1:${s.port}`;
    return s;
  }

  // A throw-away test CA with a server certificate for localhost and
  // 127.0.0.1 (tests/fixtures/signal-server/make-certs.sh): { dir, ca, cert, key }.
  testCerts() {
    const dir = this.temp('tqv-certs-');
    execFileSync('sh', [join(root, 'tests', 'fixtures', 'signal-server', 'make-certs.sh'), dir], { timeout: 120000, stdio: 'ignore' });
    return { dir, ca: join(dir, 'ca.pem'), cert: join(dir, 'server.pem'), key: join(dir, 'server.key') };
  }

  // The loopback account fixture (tests/fixtures/account-server) over HTTPS
  // with a fresh test CA (`certs` to share one): `url` is its origin, `ca`
  // the CA file, `control(cmd)` applies a command and waits for its ack.
  async accountServer({ certs = this.testCerts(), ms = 30000 } = {}) {
    const s = await this.listener(['fixtures', 'account-server', 'server.mjs'], ['--cert', certs.cert, '--key', certs.key],
      { name: 'account', ms });
    s.url = `https://127.0.0.1:${s.port}`;
    s.certs = certs;
    s.ca = readFileSync(certs.ca);
    let seq = 0;
    s.control = async (cmd) => {
      const n = ++seq;
      const m = await s.ask({ ...cmd, seq: n }, (e) => (e.ev === 'ack' || e.ev === 'bad_command') && e.seq === n, 5000, `ack of ${cmd.cmd}`);
      if (m.ev === 'bad_command') throw new Error(`account fixture refused ${cmd.cmd}: ${m.error}`);
      return m;
    };
    // The requests answered so far (preflights left out): the answer can
    // reach the client before its event reaches the test, so this first
    // syncs with the fixture.
    s.requests = async () => {
      await s.control({ cmd: 'sync' });
      return s.events.filter((e) => e.ev === 'request' && e.method !== 'OPTIONS');
    };
    return s;
  }

  // Any other program (e.g. a TURN server): its output is kept, `ready`
  // (a pattern of its output) is awaited when given, `env` is added to the
  // environment, SIGTERM ends it at close. Its unasked end fails the scope's waits.
  async program(cmd, args, { name = cmd, ready, ms = 10000, env } = {}) {
    this.open(name);
    const proc = boundSpawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], env: env ? { ...process.env, ...env } : process.env });
    const p = { proc, name, output: '' };
    const exited = own(this, proc, name);
    let seen = null;
    const readyP = new Promise((resolve, reject) => {
      seen = () => { if (ready && ready.test(p.output)) resolve(); };
      exited.then((e) => reject(new Error(`${name} ${describeExit(e)}:\n${p.output.slice(-3000)}`)));
    });
    readyP.catch(() => {});
    for (const stream of [proc.stdout, proc.stderr]) {
      stream.on('data', (d) => { p.output = (p.output + d).slice(-65536); seen(); });
    }
    if (ready) await this.wait(readyP, ms, `${name} to print ${ready}`);
    return p;
  }

  // A TCP forwarder (tests/support/tcp_forward.mjs) inside `netns` from
  // listenHost (a port the OS picks) to targetHost:targetPort; `port` is
  // where it listens.
  // The limit only catches a forwarder that hangs: like the signalling
  // fixture's, it allows for a slow Node start on a loaded machine.
  forward(netns, listenHost, targetHost, targetPort, ms = 30000) {
    return this.listener(['support', 'tcp_forward.mjs'], [listenHost, targetHost, String(targetPort)], { name: 'forward', netns, ms });
  }

  xvfb(options) { this.open('Xvfb'); return startXvfb(this, options); }
  // The test X client of `display` (see XEvents); ended at close. The limit
  // only catches an xev that never starts listening (on a loaded machine
  // its start took over 10 s).
  xev(display, { ms = 30000 } = {}) { return startXev(this, display, ms); }
  pages(routes) { this.open('the page server'); return startPages(this, routes); }
  routePages(context, routes) { this.open('the routed pages'); return routePages(context, routes); }
  netLink() { this.open('network namespaces'); return makeNetLink(this); }

  // A test that ran past its limit goes on running after its scope closed;
  // nothing it starts then would ever be stopped.
  open(what) {
    for (let s = this; s; s = s.parent) if (s.closed) throw new Error(`cannot start ${what}: the ${s.name} scope is closed`);
  }

  // Chromium with the project's flags in a private profile, headless unless
  // a display is given (then it draws on that display, e.g. a private Xvfb).
  async chromium({ display, args = [], mdns = false, ms = 30000, netns } = {}) {
    this.open('Chromium');
    const { chromium } = await import('playwright-core');
    const profile = this.temp('tqv-chromium-');
    // The wrapper binds Chromium to this process (see boundSpawn).
    // In a network namespace it is started through "ip netns exec". Every
    // step execs, so the pid it writes down is the browser's main process.
    const bind = existsSync(setpriv) ? `${setpriv} --pdeathsig KILL -- ` : '';
    const enter = netns ? `${ip} netns exec ${netns} ` : '';
    const bin = this.temp('tqv-chromium-bin-');
    const executablePath = join(bin, 'chromium');
    const pidFile = join(bin, 'pid');
    writeFileSync(executablePath, `#!/bin/sh\necho $$ > '${pidFile}'\nexec ${bind}${enter}${chromiumPath} "$@"\n`);
    chmodSync(executablePath, 0o755);
    // Plain host candidates: nothing here resolves mDNS names. From another
    // namespace the servers are on a private address, which Chromium's
    // local-network checks would refuse. (One --disable-features flag: the
    // last one wins.)
    const disabled = [...(mdns ? [] : ['WebRtcHideLocalIpsWithMdns']), ...(netns ? ['LocalNetworkAccessChecks'] : [])];
    const flags = [...(display ? [] : ['--headless']), ...chromiumFlags,
      ...(disabled.length ? [`--disable-features=${disabled.join(',')}`] : []), ...args];
    const context = await limit(chromium.launchPersistentContext(profile, {
      executablePath, headless: !display, args: flags,
      env: display ? { ...process.env, DISPLAY: display } : process.env,
      // This harness ends everything itself on a signal.
      handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false,
    }), ms, 'Chromium to start');
    context.on('close', () => { if (!this.closing && !context.tqvKilled) this.died(new Error('Chromium closed unasked')); });
    context.tqvProfile = profile;
    context.tqvPidFile = pidFile;
    // Before the profile folder goes (cleanups run last-added first).
    this.defer(() => limit(context.close(), 10000, 'Chromium to close').catch((e) => {
      throw new Error(`Chromium: ${e.message}`);
    }));
    return context;
  }

  // Ends the browser of `context` (one of this scope's chromium()) with
  // SIGKILL, as a crash or a killed viewer would: nothing of it says goodbye.
  // Its main process is the one the wrapper wrote down, checked against the
  // context's own profile.
  killChromium(context) {
    const pid = Number(readFileSync(context.tqvPidFile, 'utf8').trim());
    let cmdline = '';
    try { cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { /* gone */ }
    if (!cmdline.includes(`--user-data-dir=${context.tqvProfile}`)) {
      throw new Error(`the browser of ${context.tqvProfile}: process ${pid} is not it (${cmdline.slice(0, 80)})`);
    }
    context.tqvKilled = true;
    process.kill(pid, 'SIGKILL');
    return pid;
  }

  // A new page of `context`, closed at close; `console` lines go to stderr
  // under TQV_E2E_DEBUG.
  async page(context, url, ms = 20000) {
    this.open('a page');
    const page = await this.wait(context.newPage(), ms, 'a new page');
    page.on('console', (m) => { if (debug) console.error('page:', m.text()); });
    this.defer(() => page.close().catch(() => {}));
    if (url) await this.wait(page.goto(url), ms, `page.goto(${url})`);
    return page;
  }

  // ---- application tests

  // A private session bus (dbus-daemon), stopped at close; its address.
  // What the bus starts on demand (a keyring for the Secret Service) gets
  // the bus's environment: the home and runtime folder given here (those of
  // the program that uses the bus), else fresh ones of this scope, so it
  // never finds a keyring or a control socket of the desktop's.
  async sessionBus({ ms = 10000, home, runtimeDir } = {}) {
    this.open('dbus-daemon');
    home ??= this.temp('tqv-bus-home-');
    if (!runtimeDir) { runtimeDir = this.temp('tqv-bus-run-'); chmodSync(runtimeDir, 0o700); }
    const env = { ...process.env, ...homeEnv(home, runtimeDir) };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    // The services the bus starts on demand stay in its process group and
    // share its output pipes. One that comes up after the bus has
    // gone (a keyring asked for just before the test ended, slow to start on
    // a loaded machine) finds no bus, never exits, and its hold on those
    // pipes keeps this process from ever ending: the group goes at close.
    const proc = boundSpawn('/usr/bin/dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'pipe'], env, detached: true });
    const exited = own(this, proc, 'dbus-daemon', { group: true });
    return this.wait(new Promise((resolve, reject) => {
      let text = '';
      proc.stdout.on('data', (d) => { text += d; if (text.includes('\n')) resolve(text.trim()); });
      exited.then((e) => reject(new Error(`dbus-daemon ${describeExit(e)}`)));
    }), ms, 'dbus-daemon to print its address');
  }

  // The desktop program (the test variant unless `binary` says otherwise)
  // on a display, read over Qt WebEngine's remote debugging port with plain
  // CDP (see AppProgram). Every start gets its own HOME, XDG_RUNTIME_DIR and
  // session bus unless given; TQV_DATA_DIR is a fresh folder unless
  // `dataDir` is given (null: none, the single-instance program).
  // TQV_STUN_URL is empty (no STUN: nothing leaves the machine).
  async app({ binary = built('src', 'farlin-remote-test'), args = [], env = {}, display, home, runtimeDir, bus,
    dataDir, signalUrl, name = 'app', cwd } = {}) {
    this.open(name);
    if (!display) display = (await this.xvfb()).display;
    home ??= this.temp('tqv-app-home-');
    if (!runtimeDir) { runtimeDir = this.temp('tqv-app-run-'); chmodSync(runtimeDir, 0o700); }
    bus ??= await this.sessionBus({ home, runtimeDir });
    if (dataDir === undefined) dataDir = this.temp('tqv-app-data-');
    const port = await freePort();
    const flags = [process.getuid?.() === 0 ? '--no-sandbox' : '', '--disable-gpu'].filter(Boolean).join(' ');
    const fullEnv = {
      ...process.env, DISPLAY: display, ...homeEnv(home, runtimeDir), DBUS_SESSION_BUS_ADDRESS: bus,
      // Qt Quick's software renderer: with the default OpenGL one, Mesa's
      // llvmpipe draws every frame of the web views on the GUI thread (and a
      // worker per core), so several programs at once starve their GUI
      // threads for tens of seconds and the pages' IPC, WebRTC and CDP stall.
      QT_QPA_PLATFORM: 'xcb', QT_QUICK_BACKEND: 'software', QTWEBENGINE_CHROMIUM_FLAGS: flags,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, TQV_STUN_URL: '',
      ASAN_OPTIONS: webEngineAsanOptions(process.env.ASAN_OPTIONS),
      ...(signalUrl ? { TQV_SIGNAL_URL: signalUrl } : {}),
      ...(dataDir !== null ? { TQV_DATA_DIR: dataDir } : {}),
      ...env,
    };
    for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
    if (dataDir === null) delete fullEnv.TQV_DATA_DIR;
    return new AppProgram(this, binary, args, { name, env: fullEnv, port, display, home, dataDir, cwd });
  }

  // Stops everything this scope and its children started, the last started
  // first; throws the failures (a program that crashed on the way out too).
  async close() {
    if (this.closed) return;
    this.closed = true;
    this.closing = true;
    const errors = [];
    for (const c of [...this.children]) {
      try { await c.close(); } catch (e) { errors.push(e); }
    }
    while (this.cleanups.length) {
      const fn = this.cleanups.pop();
      try { await fn(); } catch (e) { errors.push(e); }
    }
    this.parent?.children.delete(this);
    if (errors.length === 1) throw errors[0];
    if (errors.length > 1) throw new Error(errors.map((e) => e.message).join('\n\n'));
  }
}

// AddressSanitizer's options for a program that runs Qt WebEngine (the
// sanitize build's desktop program): WebEngine deletes one of its own
// objects through a base of another size (~WebContentsAdapter, allocated and
// freed inside libQt6WebEngineCore), and ASan has no suppression by library
// for that check, so it is off for these programs alone; later options win.
// Harmless for a program built without ASan.
export const webEngineAsanOptions = (options) => [options, 'new_delete_type_mismatch=0'].filter(Boolean).join(':');

// ---- plain CDP (Qt WebEngine 6.4's remote debugging)

// A port of 127.0.0.1 that was free a moment ago: Qt takes its debugging
// port from the environment and cannot be handed port 0.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createNetServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function getJson(url, ms) {
  return limit(new Promise((resolve, reject) => {
    const req = httpGet(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    });
    req.on('error', reject);
    req.setTimeout(ms, () => req.destroy(new Error('no answer')));
  }), ms + 500, `GET ${url}`);
}

// One page target over its WebSocket: Runtime.evaluate and nothing more.
export class CdpPage {
  constructor(target, ws) {
    this.target = target;
    this.ws = ws;
    this.nextId = 1;
    this.calls = new Map();
    ws.on('message', (data) => {
      let m;
      try { m = JSON.parse(data); } catch { return; }
      const call = this.calls.get(m.id);
      if (!call) return;
      this.calls.delete(m.id);
      if (m.error) call.reject(new Error(`${call.method}: ${m.error.message}`));
      else call.resolve(m.result);
    });
    ws.on('close', () => {
      for (const c of this.calls.values()) c.reject(new Error(`CDP connection to ${target.url} closed`));
      this.calls.clear();
    });
  }

  static async open(target, ms = 10000) {
    const { WebSocket } = await import('ws');
    const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await limit(new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }), ms,
      `the CDP socket of ${target.url}`);
    return new CdpPage(target, ws);
  }

  send(method, params = {}, ms = 10000) {
    const id = this.nextId++;
    const p = new Promise((resolve, reject) => {
      this.calls.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
    return limit(p, ms, `CDP ${method}`).finally(() => this.calls.delete(id));
  }

  // The value of an expression (a promise is awaited); a thrown exception
  // rejects with its text.
  async evaluate(expression, ms = 10000) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true }, ms);
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`in page ${this.target.url}: ${d.exception?.description || d.text}`);
    }
    return r.result.value;
  }

  close() { try { this.ws.close(); } catch { /* gone */ } }
}

// The ids of the processes in a process group (from /proc).
export function groupMembers(pgid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') out.push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  return out;
}

// A started desktop program. It runs in a process group of its own, so
// that its browser processes can be counted and, at close, none is left.
// An end it was not told to expect fails the scope's waits.
export class AppProgram {
  constructor(scope, binary, args, { name, env, port, display, home, dataDir, cwd }) {
    Object.assign(this, { scope, name, env, port, display, home, dataDir });
    this.output = '';
    this.expecting = false;
    this.exit = null;
    this.proc = boundSpawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'], env, cwd, detached: true });
    this.pid = this.proc.pid;
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.on('data', (d) => {
        this.output = (this.output + d).slice(-65536);
        if (debug) process.stderr.write(`${name}: ${d}`);
      });
    }
    this.exited = new Promise((resolve) => {
      this.proc.once('exit', (code, signal) => { this.exit = { code, signal, at: Date.now() }; resolve(this.exit); });
      this.proc.once('error', (e) => { this.exit = { code: null, signal: null, error: e }; resolve(this.exit); });
    });
    this.exited.then((e) => {
      if (!this.expecting) scope.died(new Error(`${name} ${e.error ? e.error.message : describeExit(e)}${this.tail()}`));
    });
    this.pages = new Set();
    scope.defer(() => this.close());
  }

  tail() { return this.output ? `\n--- ${this.name} output (last lines) ---\n${this.output.slice(-3000)}` : ''; }

  // The program is about to end on its own (or is told to): no failure.
  expectEnd() { this.expecting = true; }

  // Every page target (GET /json/list), [] while the port is not up yet.
  async targets() {
    try {
      const list = await getJson(`http://127.0.0.1:${this.port}/json/list`, 2000);
      return list.filter((t) => t.type === 'page');
    } catch { return []; }
  }

  // The first page whose target matches (default: the main window's page),
  // opened over CDP once its document has loaded. A new window's target
  // already names the page it is loading while its frame still holds the
  // initial empty document, which is "complete" too: that one is not it.
  async page(match = (t) => /^farlin:\/\/app\/(index\.html)?$/.test(t.url), { ms = 30000, what = 'the main page' } = {}) {
    ms = scaled(ms);
    const deadline = Date.now() + ms;
    for (;;) {
      const target = (await this.scope.wait(this.targets(), 5000, 'GET /json/list')).find(match);
      if (target) {
        const page = await this.scope.wait(CdpPage.open(target), 10000, `CDP to ${target.url}`);
        this.pages.add(page);
        try {
          await this.waitInPage(page, 'document.readyState === "complete" && location.href !== "about:blank"', { ms: Math.max(deadline - Date.now(), 5000), what: `${what} to load` });
          return page;
        } catch (e) { page.close(); this.pages.delete(page); throw e; }
      }
      if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}: targets ${JSON.stringify((await this.targets()).map((t) => t.url))}${this.tail()}`);
      await this.scope.wait(delay(200), 1000, what);
    }
  }

  // Evaluates `expression` until it is truthy; returns its value.
  async waitInPage(page, expression, { ms = 20000, what = expression } = {}) {
    ms = scaled(ms);
    const deadline = Date.now() + ms;
    let last;
    for (;;) {
      try {
        last = await this.scope.wait(page.evaluate(expression), 10000, `${what} (Runtime.evaluate)`);
        if (last) return last;
      } catch (e) {
        if (this.scope.failure || this.scope.parent?.failure) throw e;
        last = e.message; // a page between documents
      }
      if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}; last ${JSON.stringify(last)}${this.tail()}`);
      await this.scope.wait(delay(100), 1000, what);
    }
  }

  // The X windows whose name matches the pattern (xdotool search --name);
  // only mapped ones unless `all`.
  async windows(pattern, { all = false } = {}) {
    const args = ['search', ...(all ? [] : ['--onlyvisible']), '--name', pattern];
    const { stdout } = await this.scope.wait(run('/usr/bin/xdotool', args, { DISPLAY: this.display }), 5000, 'xdotool search');
    return stdout.split('\n').filter(Boolean);
  }

  // Polls until `count` (default at least one) windows match; their ids.
  async waitWindows(pattern, { ms = 30000, count, all = false } = {}) {
    ms = scaled(ms);
    const deadline = Date.now() + ms;
    for (;;) {
      const ids = await this.windows(pattern, { all });
      if (count === undefined ? ids.length > 0 : ids.length === count) return ids;
      if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${count ?? 'a'} window(s) named ${pattern}: ${ids.length}${this.tail()}`);
      await this.scope.wait(delay(100), 1000, `window ${pattern}`);
    }
  }

  // {width, height} of a window and its _NET_WM_STATE atoms.
  async geometry(id) {
    const { stdout } = await this.scope.wait(run('/usr/bin/xdotool', ['getwindowgeometry', '--shell', id], { DISPLAY: this.display }), 5000, 'xdotool getwindowgeometry');
    const v = Object.fromEntries(stdout.split('\n').filter(Boolean).map((l) => l.split('=')));
    return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
  }

  async netWmState(id) {
    const { stdout } = await this.scope.wait(run('/usr/bin/xprop', ['-id', id, '_NET_WM_STATE'], { DISPLAY: this.display }), 5000, 'xprop');
    return stdout.includes('=') ? stdout.split('=')[1].split(',').map((s) => s.trim()).filter(Boolean) : [];
  }

  // Sends a signal and waits at most `ms` for the end; {code, signal, ms}.
  async terminate(signal = 'SIGTERM', ms = 5000) {
    this.expectEnd();
    const start = Date.now();
    if (!this.exit) this.proc.kill(signal);
    const e = await limit(this.exited, ms, `${this.name} to end after ${signal}`);
    return { ...e, ms: Date.now() - start };
  }

  // Waits for an end the program makes itself (after expectEnd()).
  async ended(ms = 10000) {
    this.expectEnd();
    return limit(this.exited, ms, `${this.name} to end`);
  }

  // Ends the program (SIGTERM to its group, SIGKILL after 5 s) unless it
  // has ended. Throws when the program, asked here, exited with another
  // status than 0 or had to be killed, and whenever a sanitizer reported in
  // its output: a leak report written at the exit fails the test however
  // the program was ended (a wrapper's own status shows nothing of it).
  async close() {
    this.expecting = true;
    for (const p of this.pages) p.close();
    let asked = false;
    let killed = false;
    if (!this.exit) {
      asked = true;
      const ms = scaled(5000) + exitCheckMs;
      // The whole group: a wrapper (make, a script) passes nothing on.
      try { process.kill(-this.pid, 'SIGTERM'); } catch { this.proc.kill('SIGTERM'); }
      const timer = setTimeout(() => { killed = true; try { process.kill(-this.pid, 'SIGKILL'); } catch { /* gone */ } }, ms);
      await this.exited;
      clearTimeout(timer);
    }
    // Nothing of the program outlives its test.
    try { process.kill(-this.pid, 'SIGKILL'); } catch { /* none left */ }
    const report = sanitizerReport(this.output);
    if (report) throw new Error(`${this.name}: ${report}${this.tail()}`);
    // A session's task still running when the program ended was never freed.
    const late = unendedSessions(this.dataDir);
    if (late) throw new Error(`${this.name} ended with a session still ending: ${late}`);
    if (killed) throw new Error(`${this.name} did not end within ${scaled(5000) + exitCheckMs} ms of SIGTERM; killed${this.tail()}`);
    // A wrapper that does not catch SIGTERM dies by it; anything else is the
    // program's own failure.
    const clean = this.exit.code === 0 || (this.exit.code === null && this.exit.signal === 'SIGTERM');
    if (asked && !clean) throw new Error(`${this.name} ${describeExit(this.exit)} after SIGTERM${this.tail()}`);
  }
}

// The program's own line, in its log under `dataDir`, that its quit left a
// session's task unended, with the log's lines before it (where the end
// spent its time); null without one.
export function unendedSessions(dataDir) {
  if (!dataDir) return null;
  let log;
  try { log = readFileSync(join(dataDir, 'logs', 'tqv.log'), 'utf8'); } catch { return null; }
  const lines = log.split('\n');
  const at = lines.findIndex((l) => l.includes('nie wszystkie sesje zakonczyly sie'));
  if (at < 0) return null;
  return `${lines[at]}\n  the log before it:\n${lines.slice(Math.max(0, at - 30), at).join('\n')}`;
}

// The summary line of a sanitizer's report in a program's output (each
// report ends with one), or null.
export function sanitizerReport(output) {
  const m = /^SUMMARY: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|ThreadSanitizer|MemorySanitizer)\b.*$/m.exec(output);
  return m ? m[0] : null;
}

// Runs a short program to its end; {code, stdout, stderr}. An undefined
// value in `env` removes that variable.
export function run(cmd, args, env = {}) {
  const full = { ...process.env, ...env };
  for (const [k, v] of Object.entries(full)) if (v === undefined) delete full[k];
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { env: full, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('error', reject);
    p.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}

// The scope of one test file, closed by node:test's after().
export function fileScope(name = 'file') {
  const s = new Scope(name);
  after(() => s.close());
  return s;
}
