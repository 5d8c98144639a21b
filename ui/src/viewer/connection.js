// One connection attempt of the viewer: its own signalling socket, the
// WebRTC peer connection as the offerer, the host's identity checks and the
// password exchange. Knows nothing of the page around it: the page gives
// options and callbacks, and a new object for every attempt.
import { fpSet } from '../crypto/fingerprints.js';
import { parseHostMsg } from './host-messages.js';
import { PieceAssembler, isPiece, messageLimit, splitMessage } from './pieces.js';

export const APP_VERSION = '0.1.12';
export const PING_INTERVAL_MS = 25000;
export const DISCONNECTED_GRACE_MS = 5000;
// The host refuses with auth_denied on "control" and bye on the signalling
// socket at once; the socket is faster. Before auth_ok the bye waits this
// long for the host's own reason (it closes its side 300 ms after it).
export const DENIAL_GRACE_MS = 600;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isDeviceId = (v) => typeof v === 'string' && /^\d{9}$/.test(v);
const errorText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));
// The host writes compact JSON: a transfer message shows its tag verbatim.
const TRANSFER_TAG = /"t":"(xfer|files_)/;

// The `os` of the registrations: inside the application its platform
// ("windows", else "linux" here), "web" in a plain browser.
export function clientOs(desktop, userAgent = '') {
  if (!desktop) return 'web';
  return String(userAgent).includes('Windows') ? 'windows' : 'linux';
}

// Plain ws:// only to this machine: anything else would carry the device key in clear.
export function signalUrlAllowed(url) {
  let u;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol === 'wss:') return true;
  if (u.protocol !== 'ws:') return false;
  const h = u.hostname.replace(/^\[|\]$/g, '');
  return h === 'localhost' || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

// ICE servers: the TURN entry of the server, then the STUN server of the
// settings unless relay-only (none configured: none used).
export function iceConfig(turn, forceRelay, stunUrl) {
  const iceServers = [];
  if (isObject(turn) && Array.isArray(turn.urls) && turn.urls.length > 0) {
    iceServers.push({ urls: turn.urls, username: turn.username, credential: turn.credential });
  }
  if (!forceRelay && typeof stunUrl === 'string' && stunUrl) iceServers.push({ urls: stunUrl });
  return { iceServers, iceTransportPolicy: forceRelay ? 'relay' : 'all', bundlePolicy: 'max-bundle' };
}

// H.264 in packetisation mode 1 first, other H.264 next, the rest after,
// stable within a rank.
export function codecOrder(codecs) {
  const rank = (c) => {
    if (String(c.mimeType).toLowerCase() !== 'video/h264') return 2;
    return /packetization-mode=1/i.test(String(c.sdpFmtpLine ?? '')) ? 0 : 1;
  };
  return codecs.map((c, i) => [rank(c), i, c]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((e) => e[2]);
}

export class ViewerConnection {
  // env: the browser facilities (WebSocket, RTCPeerConnection, MediaStream,
  // RTCRtpReceiver, timers, the window event target), the registration `os`
  // and the STUN URL; the page's globals when absent.
  constructor(o, cb, env = {}) {
    this.o = o;
    this.cb = cb;
    const g = globalThis;
    this.env = {
      WebSocket: g.WebSocket, RTCPeerConnection: g.RTCPeerConnection, MediaStream: g.MediaStream,
      RTCRtpReceiver: g.RTCRtpReceiver, setTimeout: g.setTimeout.bind(g), clearTimeout: g.clearTimeout.bind(g),
      setInterval: g.setInterval.bind(g), clearInterval: g.clearInterval.bind(g),
      dispatch: (name, detail) => g.dispatchEvent?.(new g.CustomEvent(name, { detail })),
      os: 'web', stunUrl: null, ...env,
    };
    this.ws = null;
    this.ping = null;
    this.firstWs = null;
    this.pc = null;
    this.dc = null;
    this.bin = null;
    this.session = null;
    this.turn = null;
    this.pendingIce = [];
    this.remoteSet = false;
    this.closed = false;
    this.authed = false;
    this.serverPub = null;
    this.fpOffer = '';
    this.fpAnswer = '';
    this.signed = false;
    this.legacy = false;
    this.pinTarget = '';
    this.pakeSent = false;
    this.sent = {};
    // Whether the host puts long messages together from pieces (its caps),
    // and the next piece series' id.
    this.hostPieces = false;
    this.pieceId = 1;
    this.pieces = new PieceAssembler();
    this.disconnectTimer = null;
    this.byeTimer = null;
    // Settles once the signalling sockets closed at the end have closed: the
    // server closes one only after reading what came before, the bye too.
    this.left = Promise.resolve();
    // Frames of the socket, and messages of the control channel, each
    // handled one after another, awaited back-end calls included.
    this.signalChain = Promise.resolve();
    this.controlChain = Promise.resolve();
  }

  get binChannel() { return this.bin; }
  get isAuthed() { return this.authed; }

  log(text) {
    try { this.cb.log?.(text); } catch { /* a log line never ends an attempt */ }
  }

  raise(state) { this.cb.state?.(state); }

  // ---- signalling

  start() {
    if (this.closed) return;
    this.raise({ s: 'signaling' });
    if (!this.o.id) {
      this.registerFirst();
      return;
    }
    const ws = this.openSocket();
    if (!ws) return;
    this.ws = ws;
    ws.onopen = async () => {
      this.log('sygnalizacja: połączono, rejestruję podgląd');
      const pub = await this.viewerPub();
      if (this.closed) return;
      this.send({ t: 'register_viewer', v: 1, id: this.o.id, key: this.o.key, name: this.o.name, app: APP_VERSION,
        os: this.env.os, ...(pub ? { pub } : {}) });
      this.ping = this.env.setInterval(() => this.send({ t: 'ping' }), PING_INTERVAL_MS);
    };
    ws.onmessage = (ev) => {
      const text = ev.data;
      this.signalChain = this.signalChain.then(() => this.onSignal(text)).catch((e) => {
        this.log(`sygnalizacja: błąd obsługi: ${errorText(e)}`);
      });
    };
    ws.onerror = () => {
      this.log('sygnalizacja: błąd gniazda');
      if (!this.session) this.fail('network');
    };
    ws.onclose = (ev) => {
      this.log(`sygnalizacja: gniazdo zamknięte (${ev && ev.code})`);
      this.stopPing();
      if (!this.closed && !(this.pc && this.pc.connectionState === 'connected')) this.fail('network');
    };
  }

  // A socket to the signalling URL, or null when the attempt failed.
  openSocket() {
    const url = this.o.signalUrl;
    if (!signalUrlAllowed(url)) {
      if (typeof url === 'string' && url.startsWith('ws:')) this.log('sygnalizacja: adres ws:// poza pętlą zwrotną odrzucony');
      this.fail('network');
      return null;
    }
    try {
      return new this.env.WebSocket(url);
    } catch (e) {
      this.fail('network', errorText(e));
      return null;
    }
  }

  async viewerPub() {
    if (!this.o.trust) return null;
    try {
      const pub = await this.o.trust.viewerPub();
      return typeof pub === 'string' && pub ? pub : null;
    } catch {
      return null;
    }
  }

  registerFirst() {
    const ws = this.openSocket();
    if (!ws) return;
    this.firstWs = ws;
    const done = () => {
      ws.onclose = null;
      ws.onerror = null;
      ws.onmessage = null;
      this.firstWs = null;
      try { ws.close(); } catch { /* already closing */ }
    };
    ws.onopen = async () => {
      const pub = await this.viewerPub();
      if (this.closed) return;
      const msg = { t: 'register', v: 1, id: null, key: this.o.key, name: this.o.name, os: this.env.os, app: APP_VERSION,
        ...(pub ? { pub } : {}) };
      try { ws.send(JSON.stringify(msg)); } catch { /* the close that follows fails the attempt */ }
    };
    ws.onmessage = (ev) => {
      let m;
      try { m = JSON.parse(ev.data); } catch { return; }
      if (!isObject(m)) return;
      if (m.t === 'registered' && typeof m.id === 'string') {
        this.o.id = m.id;
        try { this.o.onRegistered?.(m.id); } catch { /* the page keeps it or not */ }
        done();
        if (!this.closed) this.start();
      } else if (m.t === 'error') {
        done();
        this.fail(m.code === undefined || m.code === null ? 'error' : String(m.code), m.msg === undefined ? undefined : String(m.msg));
      }
    };
    ws.onerror = () => { done(); this.fail('network'); };
    ws.onclose = () => { done(); this.fail('network'); };
  }

  send(message) {
    const ws = this.ws;
    if (!ws || ws.readyState !== 1) return;
    try { ws.send(JSON.stringify(message)); } catch { /* dropped, as on a closed socket */ }
  }

  async onSignal(text) {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (!isObject(m) || typeof m.t !== 'string') return;
    if (m.t !== 'signal' && m.t !== 'ping') {
      this.log(`sygnalizacja: ${m.t}${m.code !== undefined && m.code !== null ? ` ${m.code}` : ''}`);
    }
    switch (m.t) {
      case 'registered_viewer':
        this.turn = isObject(m.turn) ? m.turn : null;
        this.send({ t: 'connect', target: this.o.target, ...(this.o.message ? { message: this.o.message } : {}) });
        break;
      case 'connecting':
        await this.onConnecting(m);
        break;
      case 'signal':
        if (this.session !== null && m.session === this.session) await this.onRemote(isObject(m.data) ? m.data : {});
        break;
      case 'bye':
        if (this.session !== null && m.session === this.session && !this.closed) this.byeArrived(m.reason);
        break;
      case 'error':
        this.fail(m.code === undefined || m.code === null ? 'error' : String(m.code), m.msg === undefined || m.msg === null ? undefined : String(m.msg));
        break;
      case 'ping':
        this.send({ t: 'pong' });
        break;
      case 'update_available':
        this.env.dispatch('tqv-update-available', m.version);
        break;
      default:
        break;
    }
  }

  byeArrived(reason) {
    if (this.authed || !this.dc || this.dc.readyState !== 'open') {
      this.onBye(reason);
      return;
    }
    if (this.byeTimer !== null) return;
    this.byeTimer = this.env.setTimeout(() => {
      this.byeTimer = null;
      if (!this.closed) this.onBye(reason);
    }, DENIAL_GRACE_MS);
  }

  onBye(reason) {
    this.closed = true;
    this.teardown();
    if (reason === 'rejected') this.raise({ s: 'denied', reason: 'rejected' });
    else if (reason === 'failed') this.raise({ s: 'error', code: 'ice' });
    else this.raise({ s: 'ended', reason: typeof reason === 'string' ? reason : 'closed' });
  }

  // ---- identity of the target

  async onConnecting(m) {
    if (this.closed || this.pc) return;
    this.session = typeof m.session === 'string' ? m.session : String(m.session);
    this.serverPub = typeof m.host_pub === 'string' ? m.host_pub : null;
    const reported = isDeviceId(m.host_id) ? m.host_id : null;
    const target = this.o.target;
    if (isDeviceId(target)) {
      this.pinTarget = target;
      if (m.host_id !== undefined && reported !== target) {
        this.identityFail('bad_signature', null);
        return;
      }
    } else {
      this.pinTarget = reported ?? target;
      if (reported && this.o.trust) {
        let answer;
        try {
          answer = await this.o.trust.aliasCheck(target, reported);
        } catch {
          answer = 'changed';
        }
        if (this.closed) return;
        if (answer !== 'same' && answer !== 'first') {
          this.identityFail('alias_changed', reported, target);
          return;
        }
      }
    }
    this.raise({ s: 'connecting' });
    await this.makeOffer();
  }

  identityFail(reason, key, target) {
    if (this.closed) return;
    this.closed = true;
    if (this.session !== null) this.send({ t: 'bye', session: this.session, reason: 'closed' });
    this.teardown();
    this.raise({ s: 'identity', reason, key: key ?? null, target: target ?? (this.pinTarget || this.o.target) });
  }

  fail(code, msg) {
    if (this.closed) return;
    this.closed = true;
    this.teardown();
    this.raise(msg === undefined ? { s: 'error', code } : { s: 'error', code, msg });
  }

  close(reason = 'closed') {
    if (this.closed) return;
    this.closed = true;
    if (this.session !== null) this.send({ t: 'bye', session: this.session, reason });
    this.teardown();
    this.raise({ s: 'ended', reason });
  }

  stopPing() {
    if (this.ping !== null) this.env.clearInterval(this.ping);
    this.ping = null;
  }

  teardown() {
    this.stopPing();
    if (this.disconnectTimer !== null) this.env.clearTimeout(this.disconnectTimer);
    this.disconnectTimer = null;
    if (this.byeTimer !== null) this.env.clearTimeout(this.byeTimer);
    this.byeTimer = null;
    this.authed = false;
    for (const ch of [this.bin, this.dc, this.pc]) {
      try { ch?.close(); } catch { /* already closed */ }
    }
    const closing = [];
    for (const ws of [this.ws, this.firstWs]) {
      if (!ws) continue;
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      if (ws.readyState !== 3 && ws.addEventListener) {
        closing.push(new Promise((resolve) => ws.addEventListener('close', () => resolve(), { once: true })));
      }
      try { ws.close(); } catch { /* already closed */ }
    }
    this.left = Promise.all(closing).then(() => {});
    this.firstWs = null;
  }

  // ---- the peer connection

  async makeOffer() {
    const pc = new this.env.RTCPeerConnection(iceConfig(this.turn, this.o.forceRelay === true, this.env.stunUrl));
    this.pc = pc;
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    this.preferCodecs(transceiver);
    this.dc = pc.createDataChannel('control', { ordered: true });
    this.bin = pc.createDataChannel('clip-bin', { ordered: true });
    this.bin.binaryType = 'arraybuffer';
    this.bin.onmessage = (ev) => this.cb.bin?.(ev);
    this.dc.onopen = () => this.onControlOpen();
    this.dc.onmessage = (ev) => {
      let data = ev.data;
      if (isPiece(data)) {
        const got = this.pieces.take(data);
        if (got.dropped) this.log(`kanał sterowania: długa wiadomość pominięta - ${got.dropped}`);
        if (got.message === undefined) return;
        data = got.message;
      }
      this.controlChain = this.controlChain.then(() => this.onControl(data)).catch((e) => {
        this.log(`kanał sterowania: błąd obsługi: ${errorText(e)}`);
      });
    };
    pc.ontrack = (ev) => this.onTrack(ev);
    pc.onicecandidate = (ev) => {
      if (!ev.candidate || this.session === null) return;
      const c = typeof ev.candidate.toJSON === 'function' ? ev.candidate.toJSON() : ev.candidate;
      this.send({ t: 'signal', session: this.session, data: { candidate: c } });
    };
    pc.onconnectionstatechange = () => this.onPcState();

    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (this.closed) return;
    const sdp = pc.localDescription ? pc.localDescription.sdp : offer.sdp;
    let sig = null;
    if (this.session !== null && sdp && this.o.trust) {
      try { sig = await this.o.trust.signOffer(this.session, sdp); } catch { sig = null; }
      if (this.closed) return;
    }
    const data = { sdp: { type: 'offer', sdp } };
    if (sig) data.dtls_sig = sig;
    this.send({ t: 'signal', session: this.session, data });
  }

  preferCodecs(transceiver) {
    try {
      const caps = this.env.RTCRtpReceiver?.getCapabilities?.('video');
      if (caps && Array.isArray(caps.codecs) && typeof transceiver.setCodecPreferences === 'function') {
        transceiver.setCodecPreferences(codecOrder(caps.codecs));
      }
    } catch {
      // the browser's order stays
    }
  }

  onTrack(ev) {
    const r = ev.receiver;
    if (r) {
      try { if ('jitterBufferTarget' in r) r.jitterBufferTarget = 0; } catch { /* not settable here */ }
      try { if ('playoutDelayHint' in r) r.playoutDelayHint = 0; } catch { /* not settable here */ }
    }
    const stream = (ev.streams && ev.streams[0]) || new this.env.MediaStream([ev.track]);
    this.cb.stream?.(stream);
  }

  onPcState() {
    const pc = this.pc;
    if (!pc || this.closed) return;
    const st = pc.connectionState;
    if (st === 'connected') this.checkDtls();
    else if (st === 'failed') this.fail('ice');
    else if (st === 'disconnected' && this.disconnectTimer === null) {
      this.disconnectTimer = this.env.setTimeout(() => {
        this.disconnectTimer = null;
        if (!this.closed && this.pc && this.pc.connectionState === 'disconnected') this.fail('ice');
      }, DISCONNECTED_GRACE_MS);
    }
  }

  async onRemote(data) {
    const pc = this.pc;
    if (!pc || this.closed) return;
    if (isObject(data.sdp) && data.sdp.type === 'answer') {
      const answerSdp = typeof data.sdp.sdp === 'string' ? data.sdp.sdp : '';
      this.fpOffer = fpSet(pc.localDescription ? pc.localDescription.sdp : '');
      this.fpAnswer = fpSet(answerSdp);
      if (this.o.trust && this.session !== null) {
        let r;
        try {
          r = await this.o.trust.verify({ target: this.pinTarget || this.o.target, session: this.session, answer: answerSdp,
            sig: data.dtls_sig === undefined ? null : data.dtls_sig, serverPub: this.serverPub });
        } catch {
          r = { result: 'bad_signature' }; // an answer nobody could check is not shown
        }
        if (this.closed) return;
        const result = isObject(r) ? r.result : undefined;
        if (result === 'key_changed') {
          this.identityFail('key_changed', typeof r.key === 'string' ? r.key : null);
          return;
        }
        if (result === 'legacy') {
          this.legacy = true;
          this.cb.legacy?.();
        } else if (result === 'ok') {
          this.signed = true;
        } else {
          this.identityFail('bad_signature', null);
          return;
        }
      }
      await pc.setRemoteDescription(data.sdp);
      if (this.closed) return;
      this.remoteSet = true;
      const queued = this.pendingIce;
      this.pendingIce = [];
      for (const c of queued) {
        try { await pc.addIceCandidate(c); } catch { /* a candidate the browser refuses */ }
      }
    } else if (data.candidate !== undefined && data.candidate !== null) {
      if (!this.remoteSet) {
        this.pendingIce.push(data.candidate);
        return;
      }
      try { await pc.addIceCandidate(data.candidate); } catch { /* refused */ }
    }
  }

  // The live certificate must be one the host signed.
  async checkDtls() {
    if (!this.signed || !this.pc) return;
    let cert = null;
    try {
      const report = await this.pc.getStats();
      report.forEach((s) => {
        if (s.type === 'transport' && s.remoteCertificateId && !cert) cert = report.get(s.remoteCertificateId) ?? null;
      });
    } catch {
      return;
    }
    if (!cert || !cert.fingerprint || this.closed) return;
    const entry = `${String(cert.fingerprintAlgorithm).toLowerCase()} ${String(cert.fingerprint).toUpperCase()}`;
    if (!this.fpAnswer.split(',').includes(entry)) this.identityFail('bad_signature', null);
  }

  // ---- the control channel

  // The most one message may hold towards the host: what its SDP announced
  // (the SCTP transport's word), never more than the size every peer takes.
  messageLimit() {
    let announced;
    try { announced = this.pc && this.pc.sctp ? this.pc.sctp.maxMessageSize : undefined; } catch { announced = undefined; }
    return messageLimit(announced);
  }

  // Whether a message can go to the host as it stands: false for one too
  // long for a message when the host takes no pieces, or too long for any.
  fitsControl(message) {
    const parts = splitMessage(JSON.stringify(message), 0, this.messageLimit());
    return parts !== null && (parts.length === 1 || this.hostPieces);
  }

  sendControl(message) {
    const dc = this.dc;
    if (!dc || dc.readyState !== 'open') return false;
    const text = JSON.stringify(message);
    // A message longer than the channel takes would close it: it goes in
    // pieces, or not at all.
    const parts = splitMessage(text, this.pieceId, this.messageLimit());
    if (parts === null || (parts.length > 1 && !this.hostPieces)) return false;
    if (parts.length > 1) this.pieceId += 1;
    try {
      for (const part of parts) dc.send(part);
    } catch {
      return false;
    }
    const t = message && message.t;
    this.sent[t] = (this.sent[t] || 0) + 1;
    return true;
  }

  stats() { return this.pc ? this.pc.getStats() : null; }

  onControlOpen() {
    if (this.closed) return;
    const password = this.o.password;
    if (this.legacy) {
      // A legacy host would read the password in clear: never sent.
      if (password && this.o.passwordManual) {
        this.fail('legacy_password');
        return;
      }
      this.sendControl({ t: 'hello', password: null, name: this.o.name });
      return;
    }
    this.sendControl({ t: 'hello', pake: Boolean(password), name: this.o.name });
  }

  async onControl(data) {
    if (this.closed) return;
    if (typeof data === 'string' && TRANSFER_TAG.test(data)) {
      let m;
      try { m = JSON.parse(data); } catch { return; }
      this.cb.raw?.(m);
      return;
    }
    const m = parseHostMsg(typeof data === 'string' ? data : '');
    if (!m) return;
    switch (m.t) {
      case 'waiting':
        this.raise({ s: 'waiting' });
        this.cb.host?.(m);
        break;
      case 'pake':
        await this.onPake(m.data);
        break;
      case 'auth_ok':
        await this.onAuthOk(m);
        break;
      case 'caps':
        this.hostPieces = m.features.includes('pieces');
        this.cb.host?.(m);
        break;
      case 'auth_denied':
        this.closed = true;
        this.teardown();
        this.raise({ s: 'denied', reason: m.reason });
        this.cb.host?.(m);
        break;
      default:
        this.cb.host?.(m);
    }
  }

  async onPake(challenge) {
    if (!this.o.password || this.pakeSent || this.session === null || !this.signed) return;
    if (!this.o.trust) {
      this.fail('pake_unsupported');
      return;
    }
    this.pakeSent = true;
    try {
      const answer = await this.o.trust.pakeRespond({ session: this.session, password: this.o.password, host: challenge,
        fpOffer: this.fpOffer, fpAnswer: this.fpAnswer });
      if (!this.closed && this.dc && this.dc.readyState === 'open') this.dc.send(JSON.stringify(answer));
    } catch (e) {
      const text = errorText(e);
      this.fail(text.includes('pake_unsupported') ? 'pake_unsupported' : 'pake_failed', text);
    }
  }

  async onAuthOk(m) {
    if (this.pakeSent) {
      let ok = false;
      if (m.pakeConfirm && this.session !== null && this.o.trust) {
        try { ok = (await this.o.trust.pakeConfirmed(this.session, m.pakeConfirm)) === true; } catch { ok = false; }
      }
      if (!ok) {
        this.identityFail('bad_signature', null);
        return;
      }
    }
    if (this.closed) return;
    this.authed = true;
    this.raise({ s: 'connected' });
    this.cb.host?.(m);
  }
}
