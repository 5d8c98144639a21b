// A link that gets slow under a running session: the test host (X11
// platform on a private Xvfb with a moving picture) in one network
// namespace, Chromium in another, joined by a veth pair whose host end a
// token-bucket filter shapes. The link steps down from 100 Mbit/s mid-session,
// or is slow from the start. What the host offers is measured at the link's
// entry (what the filter sent and dropped, retransmissions included), the
// viewer's decoded frames once a second.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, skipWithout, built, chromiumPath, netnsSkipReason, scaled, sessionsAtOnce } from '../support/harness.mjs';
import { openLinkViewer } from './pages.mjs';
import { linkMeter } from './link_meter.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const sceneBinary = built('tests', 'e2e-session', 'tqv_x_scene');
const skip = skipWithout(hostBinary, sceneBinary, chromiumPath, '/usr/bin/Xvfb', '/usr/sbin/tc') || netnsSkipReason();

const files = fileScope('e2e-session stepdown');

// A session over a fresh link shaped to `rate`, with a first frame.
async function shapedSession(s, rate) {
  const net = s.netLink();
  const x = await s.xvfb({ width: 1280, height: 720 });
  const env = { DISPLAY: x.display, DBUS_SESSION_BUS_ADDRESS: '', GSETTINGS_BACKEND: '', XDG_RUNTIME_DIR: '' };
  const scene = s.lines(sceneBinary, ['--window', '320,180,640,360'], { name: 'scene', env, quit: { t: 'quit' } });
  await scene.waitFor((m) => m.t === 'ready', 10000, 'the scene');
  net.shape(rate, rate === '100mbit' ? '256kb' : '16kb', '150ms');
  const signal = await s.signalServer([], undefined, { netns: net.host.ns });
  const forward = await s.forward(net.host.ns, net.host.addr, '127.0.0.1', signal.port);
  const host = s.host(hostBinary, ['--signal', signal.url, '--platform', 'x11', '--data-dir', s.temp('tqv-step-data-')],
    { env, netns: net.host.ns });
  const page = await openLinkViewer(s, { net, forward, host });
  const accepted = await host.waitFor((m) => m.t === 'session_started', 30000, 'session_started');
  await s.waitInPage(page, () => window.viewerState.firstFrameAt !== null, { ms: 60000, what: 'the first frame' });
  const first = await s.evaluate(page, () => window.viewerState.firstFrameAt, null, 5000, 'firstFrameAt');
  console.log(`${rate}: the first frame ${((first - accepted.at) / 1000).toFixed(1)} s after the session started`);
  const frames = async () => (await s.evaluate(page, () => window.videoStats(), null, 5000, 'videoStats'))?.framesDecoded ?? 0;
  return { net, page, meter: linkMeter(s, net, frames) };
}

const fmt = (rows) => rows.map((r) => `${(r.offered / 1000).toFixed(0)}kbit/s ${r.fps}fps`).join(', ');

describe('a slow link', { concurrency: sessionsAtOnce }, () => {
  for (const [to, bits] of [['4mbit', 4e6], ['1mbit', 1e6]]) {
    test(`a step from 100 Mbit/s to ${to}: from 3 s on the host offers at most 1.2x the link, and new frames come`,
      { skip, timeout: scaled(180000) }, async (t) => {
        const s = files.scope(t);
        const { net, meter } = await shapedSession(s, '100mbit');
        const before = await meter.seconds(8);
        net.shape(to, '16kb', '150ms');
        const rows = await meter.seconds(12);
        console.log(`step to ${to}: before ${fmt(before)}; after ${fmt(rows)}`);
        // From the third second on the host offers at most 1.2x the link,
        // and the picture is not frozen. How soon it is smooth again is a
        // speed figure, which depends on the machine's load: the step-down
        // bench prints it beside two browsers on the same link.
        const after = rows.slice(3);
        const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
        const ratio = mean(after.map((r) => r.offered)) / bits;
        const frames = after.reduce((a, r) => a + r.fps, 0);
        console.log(`step to ${to}: offered / link ${ratio.toFixed(2)} from 3 s on; ${frames} frames from 3 s on; frames a second ${rows.map((r) => r.fps).join(' ')}`);
        assert.ok(ratio <= 1.2, `offered ${ratio.toFixed(2)}x the link`);
        assert.ok(frames >= 3, `${frames} frames from the third second after the step on`);
      });
  }

  test('300 kbit/s from the start: a picture, and new frames on it', { skip, timeout: scaled(180000) }, async (t) => {
    const s = files.scope(t);
    const { meter } = await shapedSession(s, '300kbit');
    await meter.seconds(5);
    // A few frames a minute is all this link gives today (the bench follows
    // the frame rate); 20 s leave room for one even on a loaded machine.
    const rows = await meter.seconds(20);
    const frames = rows.reduce((a, r) => a + r.fps, 0);
    const ratio = rows.reduce((a, r) => a + r.offered, 0) / rows.length / 300e3;
    console.log(`300 kbit/s: ${fmt(rows)}; ${(frames / rows.length).toFixed(1)} frames a second, offered / link ${ratio.toFixed(2)}`);
    assert.ok(frames >= 1, `${frames} frames in 20 s`);
    assert.ok(ratio <= 1.5, `offered ${ratio.toFixed(2)}x the link`);
  });
});
