// Clipboard text, clipboard images and files between this computer and the
// host. Text travels as the control message `clip`; images and file contents
// as blobs on "clip-bin" (a JSON header, binary chunks of at most 64 KiB and
// blob_end with the SHA-256); file copies are negotiated with files_offer /
// files_get / files_cancel / files_done and reported with `xfer`. The local
// clipboard and disk are reached only through the clipx_ native commands.
import { sha256 as nobleSha256 } from '@noble/hashes/sha2.js';
import { prepareNames } from './offer-names.js';

export const CHUNK = 65536;
export const HIGH_WATER = 4 * CHUNK;
export const LOW_WATER = CHUNK;
export const MAX_CLIP_TEXT = 1000000;
export const MAX_IMAGE = 20971520;
export const MAX_FILE = 4294967296;
// Chunks of an offer announced without names, kept until the host's "start"
// status names its files.
export const MAX_HELD = 16 * 1024 * 1024;
export const WAIT_MS = 20000;
export const WAIT_APPROVAL_MS = 75000;
// After files_done, how long "clip-bin" may stay quiet while a file blob of
// the offer has still not ended.
export const QUIET_MS = 10000;
export const ROW_KEEP_MS = 15000;
export const REDRAW_MS = 5000;
// Native calls under way at once on either path. The bridge hands calls
// over in the order they are made and these commands answer before the
// next is taken, so the native side still sees them one after another.
export const PIPE_DEPTH = 8;
// Received chunks of a file go to the native side this many bytes a call:
// one chunk. The call's text (the bytes in base64) then stays small enough
// for the engine's young heap, which frees it within moments; a megabyte a
// call went to the large-object space, which is swept only now and then,
// and cost the window more memory and more time.
export const WRITE_BATCH = CHUNK;
const AUTOGET_MS = 500;
const DEMO_SYNC_MS = 1500;

export const XFER_ERROR_KEYS = {
  denied: 'xfer.err_denied',
  denied_by_host: 'xfer.err_denied',
  no_permission: 'xfer.err_denied',
  timeout: 'xfer.err_timeout',
  no_answer: 'xfer.err_no_answer',
  revoked: 'xfer.err_revoked',
  cancelled_by_host: 'xfer.err_host_cancel',
  checksum: 'xfer.err_checksum',
  too_large: 'xfer.err_too_large',
  no_channel: 'xfer.err_no_channel',
  list_too_long: 'xfer.err_list_too_long',
  bad_name: 'xfer.err_bad_name',
  no_space: 'xfer.err_no_space',
};
// Reasons that name the other computer when it was the one receiving.
const REMOTE_ERROR_KEYS = { no_space: 'xfer.err_no_space_remote' };

export function errorRowText(reason, t, dir = 'from_host') {
  const r = reason === undefined || reason === null ? '' : String(reason);
  if (dir === 'to_host' && Object.hasOwn(REMOTE_ERROR_KEYS, r)) return t(REMOTE_ERROR_KEYS[r]);
  return Object.hasOwn(XFER_ERROR_KEYS, r) ? t(XFER_ERROR_KEYS[r]) : t('xfer.err_generic', { reason: r });
}

export function formatSize(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  if (b >= 1e6) return `${(b / 1e6).toFixed(1)} MB`;
  return `${Math.ceil(b / 1000)} kB`;
}

const errorText = (e) => {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
};
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const isId = (v) => Number.isInteger(v) && v >= 0;
const isSize = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const lastPart = (path) => String(path).split('/').filter(Boolean).pop() || String(path);

export async function sha256Hex(bytes) {
  const subtle = globalThis.crypto && globalThis.crypto.subtle;
  if (subtle) {
    try { return hex(new Uint8Array(await subtle.digest('SHA-256', bytes))); } catch { /* no digest here */ }
  }
  return hex(nobleSha256(bytes));
}

// The bytes of a binary frame or a byte result; null for anything else.
function asBytes(v) {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  return null;
}

function join(parts, length) {
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// The host's offer entries, typed; anything malformed is left out.
function parseEntries(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e === 'object' && isId(e.i) && typeof e.path === 'string')
    .map((e) => ({ i: e.i, path: e.path, size: isSize(e.size) ? e.size : 0, dir: e.dir === true }));
}

// [name, size] pairs of an `xfer` status, or null when it has none.
function parsePairs(list) {
  if (!Array.isArray(list)) return null;
  return list.filter((p) => Array.isArray(p) && typeof p[0] === 'string')
    .map((p) => [p[0], isSize(p[1]) ? p[1] : 0]);
}

const offerKey = (files) => files.map((f) => `${f.path}:${f.size}`).join('|');

// ---- clipboard text

// Lives as long as the page: the last text sent to or received from the host.
export const clipState = { lastClipText: null, refusedText: null };

// o: allowed() (authenticated and `clipboard` granted), read() (clip_read),
// send(message), and refused() (optional) to tell the user once that a
// copied text is too long to go. A text that could not go is not
// remembered, so a later focus tries it again.
export async function pushClipboardText(o, state = clipState) {
  if (!o.allowed()) return false;
  let text = null;
  try { text = await o.read(); } catch { text = null; }
  if (typeof text !== 'string' || text === '' || text === state.lastClipText) return false;
  const message = { t: 'clip', text };
  if (text.length > MAX_CLIP_TEXT || (o.fits && !o.fits(message))) {
    if (state.refusedText !== text) {
      state.refusedText = text;
      try { o.refused?.(); } catch { /* the view's own trouble */ }
    }
    return false;
  }
  const before = state.lastClipText;
  state.lastClipText = text;
  const sent = o.send(message);
  if (!sent) state.lastClipText = before;
  return sent;
}

// The host's clipboard text: remembered first, so that the next focus does
// not send it back.
export async function receiveClipboardText(text, write, state = clipState) {
  state.lastClipText = text;
  try { await write(text); } catch { /* the local clipboard refused it */ }
}

// ---- transfers

// delegate: sendControl, channel, canImages, canFilesToHost, onChange, log,
// and acks() (optional): the host takes "blob_ack" (its caps list it).
// env: invoke(command, args, options) (the framework's command call; bytes
// as Uint8Array both ways, a body also as a list of them sent as if joined),
// now, setTimeout, clearTimeout.
export class ViewerTransfer {
  constructor(delegate, env) {
    this.d = delegate;
    this.env = env;
    this.items = new Map();
    this.nextId = 1;
    this.lastImage = '';
    this.lastFiles = '';
    this.myOffer = null;
    this.rx = null;
    this.recvOffers = new Map();
    this.chain = Promise.resolve();
    // Chunk writes made and not yet answered.
    this.writing = new Set();
    // Bytes of downloads arrived and not yet written or let go, and the
    // most there ever were (for the log and the tests).
    this.queued = 0;
    this.queuedMost = 0;
    this.demo = null;
    this.waitTimer = new Map();
    this.failed = new Map();
    // Per requested host offer: how its file blobs map to files on disk and
    // when it is complete (files_done and every file blob ended).
    this.rounds = new Map();
    this.syncing = Promise.resolve();
    this.binTurn = Promise.resolve();
    this.lastBin = env.now();
    this.call('clipx_demo').then((d) => {
      if (d && typeof d === 'object') this.demo = { offer: d.offer === true, autoget: d.autoget === true };
    }, () => {});
  }

  call(command, args, options) {
    try {
      return Promise.resolve(this.env.invoke(command, args, options));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  log(text) {
    try { this.d.log(text); } catch { /* a log line never breaks a transfer */ }
  }

  hostAcks() {
    try { return Boolean(this.d.acks && this.d.acks()); } catch { return false; }
  }

  // The bytes of a received file blob are off the page's hands (written,
  // or let go): the host sends no more than its window ahead of what it
  // was told, so whatever this page holds of a download stays bounded
  // however large the file. `now` tells at once; otherwise the count goes
  // out once it has grown by a write's worth or the blob ends.
  release(ack, n, now = false) {
    if (!ack) return;
    this.queued -= n;
    ack.freed += n;
    if (now || ack.freed - ack.told >= WRITE_BATCH) this.tellAck(ack);
  }

  tellAck(ack) {
    if (!ack || !ack.on || ack.freed === ack.told) return;
    const ch = this.open();
    if (!ch) return;
    try {
      ch.send(JSON.stringify({ t: 'blob_ack', id: ack.id, done: ack.freed }));
      ack.told = ack.freed;
    } catch { /* the channel is going; so is the host's sending */ }
  }

  list() { return [...this.items.values()]; }

  changed() {
    try { this.d.onChange(this.list()); } catch { /* the view's own trouble */ }
  }

  put(dir, id, fields) {
    const key = `${dir}:${id}`;
    const prev = this.items.get(key);
    this.items.set(key, { ...(prev || { id, dir, files: [], needsApproval: false, total: 0, done: 0 }), ...fields, id, dir, at: this.env.now() });
    this.changed();
  }

  item(dir, id) { return this.items.get(`${dir}:${id}`) || null; }

  append(fn) {
    const next = this.chain.then(fn).catch(() => {});
    this.chain = next;
    return next;
  }

  async chainIdle() {
    let c;
    do {
      c = this.chain;
      await c;
      await Promise.all(this.writing);
    } while (c !== this.chain);
  }

  afterAuth() {
    if (this.demo && this.demo.offer) this.env.setTimeout(() => { this.syncLocal(); }, DEMO_SYNC_MS);
  }

  reset() {
    this.items.clear();
    this.recvOffers.clear();
    this.failed.clear();
    this.myOffer = null;
    this.rx = null;
    for (const timer of this.waitTimer.values()) this.env.clearTimeout(timer);
    this.waitTimer.clear();
    // Calls still queued for the ended session's offers are skipped.
    for (const r of this.rounds.values()) this.closeRound(r);
    this.rounds.clear();
    try { this.d.onChange([]); } catch { /* the view's own trouble */ }
  }

  // ---- this computer's clipboard to the host

  // Runs one after another, so that two quick focus events never offer the
  // same list twice.
  syncLocal() {
    const run = this.syncing.then(() => this.syncOnce());
    this.syncing = run.catch(() => {});
    return run;
  }

  async syncOnce() {
    if (this.d.canFilesToHost()) {
      let files = [];
      try {
        const got = await this.call('clipx_files');
        if (Array.isArray(got)) files = got;
      } catch { files = []; }
      const key = offerKey(files);
      if (files.length > 0 && key !== this.lastFiles) {
        this.lastFiles = key;
        const id = this.nextId++;
        // Named as the host will make them; the items it cannot make are
        // left out and named in the row. `src` is the item's index here,
        // `i` its index in the offer.
        const { kept, skipped } = prepareNames(files);
        const mine = kept.map((f, k) => ({ ...f, i: k, src: f.i }));
        if (skipped.length > 0) this.log(`pliki: oferta ${id} bez ${skipped.length} pozycji o niedozwolonych nazwach`);
        if (mine.length === 0) {
          this.put('to_host', id, { files: [], total: 0, done: 0, state: 'error', reason: 'bad_name', skipped });
          return;
        }
        this.myOffer = { id, files: mine };
        if (skipped.length > 0) {
          this.put('to_host', id, { files: mine.filter((f) => !f.dir).map((f) => [f.path, isSize(f.size) ? f.size : 0]),
            total: 0, done: 0, state: 'offered', skipped });
        }
        const entries = mine.map((f) => (f.dir ? { i: f.i, path: f.path, dir: true } : { i: f.i, path: f.path, size: f.size }));
        const offer = { t: 'files_offer', id, files: entries };
        const fits = !this.d.fits || this.d.fits(offer);
        const sent = fits && this.d.sendControl(offer);
        this.log(`pliki: oferta ${id} do hosta (${files.length} pozycji)${sent ? '' : ' NIE wysłana'}`);
        if (!sent) {
          // Too long a list for the host, or the channel closed: the row
          // says so, and the same list may be offered again.
          this.myOffer = null;
          this.lastFiles = '';
          const pairs = mine.filter((f) => !f.dir).map((f) => [f.path, isSize(f.size) ? f.size : 0]);
          const total = pairs.reduce((n, p) => n + p[1], 0);
          this.put('to_host', id, { files: pairs, total, done: 0, state: 'error', reason: fits ? 'no_channel' : 'list_too_long', skipped });
        }
        return;
      }
    }
    if (this.d.canImages()) {
      let bytes = null;
      try { bytes = asBytes(await this.call('clipx_image_get')); } catch { bytes = null; }
      if (!bytes || bytes.length === 0 || bytes.length > MAX_IMAGE) return;
      const sha = await sha256Hex(bytes);
      if (sha === this.lastImage) return;
      this.lastImage = sha;
      await this.sendBlob({ id: this.nextId++, kind: 'image', size: bytes.length }, bytes, sha);
      this.log(`schowek: obraz ${bytes.length} B do hosta`);
    }
  }

  open() {
    const ch = this.d.channel();
    return ch && ch.readyState === 'open' ? ch : null;
  }

  // One blob at a time on "clip-bin": the host reads its frames as one
  // stream, so a blob that began while another was under way would break
  // both. `fn` runs once the blob before has ended.
  oneBlob(fn) {
    const run = this.binTurn.then(fn);
    this.binTurn = run.catch(() => {});
    return run;
  }

  sendBlob(header, bytes, sha256) {
    return this.oneBlob(() => this.sendBlobNow(header, bytes, sha256));
  }

  async sendBlobNow(header, bytes, sha256) {
    const ch = this.open();
    if (!ch) return false;
    try {
      ch.send(JSON.stringify({ t: 'blob', ...header }));
      for (let at = 0; at < bytes.length; at += CHUNK) {
        await this.drain(ch);
        if (ch.readyState !== 'open') return false;
        ch.send(bytes.subarray(at, Math.min(at + CHUNK, bytes.length)));
      }
      ch.send(JSON.stringify({ t: 'blob_end', id: header.id, sha256 }));
      return true;
    } catch {
      return false;
    }
  }

  // Continues at once below 256 KiB buffered; otherwise when the channel
  // reports that it fell to 64 KiB (or closed).
  drain(ch) {
    if (ch.bufferedAmount < HIGH_WATER) return Promise.resolve();
    ch.bufferedAmountLowThreshold = LOW_WATER;
    return new Promise((resolve) => {
      const done = () => {
        ch.removeEventListener('bufferedamountlow', done);
        ch.removeEventListener('close', done);
        resolve();
      };
      ch.addEventListener('bufferedamountlow', done);
      ch.addEventListener('close', done);
    });
  }

  async streamOffer(offer) {
    this.log(`pliki: host pobiera naszą ofertę ${offer.id} (${offer.files.length} pozycji)`);
    for (const item of offer.files) {
      if (item.dir) continue;
      if (!(await this.oneBlob(() => this.streamItem(offer, item)))) return;
    }
  }

  // One file of the offer as a blob; false when the offer stops here
  // (cancelled or replaced, the channel gone, a read failed). A cancel
  // during the file ends its blob with blob_abort at once.
  async streamItem(offer, item) {
    const live = () => Boolean(this.myOffer && this.myOffer.id === offer.id);
    if (!live()) return false;
    const ch = this.open();
    if (!ch) return false;
    const size = isSize(item.size) ? item.size : 0;
    const src = isId(item.src) ? item.src : item.i;
    const id = this.nextId++;
    try {
      ch.send(JSON.stringify({ t: 'blob', id, kind: 'file', size, offer: offer.id, i: item.i }));
      let offset = 0;
      let grew = false;
      // Reads ahead at the offsets that whole chunks give; a short read
      // (the file shrank) throws those away and goes on from where it ended.
      const ahead = [];
      let next = 0;
      const readAhead = () => {
        while (ahead.length < PIPE_DEPTH && next < size) {
          ahead.push(this.call('clipx_read', { i: src, offset: next }).then(asBytes, () => null));
          next += CHUNK;
        }
      };
      readAhead();
      const abort = async () => {
        await Promise.all(ahead.splice(0));
        if (ch.readyState === 'open') ch.send(JSON.stringify({ t: 'blob_abort', id }));
        this.log(`pliki: wysyłanie ${item.path} przerwane`);
        return false;
      };
      while (offset < size) {
        let bytes = await ahead.shift();
        if (!live()) return abort();
        if (!bytes) return false;
        if (bytes.length === 0) break;
        const whole = Math.min(CHUNK, size - offset);
        // Never more than announced: a file that grew meanwhile is cut.
        if (bytes.length > size - offset) {
          bytes = bytes.subarray(0, size - offset);
          grew = true;
        }
        await this.drain(ch);
        if (ch.readyState !== 'open') return false;
        if (!live()) return abort();
        ch.send(bytes);
        offset += bytes.length;
        if (bytes.length < whole) {
          await Promise.all(ahead.splice(0));
          next = offset;
        }
        readAhead();
      }
      let sha = await this.call('clipx_read_sha', { i: src });
      if (typeof sha !== 'string') return false;
      // The native hash then covers bytes that were not sent: the hash of
      // exactly what went is taken from a second read.
      if (grew) sha = await this.hashPrefix(src, size);
      if (sha === null || ch.readyState !== 'open') return false;
      ch.send(JSON.stringify({ t: 'blob_end', id, sha256: sha }));
      this.log(`pliki: wysłano ${item.path} (${size} B, sha256 ${sha.slice(0, 12)}...)`);
      return true;
    } catch {
      return false;
    }
  }

  async hashPrefix(i, size) {
    const parts = [];
    let offset = 0;
    while (offset < size) {
      const bytes = asBytes(await this.call('clipx_read', { i, offset }));
      if (!bytes || bytes.length === 0) return null;
      const piece = bytes.subarray(0, Math.min(bytes.length, size - offset));
      parts.push(piece);
      offset += piece.length;
    }
    // Reads away from the running position leave the native hash alone; this
    // one clears it for the next series.
    await this.call('clipx_read_sha', { i }).catch(() => {});
    return sha256Hex(join(parts, offset));
  }

  // ---- control messages

  onControl(m) {
    if (!m || typeof m !== 'object') return;
    switch (m.t) {
      case 'files_offer': this.hostOffer(m); break;
      case 'files_get':
        if (this.myOffer && isId(m.id) && this.myOffer.id === m.id) this.streamOffer(this.myOffer).catch(() => {});
        break;
      case 'files_cancel': this.hostCancel(m); break;
      case 'files_done': this.filesDone(m); break;
      case 'xfer': this.xfer(m); break;
      default: break;
    }
  }

  hostOffer(m) {
    if (!isId(m.id)) return;
    const id = m.id;
    if (this.demo && this.demo.autoget) {
      this.demo.autoget = false;
      this.env.setTimeout(() => { this.download(id); }, AUTOGET_MS);
    }
    const files = parseEntries(m.files);
    const count = isSize(m.count) ? Math.floor(m.count) : null;
    const total = isSize(m.total) ? m.total : 0;
    const needsApproval = m.needs_approval === true;
    this.recvOffers.set(id, { files });
    this.log(`pliki: host ma w schowku ofertę ${id} (${files.length || count || 0} pozycji, ${total} B${needsApproval ? ', wymaga zgody' : ''})`);
    const fields = {
      files: files.filter((e) => !e.dir).map((e) => [e.path, e.size]), needsApproval, total, done: 0, state: 'offer',
    };
    if (count !== null) fields.count = count;
    this.put('from_host', id, fields);
  }

  async download(id) {
    const offer = this.recvOffers.get(id);
    const item = this.item('from_host', id);
    if (!offer || !item) return;
    // Asked for already and not over yet.
    if (RUNNING.has(item.state)) return;
    const named = offer.files.length > 0;
    // Named as this computer can make them: the items it cannot are left
    // out (their blobs still come, and go nowhere), a repeated name is
    // given a new one.
    const { kept, skipped } = prepareNames(offer.files);
    const skip = new Set(offer.files.filter((e) => !e.dir).map((e) => e.i));
    for (const e of kept) skip.delete(e.i);
    if (skipped.length > 0) this.put('from_host', id, { skipped });
    if (named) {
      try {
        await this.call('clipx_recv_begin', { id, files: kept.map((e) => ({ i: e.i, path: e.path, size: e.size, dir: e.dir })) });
      } catch (e) {
        const text = errorText(e);
        this.log(`pliki: nie można przygotować folderu dla oferty ${id}: ${text}`);
        this.put('from_host', id, { state: 'error', reason: text });
        return;
      }
    }
    this.stopQuiet(this.rounds.get(id));
    this.failed.delete(id);
    const acks = this.hostAcks();
    this.rounds.set(id, {
      id, named, entries: offer.files, skip, names: null, expected: null, ended: 0, seq: 0, slots: [], held: 0,
      doneAt: null, quiet: null, broken: false, finishing: false, acks,
    });
    const sent = this.d.sendControl(acks ? { t: 'files_get', id, ack: true } : { t: 'files_get', id });
    this.log(`pliki: żądanie pobrania oferty ${id} ${sent ? 'wysłane' : 'NIE wysłane (kanał zamknięty)'}`);
    if (!sent) {
      this.rounds.delete(id);
      this.put('from_host', id, { state: 'error', reason: 'no_channel' });
      return;
    }
    this.put('from_host', id, { state: 'requesting' });
    this.stopWait(id);
    const ms = this.item('from_host', id).needsApproval ? WAIT_APPROVAL_MS : WAIT_MS;
    this.waitTimer.set(id, this.env.setTimeout(() => {
      this.waitTimer.delete(id);
      const now = this.item('from_host', id);
      if (!now || now.state !== 'requesting') return;
      this.log(`pliki: brak odpowiedzi hosta na pobranie oferty ${id}`);
      this.put('from_host', id, { state: 'error', reason: now.needsApproval ? 'timeout' : 'no_answer' });
    }, ms));
  }

  stopWait(id) {
    const timer = this.waitTimer.get(id);
    if (timer !== undefined) this.env.clearTimeout(timer);
    this.waitTimer.delete(id);
  }

  xfer(m) {
    if (!isId(m.id)) return;
    const id = m.id;
    const dir = m.dir === 'to_host' ? 'to_host' : m.dir === 'from_host' ? 'from_host' : null;
    if (!dir) return;
    const state = typeof m.state === 'string' ? m.state : '';
    const prev = this.item(dir, id);
    if (!(state === 'progress' && prev && prev.state === 'progress')) {
      this.log(`pliki: xfer ${dir} ${id} ${state} (${isSize(m.done) ? m.done : 0}/${isSize(m.total) ? m.total : 0} B)`);
    }
    const round = dir === 'from_host' ? this.rounds.get(id) : null;
    // The page already failed, cancelled or is finishing this offer: its row
    // is the page's to set.
    if (round && (round.broken || round.finishing)) return;
    if (dir === 'from_host' && state === 'awaiting_host') {
      // The first size a nameless offer is given.
      if (prev) this.put(dir, id, { state: 'requesting', needsApproval: true, total: isSize(m.total) ? m.total : prev.total });
      return;
    }
    if (dir === 'from_host') this.stopWait(id);
    // Only the "start" status lists the files: the others keep the names
    // known, for the page's own offer from the offer itself.
    const pairs = parsePairs(m.files);
    let files = pairs && pairs.length > 0 ? pairs : prev ? prev.files : [];
    if (files.length === 0 && dir === 'to_host' && this.myOffer && this.myOffer.id === id) {
      files = this.myOffer.files.filter((f) => !f.dir).map((f) => [f.path, isSize(f.size) ? f.size : 0]);
    }
    // A download is done once its files are on disk and on the clipboard
    // (files_done, every blob, clipx_recv_done), not when the host has sent
    // them.
    const shown = round && state === 'done' ? (prev ? prev.state : 'progress') : state;
    this.put(dir, id, {
      files, total: isSize(m.total) ? m.total : 0, done: isSize(m.done) ? m.done : 0, state: shown,
    });
    if (round && state === 'start') this.started(round, pairs || []);
    // The host gave up on the offer: what came of it is not kept.
    if (round && (state === 'error' || state === 'cancelled')) {
      this.closeRound(round);
      this.append(() => this.call('clipx_recv_cancel', { id }));
    }
  }

  // The host's "start" status: how many file blobs to expect, and for an
  // offer announced without names the names, sizes and the receive folder.
  started(r, pairs) {
    r.expected = pairs.length;
    if (r.named || r.names) return;
    r.names = pairs;
    const { kept, skipped } = prepareNames(pairs.map(([path, size], k) => ({ i: k, path, size, dir: false })));
    const files = kept;
    r.skip = new Set(pairs.map((_, k) => k));
    for (const e of kept) r.skip.delete(e.i);
    if (skipped.length > 0) this.put('from_host', r.id, { skipped });
    this.append(async () => {
      if (r.broken) return;
      try {
        await this.call('clipx_recv_begin', { id: r.id, files });
      } catch (e) {
        const text = errorText(e);
        this.log(`pliki: nie można przygotować folderu dla oferty ${r.id}: ${text}`);
        this.breakRound(r, text);
      }
    });
    for (const slot of r.slots) {
      if (r.broken) return;
      this.mapSlot(r, slot);
    }
    r.held = 0;
  }

  // A nameless offer's file blob takes the next name; its held chunks go on.
  mapSlot(r, slot) {
    const name = r.names[slot.seq];
    if (!name || name[1] !== slot.size) {
      this.breakRound(r, 'size_mismatch');
      return;
    }
    slot.x = slot.seq;
    slot.mapped = true;
    slot.ignored = r.skip.has(slot.x);
    for (const bytes of slot.held) this.writeChunk(r, slot, bytes);
    slot.held = [];
    if (slot.end !== null) this.endFile(r, slot, slot.end);
  }

  writeChunk(r, slot, bytes) {
    if (slot.ignored) {
      this.release(slot.ack, bytes.length);
      return;
    }
    slot.batch.push(bytes);
    slot.batched += bytes.length;
    if (slot.batched >= WRITE_BATCH) this.flushWrite(r, slot);
  }

  // Made in arrival order; the chain waits only while PIPE_DEPTH writes are
  // under way.
  flushWrite(r, slot) {
    if (slot.batched === 0) return;
    // The chunks go as they came, encoded as one body: a joined copy of each
    // megabyte would only be more for the collector to find.
    const body = slot.batch;
    const n = slot.batched;
    slot.batch = [];
    slot.batched = 0;
    const { ack } = slot;
    this.append(async () => {
      if (r.broken) {
        this.release(ack, n, true);
        return;
      }
      // A write that fails (a full disk above all) ends the offer at once:
      // the rest would go nowhere, and what came is discarded.
      const write = this.call('clipx_recv_chunk', body, { headers: { 'x-id': String(r.id), 'x-i': String(slot.x) } })
        .catch((e) => { this.breakRound(r, errorText(e)); })
        .then(() => { this.release(ack, n, true); });
      this.writing.add(write);
      write.then(() => this.writing.delete(write));
      if (this.writing.size >= PIPE_DEPTH) await Promise.race(this.writing);
    });
  }

  // After the file's writes have been answered, so that their failures are
  // recorded before the offer ends.
  endFile(r, slot, sha256) {
    if (slot.ignored) return;
    this.flushWrite(r, slot);
    this.append(async () => {
      await Promise.all(this.writing);
      if (r.broken) return;
      try {
        await this.call('clipx_recv_file_end', { id: r.id, i: slot.x, sha256 });
      } catch (e) {
        this.fail(r.id, errorText(e));
      }
    });
  }

  // The page itself gives the offer up: the row shows why, the host stops
  // streaming it, and what arrived is discarded.
  breakRound(r, reason) {
    if (r.broken) return;
    r.broken = true;
    this.fail(r.id, reason);
    this.stopWait(r.id);
    this.stopQuiet(r);
    this.put('from_host', r.id, { state: 'error', reason });
    this.d.sendControl({ t: 'files_cancel', id: r.id });
    this.append(() => this.call('clipx_recv_cancel', { id: r.id }));
  }

  // No more blobs or statuses count for it.
  closeRound(r) {
    r.broken = true;
    this.stopQuiet(r);
  }

  stopQuiet(r) {
    if (r && r.quiet !== null) {
      this.env.clearTimeout(r.quiet);
      r.quiet = null;
    }
  }

  fail(id, text) {
    if (!this.failed.has(id)) this.log(`pliki: błąd odbioru oferty ${id}: ${text}`);
    this.failed.set(id, text);
  }

  hostCancel(m) {
    if (!isId(m.id)) return;
    const id = m.id;
    const reason = typeof m.reason === 'string' ? m.reason : null;
    const mine = Boolean(this.myOffer && this.myOffer.id === id);
    const dir = mine ? 'to_host' : 'from_host';
    this.stopWait(id);
    const round = mine ? null : this.rounds.get(id);
    // The host refused the page's offer before it began (no room, no
    // permission): the row comes now, to say why.
    if (mine && !this.item(dir, id) && reason !== null && reason !== 'cancelled') {
      const pairs = this.myOffer.files.filter((f) => !f.dir).map((f) => [f.path, isSize(f.size) ? f.size : 0]);
      this.put(dir, id, { files: pairs, total: pairs.reduce((n, p) => n + p[1], 0), done: 0 });
    }
    if (this.item(dir, id) && !(round && round.broken)) {
      const cancelled = reason === null || reason === 'cancelled';
      this.put(dir, id, cancelled ? { state: 'cancelled', reason: reason || undefined } : { state: 'error', reason });
    }
    if (mine) {
      this.myOffer = null;
    } else {
      if (round) this.closeRound(round);
      this.append(() => this.call('clipx_recv_cancel', { id }));
    }
    this.log(`pliki: transfer ${id} przerwany (${reason === null ? '?' : reason})`);
  }

  cancel(dir, id) {
    this.d.sendControl({ t: 'files_cancel', id });
    if (dir === 'to_host') {
      if (this.myOffer && this.myOffer.id === id) this.myOffer = null;
    } else {
      this.stopWait(id);
      const round = this.rounds.get(id);
      if (round) this.closeRound(round);
      this.append(() => this.call('clipx_recv_cancel', { id }));
    }
    if (this.item(dir, id)) this.put(dir, id, { state: 'cancelled' });
  }

  reveal(folder) {
    this.call('clipx_reveal', { dir: folder }).catch(() => {});
  }

  // files_done says the host sent every blob, not that they all came:
  // "clip-bin" is a stream of its own. The offer completes once each file
  // blob that the "start" status announced has ended as well.
  filesDone(m) {
    if (!isId(m.id)) return;
    const r = this.rounds.get(m.id);
    if (!r || r.broken || r.doneAt !== null) return;
    r.doneAt = this.env.now();
    if (r.expected === null) r.expected = r.named ? r.entries.filter((e) => !e.dir).length : r.seq;
    this.checkRound(r);
  }

  checkRound(r) {
    if (r.broken || r.finishing || r.doneAt === null) return;
    if (r.ended >= r.expected) {
      this.finishRound(r).catch(() => {});
      return;
    }
    if (r.quiet === null) this.armQuiet(r);
  }

  armQuiet(r) {
    const wait = Math.max(0, Math.max(r.doneAt, this.lastBin) + QUIET_MS - this.env.now());
    r.quiet = this.env.setTimeout(() => {
      r.quiet = null;
      if (r.broken || r.finishing) return;
      if (this.env.now() - Math.max(r.doneAt, this.lastBin) >= QUIET_MS) this.finishRound(r).catch(() => {});
      else this.armQuiet(r);
    }, wait);
  }

  async finishRound(r) {
    r.finishing = true;
    this.stopQuiet(r);
    const id = r.id;
    await this.chainIdle();
    if (r.broken) return;
    if (!r.named && r.names === null) this.fail(id, 'no_names');
    if (this.failed.has(id)) {
      this.put('from_host', id, { state: 'error', reason: this.failed.get(id) });
      await this.call('clipx_recv_cancel', { id }).catch(() => {});
      return;
    }
    try {
      const folder = await this.call('clipx_recv_done', { id });
      const item = this.item('from_host', id);
      this.put('from_host', id, { state: 'done', done: item ? item.total : 0, folder: typeof folder === 'string' ? folder : undefined });
      this.log(`pliki: oferta hosta ${id} odebrana`);
      // The received items are on this clipboard now: not offered back to
      // the host at the next focus.
      try {
        const now = await this.call('clipx_files');
        if (Array.isArray(now)) this.lastFiles = offerKey(now);
      } catch { /* then they may be offered */ }
    } catch (e) {
      this.put('from_host', id, { state: 'error', reason: errorText(e) });
    }
  }

  // ---- "clip-bin"

  onBin(ev) {
    this.lastBin = this.env.now();
    const data = ev && ev.data;
    if (typeof data === 'string') {
      let msg;
      try { msg = JSON.parse(data); } catch { return; }
      if (!msg || typeof msg !== 'object') return;
      if (msg.t === 'blob') this.blobStart(msg);
      else if (msg.t === 'blob_end' && this.rx && msg.id === this.rx.id) this.blobEnd(msg);
      else if (msg.t === 'blob_abort' && this.rx && msg.id === this.rx.id) this.dropRx();
      return;
    }
    const bytes = asBytes(data);
    if (!bytes || !this.rx) return;
    const rx = this.rx;
    rx.got += bytes.length;
    if (rx.got > rx.size) {
      this.dropRx();
      return;
    }
    if (rx.ack) {
      this.queued += bytes.length;
      if (this.queued > this.queuedMost) this.queuedMost = this.queued;
    }
    if (rx.slot) {
      const r = rx.round;
      const item = this.item('from_host', r.id);
      if (item) this.put('from_host', r.id, { done: item.done + bytes.length });
      if (r.broken) {
        this.release(rx.ack, bytes.length);
        return;
      }
      // Each message brings a buffer of its own, which the write keeps.
      if (rx.slot.mapped) {
        this.writeChunk(r, rx.slot, bytes);
      } else {
        rx.slot.held.push(bytes);
        r.held += bytes.length;
        if (r.held > MAX_HELD) this.breakRound(r, 'no_names');
      }
    } else if (rx.kind === 'image') {
      rx.buf.push(bytes.slice());
    } else {
      this.release(rx.ack, bytes.length);
    }
  }

  // An open blob that goes without its end: a file of it counts as ended
  // (it will not come), and the offer then lacks that file.
  dropRx() {
    const rx = this.rx;
    this.rx = null;
    if (rx) this.tellAck(rx.ack);
    if (rx && rx.slot) this.slotEnded(rx.round);
  }

  slotEnded(r) {
    r.ended += 1;
    this.checkRound(r);
  }

  blobStart(h) {
    if (this.rx) this.dropRx();
    if (!isId(h.id) || !isSize(h.size)) return;
    if (h.kind === 'image') {
      // Never buffered beyond what the clipboard takes.
      if (h.size > MAX_IMAGE) {
        this.log(`schowek: obraz od hosta za duży (${h.size} B) - pomijam`);
        return;
      }
      this.rx = { id: h.id, kind: 'image', size: h.size, buf: [], got: 0 };
      return;
    }
    if (h.kind !== 'file' || !isId(h.offer) || !isId(h.i)) return;
    const r = this.rounds.get(h.offer);
    // Blobs of an offer this page did not ask for go nowhere; a host that
    // waits for their answers still gets them.
    if (!r || r.finishing) {
      this.rx = { id: h.id, kind: 'file', size: h.size, got: 0, ack: { id: h.id, freed: 0, told: 0, on: this.hostAcks() } };
      return;
    }
    const ack = { id: h.id, freed: 0, told: 0, on: r.acks };
    const slot = { seq: r.seq++, x: h.i, size: h.size, mapped: false, ignored: false, held: [], end: null, batch: [], batched: 0, ack };
    const rx = { id: h.id, kind: 'file', size: h.size, offer: h.offer, i: h.i, buf: [], got: 0, round: r, slot, ack };
    this.rx = rx;
    if (r.broken) return;
    if (h.size > MAX_FILE) {
      this.breakRound(r, 'too_large');
      return;
    }
    if (r.named) {
      const entry = r.entries.find((e) => e.i === h.i && !e.dir);
      if (!entry || entry.size !== h.size) {
        this.breakRound(r, 'size_mismatch');
        return;
      }
      slot.mapped = true;
      slot.ignored = r.skip.has(h.i);
    } else if (r.names) {
      this.mapSlot(r, slot);
    } else {
      r.slots.push(slot);
    }
  }

  blobEnd(msg) {
    const rx = this.rx;
    this.rx = null;
    const sha = typeof msg.sha256 === 'string' ? msg.sha256 : String(msg.sha256);
    this.tellAck(rx.ack);
    if (rx.slot) {
      const r = rx.round;
      if (!r.broken) {
        // A file shorter than announced is no copy of it.
        if (rx.got !== rx.size) this.breakRound(r, 'size_mismatch');
        else if (rx.slot.mapped) this.endFile(r, rx.slot, sha);
        else rx.slot.end = sha;
      }
      this.slotEnded(r);
      return;
    }
    this.append(() => this.finishBlob(rx, sha));
  }

  // An image blob; a file's end check goes through its offer (endFile).

  async finishBlob(rx, sha256) {
    if (rx.kind === 'image') {
      const bytes = join(rx.buf, rx.got);
      if ((await sha256Hex(bytes)) !== sha256) {
        this.log('schowek: obraz od hosta - zła suma kontrolna');
        return;
      }
      this.lastImage = sha256;
      await this.call('clipx_image_set', bytes);
      this.log(`schowek: obraz ${bytes.length} B od hosta`);
      // The clipboard gives the image back encoded its own way: that is what
      // the next focus compares, so the host's image is not sent back to it.
      try {
        const back = asBytes(await this.call('clipx_image_get'));
        if (back && back.length > 0) this.lastImage = await sha256Hex(back);
      } catch { /* compared by the host's hash then */ }
    }
  }
}

// ---- the offer chip and the transfer panel

const RUNNING = new Set(['requesting', 'start', 'progress']);
const FINISHED = new Set(['done', 'error', 'cancelled']);

// o: el(id), make(tag), t(key, params), toast(text), now(), setTimeout,
// clearTimeout, download(id), cancel(dir, id), reveal(folder).
export function createTransferView(o) {
  // chipId: the offer the chip shows; taken: the offer its button asked for.
  const st = { chipId: null, taken: null };
  const el = o.el;

  el('xfer-chip-save').addEventListener('click', () => {
    el('xfer-chip').hidden = true;
    if (st.chipId === null) return;
    st.taken = st.chipId;
    o.download(st.chipId);
  });
  el('xfer-close').addEventListener('click', () => { el('xfer-panel').hidden = true; });

  function hideChip() {
    el('xfer-chip').hidden = true;
    st.chipId = null;
  }

  function chipText(item) {
    const n = item.files.length || item.count || 0;
    let text;
    if (n === 0) text = o.t('xfer.chip_unknown');
    else if (n === 1) text = o.t('xfer.chip_one', { name: lastPart(item.files.length ? item.files[0][0] : '') });
    else text = o.t('xfer.chip_many', { n });
    return item.needsApproval ? `${text} ${o.t('xfer.chip_approval')}` : text;
  }

  function rowName(item) {
    if (item.files.length === 1) return lastPart(item.files[0][0]);
    const n = item.files.length || item.count || 0;
    // A host offer without names or count: not "0 files".
    if (n === 0 && item.dir === 'from_host' && item.count === undefined) return o.t('xfer.chip_unknown');
    return o.t('xfer.files', { n });
  }

  function statusText(item) {
    switch (item.state) {
      case 'requesting': return o.t(item.needsApproval ? 'xfer.waiting_approval' : 'xfer.requesting');
      case 'done': return o.t('xfer.done');
      case 'cancelled': return o.t('xfer.cancelled');
      case 'error': return errorRowText(item.reason, o.t, item.dir);
      default: return `${item.total ? Math.min(100, Math.round((item.done / item.total) * 100)) : 0}%`;
    }
  }

  function button(key, cls, onClick) {
    const b = o.make('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = o.t(key);
    b.addEventListener('click', onClick);
    return b;
  }

  function row(item) {
    const div = o.make('div');
    div.className = item.state === 'error' ? 'xfer-row err' : 'xfer-row';
    const name = o.make('div');
    name.className = 'xfer-name';
    name.textContent = `${rowName(item)} · ${formatSize(item.total)}`;
    const status = o.make('div');
    status.className = 'xfer-status';
    status.textContent = statusText(item);
    div.appendChild(name);
    div.appendChild(status);
    if (Array.isArray(item.skipped) && item.skipped.length > 0) {
      const left = o.make('div');
      left.className = 'xfer-status xfer-skipped';
      const shown = item.skipped.slice(0, 5).join(', ');
      left.textContent = o.t('xfer.left_out', { names: item.skipped.length > 5 ? `${shown}, …` : shown });
      div.appendChild(left);
    }
    if (item.state === 'start' || item.state === 'progress') {
      const bar = o.make('progress');
      bar.max = 1;
      bar.value = item.total ? Math.min(1, item.done / item.total) : 0;
      div.appendChild(bar);
    }
    if (RUNNING.has(item.state)) div.appendChild(button('common.cancel', 'ghost small', () => o.cancel(item.dir, item.id)));
    if (item.state === 'done' && item.folder) div.appendChild(button('xfer.show', 'ghost small', () => o.reveal(item.folder)));
    return div;
  }

  // The chip offers the newest host offer not yet asked for, for as long as
  // it is one: a newer offer replaces it, asking for it or its cancel ends it.
  function renderChip(list) {
    let offer = null;
    for (const item of list) if (item.state === 'offer' && item.dir === 'from_host') offer = item;
    if (!offer || offer.id === st.taken) {
      hideChip();
      return;
    }
    if (offer.id !== st.chipId || el('xfer-chip').hidden) {
      st.chipId = offer.id;
      el('xfer-chip').hidden = false;
    }
    // Written on every draw, so that it follows a change of language.
    el('xfer-chip-text').textContent = chipText(offer);
  }

  function render(list) {
    if (list.length === 0) st.taken = null;
    renderChip(list);

    const now = o.now();
    const rows = list.filter((item) => RUNNING.has(item.state) || (FINISHED.has(item.state) && now - item.at < ROW_KEEP_MS)).slice(-4);
    const panel = el('xfer-panel');
    if (rows.length === 0) {
      panel.hidden = true;
    } else {
      // The first running row names the direction; with none running, the
      // latest finished one.
      const lead = rows.find((item) => RUNNING.has(item.state)) || rows[rows.length - 1];
      el('xfer-title').textContent = o.t(lead.dir === 'to_host' ? 'xfer.title_to' : 'xfer.title_from');
      el('xfer-rows').replaceChildren(...rows.map(row));
      panel.hidden = false;
    }

    const ready = list.find((item) => item.dir === 'from_host' && item.state === 'done' && !item.toasted);
    if (ready) {
      ready.toasted = true;
      o.toast(o.t('xfer.ready_paste'));
    }
  }

  return { render, hideChip };
}
