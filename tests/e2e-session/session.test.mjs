// The first full road of a session: headless Chromium as the viewer, the
// loopback signalling server, and the host core (host service, signalling
// client, session tasks) in tests/e2e-session/session_host.cpp on a fake
// display. The viewer signs its offer's binding, the host answers with a
// signed answer, accepts the viewer and streams H.264.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, skipWithout, built, chromiumPath, scaled } from '../support/harness.mjs';
import { sessionRig, connectViewer } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = skipWithout(hostBinary, chromiumPath);

const WIDTH = 640;
const HEIGHT = 360;

const files = fileScope('e2e-session');
const rig = sessionRig(files, { skip });

const viewerState = () => window.viewerState;
const waitInPage = (s, page, fn, arg, ms, what) => s.waitInPage(page, fn, { arg, ms, what, describe: viewerState });

// A host registered with the signalling server and a viewer page that has
// sent its offer; both stopped when `s` closes.
const connect = (s, { hostArgs = [], viewerOpts = {} } = {}) => connectViewer(s, {
  ...rig, binary: hostBinary, viewerOpts,
  hostArgs: ['--width', String(WIDTH), '--height', String(HEIGHT), ...hostArgs],
});

const decoded = (s, page, atLeast = 1, ms = 30000) => waitInPage(s, page, async (n) => {
  const v = await window.videoStats();
  return v && v.framesDecoded >= n ? v : null;
}, atLeast, ms, `${atLeast} decoded frames`);

test('chromium sees the host screen: signed offer and answer, channels, candidates', { skip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const { host, page } = await connect(s);
  const first = await decoded(s, page, 1);
  const later = await decoded(s, page, first.framesDecoded + 10);
  assert.equal(later.width, WIDTH);
  assert.equal(later.height, HEIGHT);

  const st = await s.evaluate(page, viewerState, null, 5000, 'viewerState');
  assert.ok(st.hostPub, 'the signalling server passes the host key');
  assert.equal(st.answerSig, 'ok');
  assert.ok(st.candidateMids.length > 0);
  for (const mid of st.candidateMids) assert.equal(mid, st.offerMid);
  assert.deepEqual(st.candidateErrors, []);
  assert.deepEqual(st.errors, []);

  // The viewer's hello reached the host service, which asked, and the
  // accept authorised the session: auth_ok and caps came over "control".
  await host.waitFor((m) => m.t === 'incoming', 10000, 'incoming');
  await waitInPage(s, page, () => window.viewerState.control.some((m) => m.t === 'caps'), null, 10000, 'caps');
  const kinds = (await s.evaluate(page, viewerState, null, 5000, 'viewerState')).control.map((m) => m.t);
  assert.ok(kinds.indexOf('auth_ok') >= 0 && kinds.indexOf('auth_ok') < kinds.indexOf('caps'), JSON.stringify(kinds));
  await waitInPage(s, page, () => window.viewerState.extraClosed, null, 10000, 'extra channel closed');
  assert.ok(st.channelsOpen['clip-bin']);

  // Every RTP packet sent without a configured pipeline latency costs the
  // host a warning line from the RTP session (hundreds a second). A few
  // more seconds of video, and the host's log holds none.
  await decoded(s, page, later.framesDecoded + 60);
  const noRunningTime = host.stderr.match(/Can't determine running time/g) ?? [];
  assert.equal(noRunningTime.length, 0, host.tail());
});

test('an offer with a wrong binding gets no answer', { skip, timeout: scaled(60000) }, async (t) => {
  const s = files.scope(t);
  for (const viewerOpts of [{ tamper: true }, { noSig: true }]) {
    await s.within(async (run) => {
      const { host, page } = await connect(run, { viewerOpts });
      const ended = await host.waitFor((m) => m.t === 'session_ended', 20000, 'session end');
      assert.ok(ended.reason, JSON.stringify(ended));
      await run.wait(new Promise((r) => setTimeout(r, 500)), 1000, 'a late answer');
      const st = await run.evaluate(page, viewerState, null, 5000, 'viewerState');
      assert.equal(st.answerSig, null, 'no answer reached the viewer');
      assert.match(host.stderr, /podpis DTLS podgladu nieprawidlowy \((BadSignature|Missing)\)/);
    });
  }
});

test('a key-frame request from chromium yields an IDR', { skip, timeout: scaled(120000) }, async (t) => {
  // The encoded frames of the first 1.5 s, key frame included, are thrown
  // away, so the decoder has nothing to start from and asks for a key frame.
  const s = files.scope(t);
  const { host, page } = await connect(s, { hostArgs: ['--drop-ms', '1500'] });
  const v = await decoded(s, page, 1, 40000);
  assert.ok(v.pliCount + v.firCount > 0, JSON.stringify(v));
  const idr = await host.waitFor((m) => m.t === 'key' && m.forced && !m.dropped, 10000, 'requested key frame');
  assert.equal(idr.idr, true);
});

test('time from accept to first decoded frame', { skip, timeout: scaled(180000) }, async (t) => {
  const s = files.scope(t);
  const times = [];
  for (let i = 0; i < 3; i++) {
    await s.within(async (run) => {
      const { host, page } = await connect(run);
      const accepted = await host.waitFor((m) => m.t === 'accept_at', 20000, 'accept');
      const st = await waitInPage(run, page, () => (window.viewerState.firstFrameAt !== null ? window.viewerState : null), null, 30000, 'first frame');
      times.push(st.firstFrameAt - accepted.at);
    });
  }
  console.log(`accept -> first decoded frame (ms): ${times.join(', ')}`);
  assert.equal(times.length, 3);
});
