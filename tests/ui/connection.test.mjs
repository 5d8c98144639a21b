// ViewerConnection against a scripted signalling socket and a fake peer
// connection: what it sends, in which order, and how every end is raised.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iceConfig, codecOrder, signalUrlAllowed, clientOs, PING_INTERVAL_MS, DENIAL_GRACE_MS } from '../../ui/src/viewer/connection.js';
import { makeConnection, toOffer, toOpen, settle, fakeTrust, ANSWER_SDP, ANSWER_FP, CHALLENGE } from './connection_fakes.mjs';

const last = (list) => list[list.length - 1];

test('register_viewer, connect and the keep-alive', async () => {
  const w = makeConnection({ message: 'Pomóż mi' });
  w.conn.start();
  w.ws().open();
  await settle();
  const reg = w.ws().sent[0];
  assert.deepEqual(Object.keys(reg), ['t', 'v', 'id', 'key', 'name', 'app', 'os', 'pub']);
  assert.deepEqual(reg, { t: 'register_viewer', v: 1, id: '111222333', key: 'device-key', name: 'Viewer', app: '0.1.12', os: 'web', pub: 'VIEWERPUB' });
  w.ws().recv({ t: 'registered_viewer', turn: { urls: ['turn:t.test'], username: 'u', credential: 'c' } });
  await settle();
  assert.deepEqual(w.ws().sent[1], { t: 'connect', target: '123456789', message: 'Pomóż mi' });
  assert.deepEqual(w.conn.turn, { urls: ['turn:t.test'], username: 'u', credential: 'c' });

  w.timers.advance(PING_INTERVAL_MS - 1);
  assert.equal(w.ws().sent.length, 2);
  w.timers.advance(1);
  w.timers.advance(PING_INTERVAL_MS);
  assert.deepEqual(w.ws().tags().slice(2), ['ping', 'ping']);
  w.ws().recv({ t: 'ping' });
  await settle();
  assert.equal(last(w.ws().tags()), 'pong');
  assert.deepEqual(w.logs, ['sygnalizacja: połączono, rejestruję podgląd', 'sygnalizacja: registered_viewer']);

  w.ws().recv({ t: 'update_available', version: '0.2.0' });
  await settle();
  assert.deepEqual(w.events, [['tqv-update-available', '0.2.0']]);
});

test('without a public key no pub is sent; an empty message is left out', async () => {
  const w = makeConnection({ message: '' }, { trust: fakeTrust({ viewerPub: async () => { throw new Error('no key'); } }) });
  w.conn.start();
  w.ws().open();
  await settle();
  assert.equal('pub' in w.ws().sent[0], false);
  w.ws().recv({ t: 'registered_viewer' });
  await settle();
  assert.deepEqual(w.ws().sent[1], { t: 'connect', target: '123456789' });
});

test('a page without a device id registers first, then as a viewer', async () => {
  const w = makeConnection({ id: null });
  w.conn.start();
  const first = w.ws();
  first.open();
  await settle();
  assert.deepEqual(first.sent, [{ t: 'register', v: 1, id: null, key: 'device-key', name: 'Viewer', os: 'web', app: '0.1.12', pub: 'VIEWERPUB' }]);
  first.recv('not json');
  first.recv({ t: 'registered', id: '555666777' });
  assert.deepEqual(w.registered, ['555666777']);
  assert.ok(first.closedByPage);
  assert.equal(w.sockets.length, 2);
  w.ws().open();
  await settle();
  assert.equal(w.ws().sent[0].t, 'register_viewer');
  assert.equal(w.ws().sent[0].id, '555666777');
  assert.deepEqual(w.kinds(), ['signaling', 'signaling']);

  // An error on the first socket fails the attempt with the server's code.
  const e = makeConnection({ id: null });
  e.conn.start();
  e.ws().open();
  await settle();
  e.ws().recv({ t: 'error', code: 'rate_limited', msg: 'za dużo' });
  assert.deepEqual(e.states.at(-1), { s: 'error', code: 'rate_limited', msg: 'za dużo' });
  // A close before an answer: network.
  const c = makeConnection({ id: null });
  c.conn.start();
  c.ws().drop();
  assert.deepEqual(c.states.at(-1), { s: 'error', code: 'network' });
});

test('plain ws:// only to loopback', async () => {
  for (const [url, ok] of [['ws://127.0.0.1:9000', true], ['ws://localhost/ws', true], ['ws://[::1]:1/', true],
    ['wss://signal.example/ws', true], ['ws://signal.example/ws', false], ['ws://10.0.0.1/', false], ['http://127.0.0.1/', false]]) {
    assert.equal(signalUrlAllowed(url), ok, url);
  }
  const w = makeConnection({ signalUrl: 'ws://signal.example/ws' });
  w.conn.start();
  assert.equal(w.sockets.length, 0);
  assert.deepEqual(w.states.at(-1), { s: 'error', code: 'network' });
  assert.ok(w.logs.includes('sygnalizacja: adres ws:// poza pętlą zwrotną odrzucony'));
  assert.equal(clientOs(true, 'Mozilla/5.0 (X11; Linux x86_64)'), 'linux');
  assert.equal(clientOs(true, 'Mozilla/5.0 (Windows NT 10.0)'), 'windows');
  assert.equal(clientOs(false, 'Windows'), 'web');
});

test('the server\'s bye and error end the attempt by their reason', async () => {
  const cases = [
    [{ reason: 'rejected' }, { s: 'denied', reason: 'rejected' }],
    [{ reason: 'failed' }, { s: 'error', code: 'ice' }],
    [{ reason: 'replaced' }, { s: 'ended', reason: 'replaced' }],
    [{}, { s: 'ended', reason: 'closed' }],
  ];
  for (const [bye, want] of cases) {
    const w = makeConnection();
    await toOffer(w);
    w.ws().recv({ t: 'bye', session: 'OTHER', reason: 'rejected' });
    await settle();
    assert.equal(w.conn.closed, false, 'a bye of another session changes nothing');
    w.ws().recv({ t: 'bye', session: 'S1', ...bye });
    await settle();
    assert.deepEqual(w.states.at(-1), want);
    assert.ok(!w.ws().tags().includes('bye'), 'no bye back');
    assert.ok(w.pc().closedByPage && w.ws().closedByPage && w.ws().onclose === null);
  }
  const e = makeConnection();
  await toOffer(e);
  e.ws().recv({ t: 'error', msg: 'coś' });
  await settle();
  assert.deepEqual(e.states.at(-1), { s: 'error', code: 'error', msg: 'coś' });
  assert.ok(e.logs.includes('sygnalizacja: error'));
  const c = makeConnection();
  await toOffer(c);
  c.ws().recv({ t: 'error', code: 'offline' });
  await settle();
  assert.ok(c.logs.includes('sygnalizacja: error offline'));
});

test('a bye before auth_ok waits a moment for the host\'s own reason', async () => {
  // The host's auth_denied wins over the bye that it sent at the same time.
  const w = makeConnection({ password: 'pw' });
  await toOpen(w);
  w.ws().recv({ t: 'bye', session: 'S1', reason: 'rejected' });
  await settle();
  assert.equal(w.conn.closed, false);
  w.dc().recv({ t: 'auth_denied', reason: 'bad_password' });
  await settle();
  assert.deepEqual(w.states.at(-1), { s: 'denied', reason: 'bad_password' });
  w.timers.advance(DENIAL_GRACE_MS);
  assert.equal(w.states.filter((s) => s.s === 'denied').length, 1);
  // Without it, the bye decides after the wait.
  const b = makeConnection();
  await toOpen(b);
  b.ws().recv({ t: 'bye', session: 'S1', reason: 'timeout' });
  await settle();
  b.timers.advance(DENIAL_GRACE_MS - 1);
  assert.equal(b.conn.closed, false);
  b.timers.advance(1);
  assert.deepEqual(b.states.at(-1), { s: 'ended', reason: 'timeout' });
  // A running session ends at once.
  const r = makeConnection();
  await toOpen(r);
  r.dc().recv({ t: 'auth_ok' });
  await settle();
  r.ws().recv({ t: 'bye', session: 'S1', reason: 'signal_lost' });
  await settle();
  assert.deepEqual(r.states.at(-1), { s: 'ended', reason: 'signal_lost' });
});

test('signals of another session change nothing; candidates before the answer are applied after it in order', async () => {
  const w = makeConnection();
  await toOffer(w);
  const offer = w.ws().sent.find((m) => m.t === 'signal');
  assert.deepEqual(offer.data.sdp.type, 'offer');
  assert.equal(offer.data.dtls_sig.v, 1);
  w.ws().recv({ t: 'signal', session: 'OTHER', data: { sdp: { type: 'answer', sdp: ANSWER_SDP } } });
  w.ws().recv({ t: 'signal', session: 'S1', data: { candidate: { candidate: 'c1' } } });
  w.ws().recv({ t: 'signal', session: 'S1', data: { candidate: { candidate: 'c2', refuse: true } } });
  w.ws().recv({ t: 'signal', session: 'S1', data: { candidate: { candidate: 'c3' } } });
  await settle();
  assert.equal(w.pc().remoteDescription, null);
  assert.deepEqual(w.pc().added, []);
  w.ws().recv({ t: 'signal', session: 'S1', data: { sdp: { type: 'answer', sdp: ANSWER_SDP }, dtls_sig: { v: 1, fp: ANSWER_FP, sig: 's' } } });
  w.ws().recv({ t: 'signal', session: 'S1', data: { candidate: { candidate: 'c4' } } });
  await settle();
  assert.equal(w.pc().remoteDescription.sdp, ANSWER_SDP);
  assert.deepEqual(w.pc().added.map((c) => c.candidate), ['c1', 'c3', 'c4']);
  const verify = w.trust.calls.find((c) => c[0] === 'verify')[1];
  assert.deepEqual(verify, { target: '123456789', session: 'S1', answer: ANSWER_SDP, sig: { v: 1, fp: ANSWER_FP, sig: 's' }, serverPub: 'HOSTPUB' });
  assert.equal(w.conn.fpAnswer, ANSWER_FP);
  assert.equal(w.conn.fpOffer, 'sha-256 AA:BB');

  // Local candidates go out one by one; the end of gathering sends nothing.
  const before = w.ws().sent.length;
  w.pc().localCandidate({ candidate: 'l1', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' });
  w.pc().onicecandidate({ candidate: null });
  assert.equal(w.ws().sent.length, before + 1);
  assert.deepEqual(last(w.ws().sent), { t: 'signal', session: 'S1', data: { candidate: { candidate: 'l1', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' } } });
});

test('the offer: recvonly video, "control" then "clip-bin", ICE servers; an unsigned offer when signing fails', async () => {
  const w = makeConnection({ forceRelay: true }, { trust: fakeTrust({ signOffer: async () => { throw new Error('x'); } }) });
  w.conn.start();
  w.ws().open();
  await settle();
  w.ws().recv({ t: 'registered_viewer', turn: { urls: ['turn:t.test:3478'], username: 'u', credential: 'c', extra: 1 } });
  w.ws().recv({ t: 'connecting', session: 'S1', host_pub: 'HOSTPUB', host_id: '123456789' });
  await settle();
  const pc = w.pc();
  assert.deepEqual(pc.config, { iceServers: [{ urls: ['turn:t.test:3478'], username: 'u', credential: 'c' }], iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle' });
  assert.deepEqual(pc.transceiver.init, { direction: 'recvonly' });
  assert.deepEqual(Object.keys(pc.channels), ['control', 'clip-bin']);
  assert.deepEqual(pc.channels.control.opts, { ordered: true });
  assert.equal(pc.channels['clip-bin'].binaryType, 'arraybuffer');
  const offer = w.ws().sent.find((m) => m.t === 'signal');
  assert.deepEqual(offer.data, { sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
  assert.deepEqual(w.kinds(), ['signaling', 'connecting']);

  assert.deepEqual(iceConfig(null, false, 'stun:stun.test:19302').iceServers, [{ urls: 'stun:stun.test:19302' }]);
  assert.deepEqual(iceConfig({ urls: [] }, false, '').iceServers, []);
  const order = codecOrder([
    { mimeType: 'video/VP8' }, { mimeType: 'video/H264', sdpFmtpLine: 'packetization-mode=0' }, { mimeType: 'video/rtx' },
    { mimeType: 'video/h264', sdpFmtpLine: 'profile-level-id=42e01f;Packetization-Mode=1' }, { mimeType: 'video/H264', sdpFmtpLine: 'packetization-mode=1;a' },
  ]);
  assert.deepEqual(order.map((c) => `${c.mimeType} ${c.sdpFmtpLine ?? ''}`), [
    'video/h264 profile-level-id=42e01f;Packetization-Mode=1', 'video/H264 packetization-mode=1;a', 'video/H264 packetization-mode=0',
    'video/VP8 ', 'video/rtx ']);
});

test('identity of the target: reported ids and aliases', async () => {
  // A 9-digit target and another (or a malformed) host id: no offer, bye "closed".
  for (const host_id of ['999888777', '12345', null]) {
    const w = makeConnection();
    await toOffer(w, { host_id });
    assert.deepEqual(w.states.at(-1), { s: 'identity', reason: 'bad_signature', key: null, target: '123456789' });
    assert.equal(w.peers.length, 0);
    assert.deepEqual(last(w.ws().sent), { t: 'bye', session: 'S1', reason: 'closed' });
  }
  // An alias without a reported id: pinned under the alias, no alias check.
  const a = makeConnection({ target: 'anna@fl' });
  await toOffer(a, { host_id: undefined });
  assert.equal(a.conn.pinTarget, 'anna@fl');
  assert.ok(!a.trust.calls.some((c) => c[0] === 'aliasCheck'));
  assert.equal(a.kinds().at(-1), 'connecting');
  // With one: checked; "first" goes on and pins under the id.
  const b = makeConnection({ target: 'anna@fl' });
  await toOffer(b, { host_id: '444555666' });
  assert.deepEqual(b.trust.calls.find((c) => c[0] === 'aliasCheck'), ['aliasCheck', 'anna@fl', '444555666']);
  assert.equal(b.conn.pinTarget, '444555666');
  assert.equal(b.peers.length, 1);
  // "changed": the alias leads elsewhere now.
  for (const check of [async () => 'changed', async () => { throw new Error('store'); }]) {
    const c = makeConnection({ target: 'anna@fl' }, { trust: fakeTrust({ aliasCheck: check }) });
    await toOffer(c, { host_id: '444555666' });
    assert.deepEqual(c.states.at(-1), { s: 'identity', reason: 'alias_changed', key: '444555666', target: 'anna@fl' });
    assert.equal(c.peers.length, 0);
  }
});

test('the answer check: key changed, bad or missing binding, a back-end that throws', async () => {
  const outcomes = [
    [async () => ({ result: 'key_changed', key: 'NEWKEY' }), { s: 'identity', reason: 'key_changed', key: 'NEWKEY', target: '123456789' }],
    [async () => ({ result: 'bad_signature' }), { s: 'identity', reason: 'bad_signature', key: null, target: '123456789' }],
    [async () => { throw new Error('native'); }, { s: 'identity', reason: 'bad_signature', key: null, target: '123456789' }],
    [async () => ({ result: 'what' }), { s: 'identity', reason: 'bad_signature', key: null, target: '123456789' }],
  ];
  for (const [verify, want] of outcomes) {
    const w = makeConnection({}, { trust: fakeTrust({ verify }) });
    await toOffer(w);
    w.ws().recv({ t: 'signal', session: 'S1', data: { sdp: { type: 'answer', sdp: ANSWER_SDP } } });
    await settle();
    assert.deepEqual(w.states.at(-1), want);
    assert.equal(w.pc().remoteDescription, null, 'no unchecked answer is applied');
    assert.deepEqual(last(w.ws().sent), { t: 'bye', session: 'S1', reason: 'closed' });
    assert.equal(w.trust.calls.find((c) => c[0] === 'verify')[1].sig, null);
  }
});

test('legacy hosts: hello without the password, a typed one refused', async () => {
  const legacy = () => fakeTrust({ verify: async () => ({ result: 'legacy' }) });
  const kept = makeConnection({ password: 'remembered-pw' }, { trust: legacy() });
  await toOpen(kept);
  assert.equal(kept.legacy, 1);
  assert.deepEqual(kept.dc().messages(), [{ t: 'hello', password: null, name: 'Viewer' }]);
  // Its key exchange challenge gets no answer.
  kept.dc().recv(CHALLENGE);
  await settle();
  assert.equal(kept.dc().sent.length, 1);
  assert.ok(!kept.trust.calls.some((c) => c[0] === 'pakeRespond'));

  const typed = makeConnection({ password: 'typed-pw', passwordManual: true }, { trust: legacy() });
  await toOpen(typed);
  assert.deepEqual(typed.dc().sent, []);
  assert.deepEqual(typed.states.at(-1), { s: 'error', code: 'legacy_password' });
  assert.ok(!typed.ws().tags().includes('bye'));

  const plain = makeConnection({ password: null });
  await toOpen(plain);
  assert.deepEqual(plain.dc().messages(), [{ t: 'hello', pake: false, name: 'Viewer' }]);
  assert.deepEqual(plain.conn.sent, { hello: 1 });
});

test('the key exchange and auth_ok', async () => {
  const w = makeConnection({ password: 'secret-pw' });
  await toOpen(w);
  assert.deepEqual(w.dc().messages(), [{ t: 'hello', pake: true, name: 'Viewer' }]);
  w.dc().recv(CHALLENGE);
  w.dc().recv(CHALLENGE); // a second challenge gets no second answer
  await settle();
  const respond = w.trust.calls.filter((c) => c[0] === 'pakeRespond');
  assert.equal(respond.length, 1);
  assert.deepEqual(respond[0][1], { session: 'S1', password: 'secret-pw', host: CHALLENGE, fpOffer: 'sha-256 AA:BB', fpAnswer: ANSWER_FP });
  assert.deepEqual(w.dc().messages()[1], { t: 'pake', msg: 'VMSG', confirm: 'VCONF' });
  assert.deepEqual(w.conn.sent, { hello: 1 }, 'the answer is not counted');
  w.dc().recv({ t: 'auth_ok', perm: { input: true }, screens: [], active: 0, pake_confirm: 'HOSTCONF' });
  w.dc().recv({ t: 'caps', features: ['chat'] });
  await settle();
  assert.equal(w.kinds().at(-1), 'connected');
  assert.equal(w.conn.isAuthed, true);
  assert.deepEqual(w.host.map((m) => m.t), ['auth_ok', 'caps']);

  // auth_ok after an answer: without a confirmation, with a wrong one, or
  // when the back-end throws.
  for (const auth of [{ t: 'auth_ok' }, { t: 'auth_ok', pake_confirm: 'WRONG' }, { t: 'auth_ok', pake_confirm: 'THROW' }]) {
    const v = makeConnection({ password: 'pw' }, { trust: fakeTrust({ pakeConfirmed: async (s, c) => { if (c === 'THROW') throw new Error('x'); return false; } }) });
    await toOpen(v);
    v.dc().recv(CHALLENGE);
    await settle();
    v.dc().recv(auth);
    await settle();
    assert.deepEqual(v.states.at(-1), { s: 'identity', reason: 'bad_signature', key: null, target: '123456789' }, JSON.stringify(auth));
    assert.equal(v.conn.isAuthed, false);
    assert.deepEqual(v.host, []);
  }
  // Without a key exchange the same auth_ok is accepted.
  const u = makeConnection();
  await toOpen(u);
  u.dc().recv({ t: 'auth_ok' });
  await settle();
  assert.equal(u.kinds().at(-1), 'connected');
});

test('key exchange failures are told apart', async () => {
  const cases = [
    ['pake_unsupported: no module', 'pake_unsupported'],
    ['pake: parametry poza limitem', 'pake_failed'],
    [new Error('memory cost is too small'), 'pake_failed'],
  ];
  for (const [err, code] of cases) {
    const w = makeConnection({ password: 'pw' }, { trust: fakeTrust({ pakeRespond: async () => { throw err; } }) });
    await toOpen(w);
    w.dc().recv(CHALLENGE);
    await settle();
    assert.deepEqual(w.states.at(-1), { s: 'error', code, msg: typeof err === 'string' ? err : err.message });
  }
  // A challenge with no session-level trust back-end.
  const n = makeConnection({ password: 'pw', trust: null });
  await toOpen(n);
  n.dc().recv(CHALLENGE);
  await settle();
  assert.deepEqual(n.dc().messages(), [{ t: 'hello', pake: true, name: 'Viewer' }]);
  assert.notEqual(n.kinds().at(-1), 'connected', 'an unchecked host gets no exchange');
});

test('host messages: waiting, auth_denied, transfers, binary and unknown ones', async () => {
  const w = makeConnection();
  await toOpen(w);
  w.dc().recv({ t: 'waiting', reason: 'own_devices_off' });
  w.dc().recv('{"t":"xfer_progress","id":"a","n":1}');
  w.dc().recv('{"t":"files_offer", broken');
  w.dc().recv(new ArrayBuffer(4));
  w.dc().recv({ t: 'recording' });
  w.dc().recv({ t: 'chat', text: 'hej' });
  await settle();
  assert.equal(w.kinds().at(-1), 'waiting');
  assert.deepEqual(w.raw, [{ t: 'xfer_progress', id: 'a', n: 1 }]);
  assert.deepEqual(w.host, [{ t: 'waiting', reason: 'own_devices_off' }, { t: 'chat', text: 'hej' }]);
  w.dc().recv({ t: 'auth_denied', reason: 'bad_password' });
  await settle();
  assert.deepEqual(w.states.at(-1), { s: 'denied', reason: 'bad_password' });
  assert.equal(w.host.at(-1).t, 'auth_denied');
  assert.ok(w.pc().closedByPage && w.dc().readyState === 'closed');
  // Nothing after the end.
  w.conn.close();
  assert.equal(w.states.at(-1).s, 'denied');
  assert.ok(!w.ws().tags().includes('bye'));
});

test('sendControl, close and the peer connection\'s own ends', async () => {
  const w = makeConnection();
  await toOffer(w);
  assert.equal(w.conn.sendControl({ t: 'mm', x: 0, y: 0 }), false);
  assert.deepEqual(w.conn.sent, {});
  w.ws().recv({ t: 'signal', session: 'S1', data: { sdp: { type: 'answer', sdp: ANSWER_SDP }, dtls_sig: { v: 1, fp: ANSWER_FP, sig: 's' } } });
  await settle();
  w.dc().open();
  assert.equal(w.conn.sendControl({ t: 'mm', x: 0.5, y: 0.5 }), true);
  assert.deepEqual(w.conn.sent, { hello: 1, mm: 1 });
  assert.equal(w.conn.binChannel, w.pc().channels['clip-bin']);

  // Disconnected for a moment: nothing; for 5 s: "ice".
  w.pc().setState('disconnected');
  w.timers.advance(4000);
  w.pc().setState('connected');
  w.timers.advance(2000);
  assert.notEqual(w.kinds().at(-1), 'error');
  w.pc().setState('disconnected');
  w.timers.advance(5000);
  assert.deepEqual(w.states.at(-1), { s: 'error', code: 'ice' });

  // A connected session outlives its signalling socket; before, it fails.
  const c = makeConnection();
  await toOpen(c);
  c.pc().connectionState = 'connected';
  c.ws().drop(1006);
  assert.equal(c.conn.closed, false);
  assert.ok(c.logs.includes('sygnalizacja: gniazdo zamknięte (1006)'));
  const d = makeConnection();
  await toOffer(d);
  d.ws().drop(1001);
  assert.deepEqual(d.states.at(-1), { s: 'error', code: 'network' });
  // A socket error before a session fails; after one it ends nothing.
  const e = makeConnection();
  e.conn.start();
  e.ws().onerror();
  assert.deepEqual(e.states.at(-1), { s: 'error', code: 'network' });

  // close: bye with the page's reason, "ended", and never twice.
  const f = makeConnection();
  await toOffer(f);
  f.conn.close('closed');
  f.conn.close('closed');
  assert.deepEqual(f.ws().sent.filter((m) => m.t === 'bye'), [{ t: 'bye', session: 'S1', reason: 'closed' }]);
  assert.deepEqual(f.states.filter((s) => s.s === 'ended'), [{ s: 'ended', reason: 'closed' }]);
  assert.equal(f.timers.pending(), 0, 'the keep-alive stopped');
});

test('the live certificate must be one of the signed fingerprints', async () => {
  const report = (fp) => new Map([['T', { type: 'transport', remoteCertificateId: 'C' }], ['C', { type: 'certificate', fingerprintAlgorithm: 'SHA-256', fingerprint: fp }]]);
  const good = makeConnection();
  await toOpen(good);
  good.pc().report = report('cc:dd');
  good.pc().setState('connected');
  await settle();
  assert.equal(good.conn.closed, false);
  const bad = makeConnection();
  await toOpen(bad);
  bad.pc().report = report('EE:FF');
  bad.pc().setState('connected');
  await settle();
  assert.deepEqual(bad.states.at(-1), { s: 'identity', reason: 'bad_signature', key: null, target: '123456789' });
  // No certificate entry: nothing is checked.
  const none = makeConnection();
  await toOpen(none);
  none.pc().report = new Map([['T', { type: 'transport' }]]);
  none.pc().setState('connected');
  await settle();
  assert.equal(none.conn.closed, false);
});

test('a server ping during a slow answer check is answered right after it', async () => {
  let release;
  const w = makeConnection({}, { trust: fakeTrust({ verify: () => new Promise((r) => { release = () => r({ result: 'ok', first: false }); }) }) });
  await toOffer(w);
  w.ws().recv({ t: 'signal', session: 'S1', data: { sdp: { type: 'answer', sdp: ANSWER_SDP }, dtls_sig: {} } });
  w.ws().recv({ t: 'ping' });
  await settle();
  assert.ok(!w.ws().tags().includes('pong'), 'the ping waits for the answer check');
  release();
  await settle();
  assert.equal(last(w.ws().tags()), 'pong');
  assert.ok(w.pc().remoteDescription);
});
