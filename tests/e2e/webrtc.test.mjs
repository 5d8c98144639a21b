// The host's WebRTC adapter against headless Chromium: a test viewer page
// offers, the stand-in host program (tests/webrtc/test_host.cpp) answers and
// streams H.264; signalling is the program's stdin/stdout, one JSON per line.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { networkInterfaces } from 'node:os';
import { createServer as createNetServer } from 'node:net';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHmac, randomBytes } from 'node:crypto';
import { fileScope, skipWithout, built, chromiumPath, root, limit, scaled } from '../support/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const hostBinary = built('tests', 'webrtc', 'tqv_webrtc_test_host');
const skip = skipWithout(hostBinary, chromiumPath);

const WIDTH = 640;
const HEIGHT = 360;

const files = fileScope('e2e');
let pages;
let context;

before(async () => {
  if (skip) return;
  pages = await files.pages({ '/viewer.html': join(here, 'viewer.html'), '/support/viewer/': join(root, 'tests', 'support', 'viewer') });
  context = await files.chromium({ mdns: Boolean(process.env.TQV_E2E_MDNS) });
});

const viewerState = () => window.viewerState;

// One viewer against one host, both stopped when `s` closes.
async function connect(s, { hostArgs = [], viewerOpts = {} } = {}) {
  const host = s.host(hostBinary, ['--width', String(WIDTH), '--height', String(HEIGHT), ...hostArgs]);
  await host.waitFor((m) => m.t === 'ready', 20000, '"ready"');
  const page = await s.page(context);
  await s.wait(page.exposeFunction('toHost', (msg) => host.send(msg)), 5000, 'page.exposeFunction(toHost)');
  await s.wait(page.goto(pages.url('/viewer.html')), 20000, 'the viewer page');
  await s.waitInPage(page, () => window.viewerReady, { ms: 10000, what: 'the viewer page script' });
  // The viewer's own close first, best effort: the page may be gone.
  s.defer(() => limit(page.evaluate(() => window.closeViewer()), 2000, 'closeViewer').catch(() => {}));
  host.onMessage = (msg) => {
    if (msg.t === 'answer' || msg.t === 'candidate') page.evaluate((m) => window.onHost(m), msg).catch(() => {});
  };
  const offer = await s.evaluate(page, (o) => window.startViewer(o), viewerOpts, 20000, 'page.evaluate(window.startViewer)');
  host.send({ t: 'offer', sdp: offer });
  const answer = await host.waitFor((m) => m.t === 'answer' || m.t === 'error', 20000, 'answer');
  assert.equal(answer.t, 'answer', JSON.stringify(answer));
  return { host, page, offer, answer };
}

const waitInPage = (s, page, fn, arg, ms, what) => s.waitInPage(page, fn, { arg, ms, what, describe: viewerState });

test('chromium decodes the host stream; candidates, data channels and route', { skip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const { host, page, offer, answer } = await connect(s);
  // The answer keeps the viewer's chosen H.264 payload type.
  assert.match(offer, new RegExp(`a=rtpmap:${answer.payload_type} H264/90000`));
  assert.match(answer.sdp, new RegExp(`a=rtpmap:${answer.payload_type} H264/90000`, 'i'));
  // ... and its format line, word for word.
  const fmtp = (sdp) => sdp.split(/\r?\n/).find((l) => l.startsWith(`a=fmtp:${answer.payload_type} `));
  assert.equal(fmtp(answer.sdp), fmtp(offer));

  await host.waitFor((m) => m.t === 'dtls', 20000, 'dtls verdict').then((m) => assert.equal(m.verified, true, m.detail));
  const first = await waitInPage(s, page, async () => {
    const v = await window.videoStats();
    return v && v.framesDecoded > 0 ? v : null;
  }, null, 20000, 'first decoded frame');
  const later = await waitInPage(s, page, async (n) => {
    const v = await window.videoStats();
    return v && v.framesDecoded >= n + 10 ? v : null;
  }, first.framesDecoded, 20000, 'more decoded frames');
  assert.ok(later.framesDecoded > first.framesDecoded);
  assert.equal(later.width, WIDTH);
  assert.equal(later.height, HEIGHT);
  assert.equal(later.mimeType, 'video/H264');
  assert.equal(later.payloadType, answer.payload_type);

  // Every host candidate carries the offer's first mid and was accepted.
  const st = await s.evaluate(page, viewerState, null, 5000, 'viewerState');
  assert.ok(st.candidateMids.length > 0);
  for (const mid of st.candidateMids) assert.equal(mid, st.offerMid);
  assert.deepEqual(st.candidateErrors, []);
  assert.deepEqual(st.errors, []);
  assert.deepEqual(st.streamIds, ['tqv']);

  // Data channels: control and clip-bin echo, the extra one is closed.
  await waitInPage(s, page, () => window.viewerState.channelsOpen.control && window.viewerState.channelsOpen['clip-bin'], null, 10000, 'channels open');
  await s.evaluate(page, () => window.sendOn('control', '{"t":"hello"}'), null, 5000, 'sendOn(control)');
  await waitInPage(s, page, () => window.viewerState.messages.find((m) => m.label === 'control' && m.text === 'echo:{"t":"hello"}'), null, 10000, 'control echo');
  await s.evaluate(page, () => window.sendBinaryOn('clip-bin', 60000), null, 5000, 'sendBinaryOn(clip-bin)');
  await waitInPage(s, page, () => window.viewerState.binaries.find((b) => b.label === 'clip-bin' && b.size === 60000), null, 10000, 'binary echo');
  await waitInPage(s, page, () => window.viewerState.extraClosed, null, 10000, 'extra channel closed');
  const kept = host.events.filter((m) => m.t === 'channel').map((m) => [m.label, m.kept]);
  assert.deepEqual(kept.sort(), [['clip-bin', true], ['control', true], ['extra', false]]);

  // The route of the connection from the adapter's statistics.
  host.send({ t: 'stats' });
  const stats = await host.waitFor((m) => m.t === 'stats', 10000, 'stats');
  assert.ok(stats.route, JSON.stringify(stats.raw));
  assert.equal(stats.route.relay, false);
  assert.ok(stats.route.local && stats.route.remote, JSON.stringify(stats.route));

  // Transport-wide feedback: the answer takes the offer's extension id and
  // feedback type, and the viewer's reports of what arrived come back.
  const twcc = /^a=extmap:(\d+) http:\/\/www\.ietf\.org\/id\/draft-holmer-rmcat-transport-wide-cc-extensions-01$/m;
  const offered = twcc.exec(offer.replace(/\r/g, ''));
  assert.ok(offered, 'the offer asks for transport-wide feedback');
  assert.equal(twcc.exec(answer.sdp.replace(/\r/g, ''))?.[1], offered[1], answer.sdp);
  assert.match(answer.sdp, new RegExp(`a=rtcp-fb:${answer.payload_type} transport-cc`));
  host.send({ t: 'stats' });
  const fed = await host.waitFor((m) => m.t === 'stats' && m !== stats, 10000, 'stats again');
  assert.ok(fed.link && fed.link.reports > 0 && fed.link.received > 0 && fed.link.sent > 0, JSON.stringify(fed.link));
});

test('a picture loss indication from chromium raises the key-frame flag', { skip, timeout: scaled(120000) }, async (t) => {
  // The host throws its first frames away, key frame included, so the
  // decoder has to ask for one before it can show anything.
  const s = files.scope(t);
  const { host, page } = await connect(s, { hostArgs: ['--drop-first', '3'] });
  await host.waitFor((m) => m.t === 'keyframe', 30000, 'key-frame request');
  const v = await waitInPage(s, page, async () => {
    const v = await window.videoStats();
    return v && v.framesDecoded > 0 ? v : null;
  }, null, 30000, 'decoded frame after the key-frame request');
  assert.ok(v.pliCount + v.firCount > 0, JSON.stringify(v));
});

function freePort(host) {
  return new Promise((resolve, reject) => {
    const srv = createNetServer();
    srv.once('error', reject);
    srv.listen(0, host, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// coturn on a port of `ip` found free a moment before (it cannot take port
// 0): a port taken meanwhile by someone else is tried again with another.
async function startTurn(s, ip, secret) {
  const dir = s.temp('tqv-turn-');
  for (let attempt = 1; ; attempt++) {
    const port = await freePort(ip);
    const turnScope = s.scope();
    try {
      const turn = await turnScope.program('/usr/bin/turnserver', [
        '-n', '-v', `--listening-ip=${ip}`, `--listening-port=${port}`, `--relay-ip=${ip}`,
        '--use-auth-secret', `--static-auth-secret=${secret}`, '--realm=tqv.test', '--no-tls', '--no-dtls', '--no-cli',
        '--min-port=49152', '--max-port=65535', `--pidfile=${join(dir, 'pid')}`,
        '--log-file=stdout', '--simple-log',
      ], { name: 'turnserver', ready: new RegExp(`UDP listener opened on: ${ip.replace(/\./g, '\\.')}:${port}\\b`), ms: 10000 });
      return { port, turn };
    } catch (e) {
      await turnScope.close().catch(() => {});
      if (attempt === 3) throw e;
    }
  }
}

test('relay only through coturn gives a relayed route', { skip: skip || skipWithout('/usr/bin/turnserver'), timeout: scaled(120000) }, async (t) => {
  // Both ICE agents gather on the machine's own interfaces, not on loopback,
  // so the TURN server listens on the first non-loopback IPv4 address.
  const ip = Object.values(networkInterfaces()).flat().find((a) => a && a.family === 'IPv4' && !a.internal)?.address;
  if (!ip) { t.skip('no non-loopback IPv4 address'); return; }
  const s = files.scope(t);
  // Time-limited TURN credentials: "expiry:name" and a base64 HMAC, so the
  // colon and base64's "+/=" must survive the TURN URI.
  const secret = randomBytes(16).toString('hex');
  const user = `${Math.floor(Date.now() / 1000) + 3600}:viewer`;
  const credential = createHmac('sha1', secret).update(user).digest('base64');
  const { port, turn } = await startTurn(s, ip, secret);
  const url = `turn:${ip}:${port}?transport=udp`;
  const { host, page } = await connect(s, {
    hostArgs: ['--relay-only', '--ice', url, '--user', user, '--credential', credential],
    viewerOpts: { relayOnly: true, iceServers: [{ urls: [url], username: user, credential }] },
  });
  const v = await waitInPage(s, page, async () => {
    const v = await window.videoStats();
    return v && v.framesDecoded > 5 ? v : null;
  }, null, 30000, 'decoded frames over the relay').catch((e) => { throw new Error(`${e.message}\n${turn.output.slice(-3000)}`); });
  assert.equal(v.localCandidateType, 'relay');
  host.send({ t: 'stats' });
  const stats = await host.waitFor((m) => m.t === 'stats', 10000, 'stats');
  assert.ok(stats.route, JSON.stringify(stats.raw));
  assert.equal(stats.route.relay, true, JSON.stringify(stats.route));
  const st = await s.evaluate(page, viewerState, null, 5000, 'viewerState');
  for (const mid of st.candidateMids) assert.equal(mid, st.offerMid);
  // The host's own policy: it offers relayed candidates only.
  const mine = host.events.filter((m) => m.t === 'candidate').map((m) => m.candidate);
  assert.ok(mine.length > 0);
  for (const c of mine) assert.match(c, / typ relay/);
});

test('time from applied answer to first decoded frame', { skip, timeout: scaled(180000) }, async (t) => {
  const s = files.scope(t);
  const times = [];
  for (let i = 0; i < 3; i++) {
    await s.within(async (run) => {
      const { page } = await connect(run);
      const st = await waitInPage(run, page, () => (window.viewerState.firstFrameAt !== null ? window.viewerState : null), null, 20000, 'first frame');
      times.push(st.firstFrameAt - st.answerAt);
    });
  }
  console.log(`answer applied -> first decoded frame (ms): ${times.map((t) => t.toFixed(0)).join(', ')}`);
  assert.equal(times.length, 3);
});
