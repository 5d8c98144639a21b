// A link that steps down under a running video, side by side with the
// reference: two Chromium peers on the same link (one sends a moving canvas
// of the same size, the other shows it), which measure the link with their
// own congestion control. Each round runs both, one after the other, in
// fresh namespaces joined by a veth pair whose host end a token-bucket filter
// shapes: 100 Mbit/s, then the step (tail drops, 150 ms of queue).
// Needs root. Run by hand after building the test host and the scene:
//   ninja -C build tqv_session_test_host tqv_x_scene
//   node bench/session/stepdown_bench.mjs
// Env: BENCH_ROUNDS (3), BENCH_STEPS (4mbit,1mbit), BENCH_BEFORE_S (8), BENCH_AFTER_S (20),
// BENCH_VARIANTS (host,browsers), BENCH_TRACE (1: each second after the step of
// the host's runs: offered, frames shown and their oldest, the host's statistics).
//
// Figures a step and a variant (min / median / max over the rounds):
// what reached the link's entry over what it carries, from the 3rd second
// after the step on (retransmissions included); the seconds from the step
// until the viewer shows at least 5 frames a second for 3 seconds in a row,
// each at most 1 s old; the seconds from the 3rd on that are not so; the
// frames a second before the step.
// A frame's age: when the viewer presented it (its frame callback) less its
// RTP time, over the least of that difference before the step (the clean
// link's delivery): how much older than on the clean link it came. The ratio host / browsers is paired
// within each round.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { Scope, built, chromiumPath, netnsSkipReason } from '../../tests/support/harness.mjs';
import { openLinkViewer } from '../../tests/e2e-session/pages.mjs';
import { linkMeter } from '../../tests/e2e-session/link_meter.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const sceneBinary = built('tests', 'e2e-session', 'tqv_x_scene');
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const STEPS = (process.env.BENCH_STEPS || '4mbit,1mbit').split(',');
const BEFORE_S = Number(process.env.BENCH_BEFORE_S || 8);
const AFTER_S = Number(process.env.BENCH_AFTER_S || 20);
const VARIANTS = (process.env.BENCH_VARIANTS || 'host,browsers').split(',');
const TRACE = process.env.BENCH_TRACE === '1';
const W = 1280, H = 720;
const bitsOf = (rate) => Number.parseFloat(rate) * (/mbit/.test(rate) ? 1e6 : /kbit/.test(rate) ? 1e3 : 1);

for (const [p, what] of [[hostBinary, 'test host'], [sceneBinary, 'scene program'], [chromiumPath, 'chromium']]) {
  if (!existsSync(p)) { console.error(`no ${what} at ${p}`); process.exit(2); }
}
const reason = netnsSkipReason();
if (reason) { console.error(reason); process.exit(2); }

// In the page: every presented frame of the video element `selector` as
// [wall-clock ms of its presentation, ms of its RTP time since the first].
function watchPresented(selector) {
  const video = document.querySelector(selector);
  window.presented = [];
  let first = null;
  const seen = (now, meta) => {
    if (meta.rtpTimestamp !== undefined) {
      first ??= meta.rtpTimestamp;
      window.presented.push([performance.timeOrigin + meta.presentationTime, ((meta.rtpTimestamp - first) >>> 0) / 90]);
    }
    video.requestVideoFrameCallback(seen);
  };
  video.requestVideoFrameCallback(seen);
}

// Each second after the step: the frames presented in it and the oldest of them (ms).
function presentedSeconds(presented, stepAt, seconds) {
  const lag = ([at, rtp]) => at - rtp;
  const clean = Math.min(...presented.filter(([at]) => at < stepAt).map(lag));
  const rows = [];
  for (let i = 0; i < seconds; i++) {
    const inside = presented.filter(([at]) => at >= stepAt + i * 1000 && at < stepAt + (i + 1) * 1000);
    rows.push({ frames: inside.length, age: inside.length ? Math.max(...inside.map((f) => lag(f) - clean)) : null });
  }
  return rows;
}

// The figures of one run from the meter's rows and the presented frames after the step.
function figures(before, after, shown, linkBits) {
  const from3 = after.slice(3);
  const ratio = from3.reduce((a, r) => a + r.offered, 0) / Math.max(1, from3.length) / linkBits;
  let usable = null;
  for (let i = 0; i + 3 <= shown.length; i++) {
    if (shown.slice(i, i + 3).every((r) => r.frames >= 5 && r.age <= 1000)) { usable = i; break; }
  }
  const fps = before.reduce((a, r) => a + r.fps, 0) / Math.max(1, before.length);
  // The oldest frame from the usable second on (or over the whole run).
  const ages = shown.slice(usable ?? 0).map((r) => r.age).filter((a) => a !== null);
  // The seconds from the 3rd on in which the video was not usable: a stall
  // after a first good spell counts as much as a late start.
  const stalled = shown.slice(3).filter((r) => !(r.frames >= 5 && r.age <= 1000)).length;
  return { ratio, usable, stalled, fps, age: ages.length ? Math.max(...ages) : null };
}

// The meter's seconds before and after the step, with the frames `page` presented.
async function measure(s, net, page, selector, frames, step, viewerStats = null) {
  await s.evaluate(page, watchPresented, selector, 5000, 'the frame callback');
  const meter = linkMeter(s, net, frames);
  const before = await meter.seconds(BEFORE_S);
  net.shape(step, '16kb', '150ms');
  const stepAt = Date.now();
  const after = await meter.seconds(AFTER_S);
  const presented = await s.evaluate(page, () => window.presented, null, 10000, 'the presented frames');
  const shown = presentedSeconds(presented, stepAt, AFTER_S);
  if (TRACE && selector === '#v') await trace(s, page, stepAt, after, shown, viewerStats);
  return figures(before, after, shown, bitsOf(step));
}

// The seconds after the step side by side with the host's statistics that
// arrived in each (what the host aimed at and sent, what it heard of the link).
async function trace(s, page, stepAt, after, shown, viewerStats) {
  const { list, at } = await s.evaluate(page, () => ({ list: window.viewerState.control, at: window.viewerState.controlAt }),
    null, 5000, 'the control messages');
  const kb = (x) => (x == null ? '-' : Math.round(x / 1000));
  for (let i = 0; i < after.length; i++) {
    const stats = list.filter((m, k) => m.t === 'stats' && at[k] >= stepAt + i * 1000 && at[k] < stepAt + (i + 1) * 1000)
      .map((m) => `target ${kb(m.target_bitrate)} sent ${kb(m.bitrate)} loss ${m.loss} rtt ${m.rtt_ms} qp ${m.qp} ${m.w}x${m.h} ${m.fps}fps`);
    // The key frames the viewer asked for and decoded in the second.
    const count = (key, t) => viewerStats?.filter((v) => v.at < t).at(-1)?.[key] ?? 0;
    const [from, to] = [stepAt + i * 1000, stepAt + (i + 1) * 1000];
    const keys = viewerStats ? ` pli ${count('pliCount', to) - count('pliCount', from)} keys ${count('keyFramesDecoded', to) - count('keyFramesDecoded', from)}` : '';
    console.log(`  +${i}s offered ${kb(after[i].offered)} kbit/s, shown ${shown[i]?.frames} (oldest ${shown[i]?.age == null ? '-' : Math.round(shown[i].age)} ms)${keys} | ${stats.join(' ; ')}`);
  }
}

// Our host and a viewer page across the link.
async function hostRun(s, step) {
  const net = s.netLink();
  const x = await s.xvfb({ width: W, height: H });
  const env = { DISPLAY: x.display, DBUS_SESSION_BUS_ADDRESS: '', GSETTINGS_BACKEND: '', XDG_RUNTIME_DIR: '' };
  const scene = s.lines(sceneBinary, ['--window', `${W / 4},${H / 4},${W / 2},${H / 2}`], { name: 'scene', env, quit: { t: 'quit' } });
  await scene.waitFor((m) => m.t === 'ready', 10000, 'the scene');
  net.shape('100mbit', '256kb', '150ms');
  const signal = await s.signalServer([], undefined, { netns: net.host.ns });
  const forward = await s.forward(net.host.ns, net.host.addr, '127.0.0.1', signal.port);
  const host = s.host(hostBinary, ['--signal', signal.url, '--platform', 'x11', '--data-dir', s.temp('tqv-bench-step-')],
    { env, netns: net.host.ns });
  const page = await openLinkViewer(s, { net, forward, host });
  await s.waitInPage(page, () => window.viewerState.firstFrameAt !== null, { ms: 60000, what: 'the first frame' });
  const viewerStats = [];
  const frames = async () => {
    const v = await s.evaluate(page, () => window.videoStats(), null, 5000, 'videoStats');
    if (v) viewerStats.push({ at: Date.now(), ...v });
    return v?.framesDecoded ?? 0;
  };
  return measure(s, net, page, '#v', frames, step, viewerStats);
}

// The reference: a sending page in the host's namespace, a showing one in
// the viewer's, their descriptions handed over whole (no trickling).
async function browsersRun(s, step) {
  const net = s.netLink();
  net.shape('100mbit', '256kb', '150ms');
  // Without a media permission Chromium gathers only on the interface of
  // the default route, which these namespaces lack: the link is made one.
  for (const side of [net.host, net.viewer]) {
    execFileSync('/usr/sbin/ip', ['-n', side.ns, 'route', 'add', 'default', 'dev', side.dev], { timeout: 5000 });
  }
  const sender = await s.page(await s.chromium({ netns: net.host.ns }), 'about:blank');
  const receiver = await s.page(await s.chromium({ netns: net.viewer.ns }), 'about:blank');
  const offer = await s.evaluate(sender, async ({ w, h }) => {
    const canvas = document.createElement('canvas');
    canvas.width = w; canvas.height = h;
    document.body.append(canvas);
    const g = canvas.getContext('2d');
    let n = 0;
    // A moving picture that keeps the encoder busy: bands and noise.
    setInterval(() => {
      n++;
      for (let i = 0; i < 32; i++) {
        g.fillStyle = `hsl(${(n * 7 + i * 40) % 360} 80% 50%)`;
        g.fillRect(((n * 13 + i * 97) % w), (i * h) / 32, w / 4, h / 32);
      }
      g.fillStyle = '#000'; g.font = '64px sans-serif'; g.fillText(String(n), 40, 80);
    }, 33);
    window.pc = new RTCPeerConnection();
    window.pc.addTrack(canvas.captureStream(30).getVideoTracks()[0]);
    await window.pc.setLocalDescription(await window.pc.createOffer());
    await new Promise((r) => {
      if (window.pc.iceGatheringState === 'complete') r();
      window.pc.onicegatheringstatechange = () => { if (window.pc.iceGatheringState === 'complete') r(); };
    });
    return window.pc.localDescription.toJSON();
  }, { w: W, h: H }, 20000, 'the sender\'s offer');
  const answer = await s.evaluate(receiver, async (offer) => {
    window.pc = new RTCPeerConnection();
    const video = document.createElement('video');
    video.muted = true; video.autoplay = true;
    document.body.append(video);
    window.pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); video.play().catch(() => {}); };
    await window.pc.setRemoteDescription(offer);
    await window.pc.setLocalDescription(await window.pc.createAnswer());
    await new Promise((r) => {
      if (window.pc.iceGatheringState === 'complete') r();
      window.pc.onicegatheringstatechange = () => { if (window.pc.iceGatheringState === 'complete') r(); };
    });
    return window.pc.localDescription.toJSON();
  }, offer, 20000, 'the receiver\'s answer');
  await s.evaluate(sender, (a) => window.pc.setRemoteDescription(a), answer, 10000, 'the answer');
  const frames = () => s.evaluate(receiver, async () => {
    let n = 0;
    (await window.pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0; });
    return n;
  }, null, 5000, 'framesDecoded');
  const t0 = Date.now();
  while ((await frames()) === 0) {
    if (Date.now() - t0 > 30000) {
      const states = await Promise.all([sender, receiver].map((p) => s.evaluate(p, () => `${window.pc.connectionState}/${window.pc.iceConnectionState}`)));
      throw new Error(`the browsers' video never started (sender ${states[0]}, receiver ${states[1]})`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  return measure(s, net, receiver, 'video', frames, step);
}

const stat = (xs) => {
  const v = xs.filter((x) => x !== null && Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return 'none';
  return `${v[0].toFixed(2)} / ${v[Math.floor(v.length / 2)].toFixed(2)} / ${v.at(-1).toFixed(2)}`;
};

async function main() {
  const results = Object.fromEntries(STEPS.map((st) => [st, []]));
  for (let round = 0; round < ROUNDS; round++) {
    for (const step of STEPS) {
      // The order of the two variants alternates round by round.
      const order = (round % 2 === 0 ? ['host', 'browsers'] : ['browsers', 'host']).filter((v) => VARIANTS.includes(v));
      const r = {};
      for (const v of order) {
        const s = new Scope(`stepdown-bench ${v}`);
        try { r[v] = await (v === 'host' ? hostRun(s, step) : browsersRun(s, step)); } finally { await s.close(); }
      }
      results[step].push(r);
      console.log(`round ${round + 1} step ${step}: host ${JSON.stringify(r.host)} browsers ${JSON.stringify(r.browsers)} (load ${loadavg()[0].toFixed(1)})`);
    }
  }
  console.log(`\nstep from 100 Mbit/s (tbf, burst 16kb, latency 150ms), ${W}x${H} moving picture; min / median / max of ${ROUNDS} rounds; load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  for (const step of STEPS) {
    const rs = results[step];
    console.log(`  ${step}:`);
    console.log(`    offered / link from 3 s   host ${stat(rs.map((r) => r.host?.ratio ?? null))}   browsers ${stat(rs.map((r) => r.browsers?.ratio ?? null))}   host/browsers ${stat(rs.map((r) => (r.host && r.browsers ? r.host.ratio / r.browsers.ratio : null)))} (target: host at most 1.2)`);
    console.log(`    oldest frame once usable (ms) host ${stat(rs.map((r) => r.host?.age ?? null))}   browsers ${stat(rs.map((r) => r.browsers?.age ?? null))} (over the clean link's)`);
    console.log(`    usable after (s)          host ${stat(rs.map((r) => r.host?.usable ?? null))}   browsers ${stat(rs.map((r) => r.browsers?.usable ?? null))} (target: host within 3)`);
    console.log(`    seconds not usable from 3 s host ${stat(rs.map((r) => r.host?.stalled ?? null))}   browsers ${stat(rs.map((r) => r.browsers?.stalled ?? null))} (of ${AFTER_S - 3})`);
    console.log(`    frames/s before the step  host ${stat(rs.map((r) => r.host?.fps ?? null))}   browsers ${stat(rs.map((r) => r.browsers?.fps ?? null))}`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
