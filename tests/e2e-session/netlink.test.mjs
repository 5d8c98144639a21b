// The stream over a real shaped link: the test host (X11 platform on a
// private Xvfb with a moving picture and a published wallpaper) in one
// network namespace, Chromium in another, joined by a veth pair whose host
// end a token-bucket filter shapes to 500 kbit/s from the start (tail drops
// and queueing delay). Signalling stays on the host namespace's loopback; the
// viewer reaches it through a TCP forwarder, and its pages come by request
// interception. The viewer sees live statistics, the wallpaper goes on
// request and by itself on the slow link, the target falls and grows again
// once the shaping is removed, and its bye brings the summary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, skipWithout, built, chromiumPath, netnsSkipReason, scaled } from '../support/harness.mjs';
import { openLinkViewer } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const sceneBinary = built('tests', 'e2e-session', 'tqv_x_scene');
const skip = skipWithout(hostBinary, sceneBinary, chromiumPath, '/usr/bin/Xvfb', '/usr/sbin/tc') || netnsSkipReason();

// The live statistics' members, in the order they are written.
const STATS_KEYS = ['bitrate', 'cap_fps', 'captured_total', 'codec', 'enc_ms', 'encoder', 'fps', 'h', 'lat_ms', 'loss',
  'max_fps', 'mode', 'qp', 'qp_max', 'qp_min', 'quality', 'refine_encoder', 'refine_qp', 'rtt_ms', 'scale', 'sent_total',
  't', 'target_bitrate', 'w'];

const files = fileScope('e2e-netlink');

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// The viewer's control messages so far, each with its arrival time.
async function control(s, page) {
  const { list, at } = await s.evaluate(page, () => ({ list: window.viewerState.control, at: window.viewerState.controlAt }),
    null, 5000, 'viewerState.control');
  return list.map((m, i) => ({ ...m, arrived: at[i], index: i }));
}

// Polls the control messages until `pick` finds something in them.
async function untilControl(s, page, pick, ms, what) {
  ms = scaled(ms);
  const deadline = Date.now() + ms;
  for (;;) {
    const all = await control(s, page);
    const found = pick(all);
    if (found) return found;
    if (Date.now() > deadline) {
      const stats = all.filter((m) => m.t === 'stats').slice(-5).map((m) => ({ target: m.target_bitrate, bitrate: m.bitrate, rtt: m.rtt_ms, loss: m.loss, q: m.quality }));
      const others = all.filter((m) => m.t !== 'stats').map((m) => m.t);
      throw new Error(`timed out after ${ms} ms waiting for ${what}; last stats ${JSON.stringify(stats)}; other messages ${JSON.stringify(others)}`);
    }
    await s.wait(delay(250), 1000, what);
  }
}

// The root window's _XROOTPMAP_ID now, as the scene program reads it.
async function rootPixmap(scene) {
  const asked = Date.now();
  scene.send({ t: 'root' });
  return (await scene.waitFor((m) => m.t === 'root' && m.at >= asked, 5000, 'the root pixmap')).pixmap;
}

test('the stream adapts to a shaped link: statistics, wallpaper, target down and up, summary', { skip, timeout: scaled(300000) }, async (t) => {
  const s = files.scope(t);
  const net = s.netLink();
  const x = await s.xvfb({ width: 1280, height: 720 });
  // The X root window holds the wallpaper here: no settings store.
  const env = { DISPLAY: x.display, DBUS_SESSION_BUS_ADDRESS: '', GSETTINGS_BACKEND: '', XDG_RUNTIME_DIR: '' };
  const scene = s.lines(sceneBinary, ['--window', '320,180,640,360'], { name: 'scene', env, quit: { t: 'quit' } });
  const wallpaper = (await scene.waitFor((m) => m.t === 'ready', 10000, 'the scene')).pixmap;
  assert.equal(await rootPixmap(scene), wallpaper);

  const dataDir = s.temp('tqv-netlink-data-');
  net.shape('500kbit', '16kb', '150ms');
  const signal = await s.signalServer([], undefined, { netns: net.host.ns });
  const forward = await s.forward(net.host.ns, net.host.addr, '127.0.0.1', signal.port);
  const host = s.host(hostBinary, ['--signal', signal.url, '--platform', 'x11', '--data-dir', dataDir],
    { env, netns: net.host.ns });
  const page = await openLinkViewer(s, { net, forward, host });
  const sendControl = (msg) => s.evaluate(page, (m) => window.sendControl(m), msg, 5000, `sendControl(${msg.t})`);
  const wallpaperMsgs = (all) => all.filter((m) => m.t === 'wallpaper');

  // Statistics with every member in order (their rate is checked by the
  // host's own lines further down: the queue of the slow link delivers them
  // late and in bunches).
  const first = await untilControl(s, page, (all) => {
    const st = all.filter((m) => m.t === 'stats');
    return st.length >= 4 ? st : null;
  }, 60000, 'four statistics messages');
  const started = first[0].arrived;
  for (const m of first) {
    const { arrived, index, ...fields } = m;
    assert.deepEqual(Object.keys(fields), STATS_KEYS);
  }
  await untilControl(s, page, (all) => all.find((m) => m.t === 'auth_ok'), 20000, 'auth_ok');

  // The slow link: the target goes under 3 Mbit/s within 45 ticks (seconds
  // on the host) of the first statistics, and the grade is not "good". What
  // told the host of the link is in the statistics: loss, delay, or a target
  // at what got through (the viewer's transport-wide feedback can show the
  // link at its rate before the first receiver report brings a round trip).
  const low = await untilControl(s, page, (all) => all.find((m) => m.t === 'stats' && m.target_bitrate < 3000000),
    90000, 'the target below 3 Mbit/s');
  const upToLow = (await control(s, page)).filter((m) => m.t === 'stats' && m.index <= low.index);
  assert.ok(upToLow.length <= 45, `${upToLow.length} ticks`);
  const seen = () => JSON.stringify(upToLow.map((m) => ({ target: m.target_bitrate, loss: m.loss, rtt: m.rtt_ms, quality: m.quality })));
  const LINK = 500000;
  assert.ok(upToLow.some((m) => m.loss > 0 || m.rtt_ms > 150 || m.target_bitrate <= 1.2 * LINK),
    `loss, delay or the link's rate reported: ${seen()}`);
  // The grade follows what each message reports: loss or delay are never
  // "good". (A host that went under the link within a tick may report a
  // clean window with its fall, and a target this size then grades "good".)
  for (const m of upToLow) {
    if (m.loss > 0.1 || m.rtt_ms > 400) assert.equal(m.quality, 'poor', seen());
    else if (m.loss > 0.02 || m.rtt_ms > 150) assert.notEqual(m.quality, 'good', seen());
  }
  console.log(`target below 3 Mbit/s at tick ${upToLow.length} (arrived ${((low.arrived - started) / 1000).toFixed(1)} s after the first statistics): ${seen()}`);

  // The wallpaper goes by itself about 5 s after the target went under. The
  // slow link's queue delays and bunches what arrives (the control channel's
  // messages wait behind its losses for many seconds), so the host's own
  // event says when it went, and the time is told by the ticks between: one
  // statistics message each, in order.
  await host.waitFor((m) => m.t === 'wallpaper' && m.hidden === true, 20000, 'the host event of the wallpaper hidden by itself');
  const auto = await untilControl(s, page, (all) => wallpaperMsgs(all).find((m) => m.hidden && m.auto), 60000,
    'the viewer told of the wallpaper hidden by itself');
  const ticks = (await control(s, page)).filter((m) => m.t === 'stats' && m.index >= low.index && m.index < auto.index).length;
  console.log(`wallpaper hidden by itself ${ticks} ticks after the target went below 3 Mbit/s`);
  assert.ok(ticks >= 5 && ticks <= 8, `${ticks} ticks`);
  assert.equal(await rootPixmap(scene), null);

  const shaped = (await control(s, page)).filter((m) => m.t === 'stats').at(-1);

  // The shaping goes: the target grows again.
  net.unshape();
  const grown = await untilControl(s, page,
    (all) => all.find((m) => m.t === 'stats' && m.arrived > shaped.arrived && m.target_bitrate > shaped.target_bitrate * 1.5),
    45000, 'the target growing once the shaping is removed');
  console.log(`target ${shaped.target_bitrate} -> ${grown.target_bitrate} bit/s ${((grown.arrived - shaped.arrived) / 1000).toFixed(1)} s after the shaping went`);

  // The viewer's explicit wish overrides the rule, both ways.
  await sendControl({ t: 'wallpaper', hide: false });
  const shown = await untilControl(s, page, (all) => wallpaperMsgs(all).find((m) => m.arrived > auto.arrived), 15000, 'wallpaper shown');
  assert.deepEqual({ hidden: shown.hidden, auto: shown.auto }, { hidden: false, auto: false });
  assert.equal(await rootPixmap(scene), wallpaper);
  assert.ok(!existsSync(join(dataDir, 'wallpaper.json')), 'wallpaper.json gone while shown');
  await sendControl({ t: 'wallpaper', hide: true });
  const hidden = await untilControl(s, page, (all) => wallpaperMsgs(all).find((m) => m.arrived > shown.arrived), 15000, 'wallpaper hidden');
  assert.deepEqual({ hidden: hidden.hidden, auto: hidden.auto }, { hidden: true, auto: false });
  assert.equal(await rootPixmap(scene), null, 'the root has no _XROOTPMAP_ID while hidden');
  assert.ok(existsSync(join(dataDir, 'wallpaper.json')), 'wallpaper.json kept while hidden');
  await host.waitFor((m) => m.t === 'wallpaper' && m.hidden === true && m.at >= shown.arrived, 5000, 'the host event of the hiding');

  // A quality request shows in the next statistics.
  const asked = Date.now();
  await sendControl({ t: 'quality', mode: 'speed', max_fps: 20 });
  const speed = await untilControl(s, page, (all) => all.find((m) => m.t === 'stats' && m.arrived >= asked && m.mode === 'speed'),
    5000, 'statistics in mode speed');
  assert.equal(speed.max_fps, 20);
  assert.ok(speed.arrived - asked < 1500, `${speed.arrived - asked} ms`);

  // One tick a second on the host all along, whatever the link did to their
  // delivery: the session's periodic line comes every 30 ticks (the first at
  // the first tick; the quality request brought one tick early).
  const periodic = (m) => m.t === 'log' && / cel \d+kb\/s /.test(m.message);
  const tick0 = await host.waitFor(periodic, 5000, 'the periodic line of the first tick');
  const tick30 = await host.waitFor(periodic, Math.max(1000, tick0.at + 40000 - Date.now()), 'the periodic line of tick 30',
    host.events.indexOf(tick0) + 1);
  const span = (tick30.at - tick0.at) / 1000;
  console.log(`30 ticks took ${span.toFixed(1)} s on the host`);
  assert.ok(span > 27 && span < 33, `30 ticks in ${span} s`);

  // The viewer's bye: the summary on the control channel, the wallpaper back.
  await s.evaluate(page, () => window.sendBye(), null, 5000, 'sendBye');
  const summary = await untilControl(s, page, (all) => all.find((m) => m.t === 'session_summary'), 15000, 'session_summary');
  assert.ok(summary.events.some((e) => e.kind === 'authorized'), JSON.stringify(summary.events.map((e) => e.kind)));
  assert.ok(summary.samples.t.length >= 1);
  // The host closed the channel once the summary had arrived, before the
  // connection, and saw the viewer's close within its own limit (5 s).
  const closing = await host.waitFor((m) => m.t === 'log' && /^kanal control: zamkniety /.test(m.message), 10000,
    'the host\'s line of the control channel\'s close');
  console.log(`host: ${closing.message}`);
  assert.match(closing.message, /zamkniety true/);
  // The page learns of the end at once, after the summary: the answer to its
  // own stream reset, and the DTLS close_notify behind it, leave the host
  // before its pipeline stops (without them the page's channel stayed open
  // until its connection timed out, 30 s and more).
  await s.waitInPage(page, () => window.viewerState.closedAt.control, { ms: 10000, what: 'the control channel closed' });
  const closedAt = await s.evaluate(page, () => window.viewerState.closedAt.control, null, 5000, 'closedAt');
  assert.ok(closedAt >= summary.arrived, `control closed at ${closedAt}, summary at ${summary.arrived}`);
  console.log(`control channel closed ${closedAt - summary.arrived} ms after the summary arrived`);
  const reported = await host.waitFor((m) => m.t === 'session_summary', 10000, 'the summary host event');
  assert.equal(reported.summary.session, summary.session);
  await host.waitFor((m) => m.t === 'wallpaper' && m.hidden === false && m.at >= hidden.arrived, 10000, 'the host event of the restore');
  assert.equal(await rootPixmap(scene), wallpaper);
  assert.ok(!existsSync(join(dataDir, 'wallpaper.json')), 'wallpaper.json gone');
});
