// Scripted stand-ins for the browser pieces a ViewerConnection uses: a
// WebSocket the test opens and feeds, a peer connection whose channels and
// state the test drives, manual timers, and a TrustBackend with call log.
import { ViewerConnection } from '../../ui/src/viewer/connection.js';

export const OFFER_SDP = 'v=0\r\na=fingerprint:sha-256 aa:bb\r\na=mid:0\r\n';
export const ANSWER_SDP = 'v=0\r\na=fingerprint:SHA-256 cc:dd\r\n';
export const ANSWER_FP = 'sha-256 CC:DD';

// Lets promise chains and awaited fakes run out.
export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}

export class FakeSocket {
  constructor(url, world) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closedByPage = false;
    world.sockets.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close() { this.closedByPage = true; this.readyState = 3; }
  open() { this.readyState = 1; this.onopen?.(); }
  recv(msg) { this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) }); }
  drop(code = 1006) { this.readyState = 3; this.onclose?.({ code }); }
  tags() { return this.sent.map((m) => m.t); }
}

export class FakeChannel {
  constructor(label, opts) {
    this.label = label;
    this.opts = opts;
    this.readyState = 'connecting';
    this.sent = [];
  }
  send(text) { this.sent.push(text); }
  close() { this.readyState = 'closed'; }
  open() { this.readyState = 'open'; this.onopen?.(); }
  recv(data) { this.onmessage?.({ data: typeof data === 'string' || data instanceof ArrayBuffer ? data : JSON.stringify(data) }); }
  messages() { return this.sent.map((t) => JSON.parse(t)); }
}

export class FakePeer {
  constructor(config, world) {
    this.config = config;
    this.connectionState = 'new';
    this.channels = {};
    this.added = [];
    this.localDescription = null;
    this.remoteDescription = null;
    this.report = new Map();
    this.closedByPage = false;
    world.peers.push(this);
  }
  addTransceiver(kind, init) {
    this.transceiver = { kind, init, setCodecPreferences: (c) => { this.codecs = c; } };
    return this.transceiver;
  }
  createDataChannel(label, opts) {
    const ch = new FakeChannel(label, opts);
    this.channels[label] = ch;
    return ch;
  }
  async createOffer() { return { type: 'offer', sdp: OFFER_SDP }; }
  async setLocalDescription(d) { this.localDescription = d; }
  async setRemoteDescription(d) { this.remoteDescription = d; }
  async addIceCandidate(c) {
    if (c && c.refuse) throw new Error('refused');
    this.added.push(c);
  }
  async getStats() { return this.report; }
  close() { this.closedByPage = true; this.connectionState = 'closed'; }
  setState(s) { this.connectionState = s; this.onconnectionstatechange?.(); }
  // A candidate of the local side, as the browser reports it.
  localCandidate(c) { this.onicecandidate?.({ candidate: c }); }
}

// Timers that run only when the test moves the clock.
export class ManualTimers {
  constructor() { this.now = 0; this.timers = []; this.nextId = 1; }
  setTimeout(fn, ms) { const id = this.nextId++; this.timers.push({ id, at: this.now + ms, fn }); return id; }
  setInterval(fn, ms) { const id = this.nextId++; this.timers.push({ id, at: this.now + ms, fn, every: ms }); return id; }
  clear(id) { this.timers = this.timers.filter((t) => t.id !== id); }
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.now = due.at;
      if (due.every) due.at += due.every;
      else this.clear(due.id);
      due.fn();
    }
    this.now = end;
  }
  pending() { return this.timers.length; }
}

// A TrustBackend whose answers a test may replace; every call is logged.
export function fakeTrust(overrides = {}) {
  const calls = [];
  const base = {
    viewerPub: async () => 'VIEWERPUB',
    signOffer: async (session, sdp) => ({ v: 1, fp: 'sha-256 AA:BB', sig: `sig-${session}-${sdp.length}` }),
    verify: async () => ({ result: 'ok', first: true }),
    repin: async () => undefined,
    aliasCheck: async () => 'first',
    aliasPin: async () => undefined,
    pakeRespond: async () => ({ t: 'pake', msg: 'VMSG', confirm: 'VCONF' }),
    pakeConfirmed: async (session, confirm) => confirm === 'HOSTCONF',
    ...overrides,
  };
  const trust = { calls };
  for (const [name, fn] of Object.entries(base)) {
    trust[name] = (...args) => { calls.push([name, ...args]); return fn(...args); };
  }
  return trust;
}

export const CHALLENGE = { t: 'pake', alg: 'argon2id', m: 19456, i: 2, p: 1, len: 32, ver: 19, salt: 'c2FsdHNhbHQ', msg: 'SE1TRw' };

// One connection with its world: sockets, peers, states, logs, callbacks.
export function makeConnection(options = {}, { trust = fakeTrust(), env = {} } = {}) {
  const world = { sockets: [], peers: [], states: [], logs: [], host: [], raw: [], bin: [], streams: [], legacy: 0, events: [], registered: [] };
  const timers = new ManualTimers();
  world.timers = timers;
  const o = {
    signalUrl: 'wss://signal.test/ws', id: '111222333', key: 'device-key', name: 'Viewer', target: '123456789',
    forceRelay: false, trust, password: null, passwordManual: false, message: null,
    onRegistered: (id) => world.registered.push(id), ...options,
  };
  if (options.trust === null) o.trust = null;
  const conn = new ViewerConnection(o, {
    state: (s) => world.states.push(s),
    stream: (s) => world.streams.push(s),
    host: (m) => world.host.push(m),
    raw: (m) => world.raw.push(m),
    bin: (e) => world.bin.push(e),
    log: (t) => world.logs.push(t),
    legacy: () => { world.legacy++; },
  }, {
    WebSocket: class extends FakeSocket { constructor(url) { super(url, world); } },
    RTCPeerConnection: class extends FakePeer { constructor(cfg) { super(cfg, world); } },
    MediaStream: class { constructor(tracks) { this.tracks = tracks; } },
    RTCRtpReceiver: null,
    setTimeout: (f, ms) => timers.setTimeout(f, ms),
    clearTimeout: (id) => timers.clear(id),
    setInterval: (f, ms) => timers.setInterval(f, ms),
    clearInterval: (id) => timers.clear(id),
    dispatch: (name, detail) => world.events.push([name, detail]),
    os: 'web',
    ...env,
  });
  world.conn = conn;
  world.trust = o.trust;
  world.ws = () => world.sockets[world.sockets.length - 1];
  world.pc = () => world.peers[world.peers.length - 1];
  world.dc = () => world.pc().channels.control;
  world.kinds = () => world.states.map((s) => s.s);
  return world;
}

// Runs an attempt up to the offer: socket open, registered, `connecting`.
export async function toOffer(w, connecting = {}) {
  w.conn.start();
  w.ws().open();
  await settle();
  w.ws().recv({ t: 'registered_viewer' });
  await settle();
  w.ws().recv({ t: 'connecting', session: 'S1', host_pub: 'HOSTPUB', host_id: w.conn.o.target, ...connecting });
  await settle();
}

// ... and on: the signed answer applied, the control channel open.
export async function toOpen(w, { connecting, answer = { sdp: { type: 'answer', sdp: ANSWER_SDP }, dtls_sig: { v: 1, fp: ANSWER_FP, sig: 'x' } } } = {}) {
  await toOffer(w, connecting);
  w.ws().recv({ t: 'signal', session: 'S1', data: answer });
  await settle();
  w.dc().open();
  await settle();
}
