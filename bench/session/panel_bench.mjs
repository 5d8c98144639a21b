// What a still desktop costs the host while a session's panel is on it: the
// real X11 capture and pump (bench/session/pump_only.cpp, a track that only
// counts) on a private 1920x1080 Xvfb, beside a panel-like window whose red
// dot is repainted at 58 Hz as a web engine repaints an animated page
// (bench/session/x_panel.cpp):
//   still    the panel painted once (the reference)
//   same     the same pixels drawn again each frame (a repaint with no change)
//   pulse    the dot's brightness cycling every 1.6 s without end
//   pulse3   three cycles, then still (a panel whose animation ends)
//   moving   a text window moving 4 px a frame at 30 Hz (the stream must keep up)
// Each round runs every variant once, in an order that turns from round to
// round; the measured window starts 6 s after the window appeared (what a
// session costs all along, not its first seconds); CPU is utime + stime of the capture-and-pump process over the
// measured window (from /proc, the process's own account), with the ratio to
// the reference paired per round. Prints min / median / max of the rounds
// and the load average.
// Targets: "still" and "pulse3" at most 3 % of a core; "moving" at least 20
// samples a second ("same" and "pulse" show what a window that repaints
// without end costs; no target). Exit status 1 when a target is missed.
// The figure is the capture and pump's share of the host; the program's
// window and web engine come on top (an idle page costs next to nothing).
//
//   BUILD_DIR=$PWD/build node bench/session/panel_bench.mjs
// Env: BENCH_ROUNDS (3, at least 3), BENCH_SECONDS (30, the measured window).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { Scope, built } from '../../tests/support/harness.mjs';
import { fmt, spread } from '../support/rounds.mjs';

const pumpOnly = built('bench', 'session', 'tqv_bench_pump_only');
const panel = built('bench', 'session', 'tqv_bench_x_panel');
const mover = built('bench', 'session', 'tqv_bench_x_mover');
const ROUNDS = Math.max(3, Number(process.env.BENCH_ROUNDS || 3));
const SECONDS = Number(process.env.BENCH_SECONDS || 30);
const SETTLE = 6;  // s: three pulses of 1.6 s and the top-up after them
for (const p of [pumpOnly, panel, mover, '/usr/bin/Xvfb']) {
  if (!existsSync(p)) { console.error(`no ${p}`); process.exit(2); }
}

const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const cpuSeconds = (pid) => {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / CLK_TCK;
};
const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');

const VARIANTS = {
  still: [panel, ['still']],
  same: [panel, ['same']],
  pulse: [panel, ['pulse']],
  pulse3: [panel, ['pulse3']],
  moving: [mover, ['30']],
};

const bench = new Scope('panel bench');
let failed = false;
try {
  const { display } = await bench.xvfb({ width: 1920, height: 1080 });
  const env = { DISPLAY: display };
  // One fresh capture and pump beside one variant's window; the measured
  // window starts with the window's repaints (the panel's first seconds
  // count, as at a session's start).
  const run = async (name) => {
    const s = bench.scope();
    try {
      const host = s.host(pumpOnly, ['--bitrate', '6000000'], { name: 'pump-only', env });
      await host.waitFor((m) => m.t === 'ready', 20000, '"ready"');
      await s.wait(delay(2000), 3000, 'the start-up key frame and the still-screen top-up');
      const pid = host.proc.pid;
      host.send({ t: 'latency' });
      await host.waitFor((m) => m.t === 'latency', 3000, 'latency');
      const [binary, args] = VARIANTS[name];
      await s.program(binary, args, { name, ready: /ready/, env });
      // A session's first seconds (the panel's few pulses, its frames and
      // the still-screen top-up) are not what it costs all session long.
      await s.wait(delay(SETTLE * 1000), SETTLE * 1000 + 2000, 'the first seconds');
      const before = host.events.length;
      host.send({ t: 'latency' });  // counts from here
      await host.waitFor((m) => m.t === 'latency' && host.events.indexOf(m) >= before, 3000, 'latency');
      const c0 = cpuSeconds(pid);
      const t0 = process.hrtime.bigint();
      await s.wait(delay(SECONDS * 1000), SECONDS * 1000 + 2000, 'the measured window');
      const c1 = cpuSeconds(pid);
      const wall = Number(process.hrtime.bigint() - t0) / 1e9;
      const seen = host.events.length;
      host.send({ t: 'latency' });
      const lat = await host.waitFor((m) => m.t === 'latency' && host.events.indexOf(m) >= seen, 5000, 'latency');
      return { cpu: (100 * (c1 - c0)) / wall, sentPerS: lat.sent / wall };
    } finally {
      await s.close();
    }
  };

  console.log(`panel bench: capture + pump of a 1920x1080 Xvfb, ${SECONDS} s a run, ${ROUNDS} rounds, load average ${load()}`);
  const names = Object.keys(VARIANTS);
  const got = Object.fromEntries(names.map((k) => [k, []]));
  const loads = [];
  for (let r = 0; r < ROUNDS; r++) {
    for (let i = 0; i < names.length; i++) {
      const k = names[(i + r) % names.length];
      got[k].push(await run(k));
    }
    loads.push(loadavg()[0]);
    console.log(`  round ${r + 1}: ` + names.map((k) => `${k} ${got[k][r].cpu.toFixed(1)} %`).join(', ') + `; load ${loads[r].toFixed(1)}`);
  }
  console.log('variant   CPU % of a core (min / median / max)   x reference (paired)   samples/s');
  for (const k of names) {
    const cpu = spread(got[k].map((x) => x.cpu));
    const ratio = spread(got[k].map((x, r) => x.cpu / Math.max(got.still[r].cpu, 0.01)));
    const sent = spread(got[k].map((x) => x.sentPerS));
    console.log(`${k.padEnd(9)} ${fmt(cpu, 2).padEnd(40)} ${fmt(ratio, 1).padEnd(22)} ${fmt(sent, 1)}`);
  }
  console.log(`load average after each round: ${loads.map((x) => x.toFixed(1)).join(' ')}`);
  for (const k of ['still', 'pulse3']) {
    const median = spread(got[k].map((x) => x.cpu)).median;
    if (median > 3) { failed = true; console.log(`target missed: ${k} at ${median.toFixed(2)} % (at most 3 %)`); }
  }
  const fps = spread(got.moving.map((x) => x.sentPerS)).median;
  if (fps < 20) { failed = true; console.log(`target missed: moving at ${fps.toFixed(1)} samples/s (at least 20)`); }
} finally {
  await bench.close();
}
process.exit(failed ? 1 : 0);
