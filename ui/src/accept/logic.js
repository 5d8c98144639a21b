// The accept dialog's rules without the DOM: what the request shows, the two
// permission profiles under an invitation's limits, the Perm that accept sends,
// the accept button and its countdown, the hold that grants a permission, and
// the transfer table. Texts come through the `t` (translate) function passed in.

export const COUNTDOWN_SECS = 5;
export const HOLD_MS = 2000;
export const ENDED_CLOSE_MS = 1500;
export const ACTIVE_SIZE = { width: 380, height: 440 };
export const TRANSFERS_LISTED = 4;
// Chat under a flood: incoming messages are drawn at most once per slot, at
// most CHAT_PER_SLOT of them (the newest; the rest are counted), and the log
// keeps its last CHAT_KEPT lines.
export const CHAT_SLOT_MS = 100;
export const CHAT_PER_SLOT = 20;
export const CHAT_KEPT = 150;

export const PROFILES = {
  view: { input: false, clipboard: false },
  full: { input: true, clipboard: true },
};

// Incoming box, live switch, permission name, label key.
export const PERM_SWITCHES = [
  { box: 'p-input', live: 'a-input', name: 'input', label: 'perm.input' },
  { box: 'p-clip', live: 'a-clip', name: 'clipboard', label: 'perm.clipboard' },
  { box: 'p-files', live: 'a-files', name: 'files', label: 'perm.files_to' },
  { box: 'p-files-from', live: 'a-files-from', name: 'files_from_host', label: 'perm.files_from' },
];

export const callerName = (info, t) => (info && info.from_name) || t('common.unknown');

export function idLine(info, t, formatId) {
  const parts = [];
  if (info.from_alias) parts.push(info.from_alias);
  if (info.from_id) parts.push(t('accept.id', { id: formatId(info.from_id) }));
  return parts.join(' · ');
}

export function avatarInitial(name) {
  const first = Array.from(String(name ?? '').trim())[0];
  return first ? first.toUpperCase() : '?';
}

export const messageFrom = (info, t) => t('accept.message_from', { name: info.from_alias || callerName(info, t) });

// Invitation lines: creation time (with the date unless it is today), the
// session limit in whole minutes rounded up, and the note as received.
export function inviteLines(invite, t, { now = Date.now(), locale } = {}) {
  if (!invite) return [];
  const created = new Date(Number(invite.created_at) * 1000);
  const time = created.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  const today = new Date(now).toDateString() === created.toDateString();
  const lines = [today ? t('accept.via_invite', { time })
    : t('accept.via_invite_date', { date: created.toLocaleDateString(locale), time })];
  const limit = Number(invite.session_limit_secs) || 0;
  if (limit > 0) lines.push(t('accept.invite_limit', { min: Math.ceil(limit / 60) }));
  if (invite.note) lines.push(String(invite.note));
  return lines;
}

export const inviteAllows = (invite) => ({
  input: !(invite && invite.input === false),
  clipboard: !(invite && invite.clipboard === false),
});

// The four boxes after choosing a profile: files follows input, files from
// the host is always off, and a box the invitation forbids is off and disabled.
export function applyProfile(profile, invite) {
  const p = PROFILES[profile];
  const allow = inviteAllows(invite);
  return {
    input: p.input && allow.input,
    clipboard: p.clipboard && allow.clipboard,
    files: p.input,
    files_from_host: false,
    disabled: { input: !allow.input, clipboard: !allow.clipboard },
  };
}

// Which profile buttons are marked: only input and clipboard count.
export function markedProfiles(boxes) {
  const out = {};
  for (const [name, p] of Object.entries(PROFILES)) out[name] = p.input === !!boxes.input && p.clipboard === !!boxes.clipboard;
  return out;
}

// All eight permissions, in their record order, stated explicitly: the
// diagnostics report (system, disks, recent errors) comes only with control,
// so "View only" never hands it out through a default.
export const acceptPerm = (boxes) => ({
  input: !!boxes.input,
  clipboard: !!boxes.clipboard,
  files: !!boxes.files,
  files_from_host: !!boxes.files_from_host,
  audio: false,
  restart: false,
  diag: !!boxes.input,
  recording: false,
});

export function acceptButton({ hasMessage, countdown, warningShown, understood }, t) {
  let label = t(hasMessage ? 'accept.yes' : 'accept.accept');
  if (countdown > 0) label += ` (${countdown})`;
  return { label, disabled: countdown > 0 || (warningShown && !understood) };
}

export const rejectKey = (hasMessage) => (hasMessage ? 'accept.not_now' : 'accept.reject');

// Counts from 5 to 0, one step a second; onStep gets every value, 5 included.
export function startCountdown(timers, onStep) {
  let left = COUNTDOWN_SECS;
  onStep(left);
  const id = timers.setInterval(() => {
    left -= 1;
    if (left <= 0) { left = 0; timers.clear(id); }
    onStep(left);
  }, 1000);
  return { stop: () => timers.clear(id), get left() { return left; } };
}

export const errorToastKey = (err) => (String(err?.message ?? err ?? '').includes('remote_input') ? 'perm.remote_input' : 'e.generic');

export function endedKey(reason) {
  if (reason === 'rejected') return 'ended.rejected';
  if (reason === 'timeout') return 'ended.timeout';
  return 'ended.closed';
}

// A request that nobody answered names who called: the window may have
// waited unseen.
export function endedText(reason, info, t, formatId) {
  const i = info || {};
  const name = i.from_alias || i.from_name || (i.from_id ? formatId(i.from_id) : '') || t('common.unknown');
  return t(endedKey(reason), { name });
}

export const accessKey = (access) => (access ? 'access.' + access : null);

export function activeLogLine(info) {
  const perm = info && info.perm;
  const flag = (v) => (perm ? String(!!v) : 'undefined');
  return `sesja aktywna: dostęp ${(info && info.access) || '?'}, mysz ${flag(perm && perm.input)}, schowek ${flag(perm && perm.clipboard)}`;
}

export const ownEvent = (ev, session) => !!ev && ev.session != null && ev.session === session;

// A switch turned on waits for a hold; the timer is the only way to grant,
// and it clears the pending grant before sending, so one hold sends one grant.
export class HoldGrant {
  constructor(timers, grant) {
    this.timers = timers;
    this.grant = grant;
    this.pending = null;
    this.timer = null;
  }
  request(name) { this.release(); this.pending = name; }
  press() {
    if (!this.pending || this.timer != null) return false;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      const name = this.pending;
      this.pending = null;
      this.grant(name);
    }, HOLD_MS);
    return true;
  }
  release() {
    if (this.timer != null) { this.timers.clear(this.timer); this.timer = null; }
  }
  cancel() { this.release(); this.pending = null; }
  get holding() { return this.timer != null; }
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
  if (n >= 1e6) return (n / 1e6).toFixed(1) + ' MB';
  return Math.ceil(n / 1000) + ' kB';
}

export function describeTransfer(ev, t) {
  const files = Array.isArray(ev.files) ? ev.files : [];
  const what = files.length === 1 ? String(files[0][0]).split('/').pop() : t('xfer.files', { n: files.length });
  return what + ', ' + formatSize(ev.total);
}

// Ordered by first report; a later event replaces the entry in place and
// keeps the earlier file list when it brings none.
export class TransferTable {
  constructor() { this.map = new Map(); }
  put(ev) {
    const key = ev.direction + ':' + ev.id;
    const old = this.map.get(key);
    const files = Array.isArray(ev.files) && ev.files.length ? ev.files : old ? old.files : ev.files;
    this.map.set(key, { ...ev, files });
  }
  last() { return [...this.map.values()].slice(-TRANSFERS_LISTED); }
}

export function transferRow(ev, t) {
  const running = ev.state === 'start' || ev.state === 'progress';
  let status;
  if (running) status = (ev.total ? Math.round((ev.done / ev.total) * 100) : 0) + '%';
  else status = t(ev.state === 'done' ? 'xfer.done' : ev.state === 'cancelled' ? 'xfer.cancelled' : 'xfer.error');
  const side = t(ev.direction === 'to_host' ? 'xfer.to_this' : 'xfer.from_this');
  return { text: `${side}: ${describeTransfer(ev, t)} · ${status}`, cancel: running };
}

// One transfer event: what the page shows and whether the table changes.
// pending is the id of the file request on show (or null).
export function transferStep(ev, pending, name, t) {
  const out = { offered: null, request: null, hideRequest: false, pending, store: false, chat: null };
  if (ev.direction === 'from_host') {
    if (ev.state === 'offered' || ev.state === 'available') {
      out.offered = t('xfer.' + ev.state, { name, what: describeTransfer(ev, t) });
      return out;
    }
    if (ev.state === 'request') {
      out.pending = ev.id;
      out.request = t('xfer.request', { name, what: describeTransfer(ev, t) });
      return out;
    }
    if ((ev.state === 'denied' || ev.state === 'start') && ev.id === pending) {
      out.hideRequest = true;
      out.pending = null;
    }
    if (ev.state === 'denied') return out;
  }
  out.store = true;
  if (ev.state === 'start') out.chat = t(ev.direction === 'to_host' ? 'xfer.sys_to' : 'xfer.sys_from', { what: describeTransfer(ev, t) });
  return out;
}

// Incoming chat: a message that comes while the slot is free is drawn at
// once; those that come within the slot wait for its end and are drawn
// together, the newest CHAT_PER_SLOT of them, the others only counted. So a
// flood costs a few draws a second however fast it comes.
export class ChatFeed {
  constructor(timers, draw) {
    this.timers = timers;
    this.draw = draw;  // (texts, folded)
    this.queue = [];
    this.folded = 0;
    this.timer = null;
  }
  push(text) {
    if (this.timer == null) {
      this.draw([text], 0);
      this.open();
      return;
    }
    this.queue.push(text);
    if (this.queue.length > CHAT_PER_SLOT) {
      this.queue.shift();
      this.folded += 1;
    }
  }
  open() {
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (!this.queue.length) return;
      const texts = this.queue;
      const folded = this.folded;
      this.queue = [];
      this.folded = 0;
      this.draw(texts, folded);
      this.open();
    }, CHAT_SLOT_MS);
  }
  stop() {
    if (this.timer != null) this.timers.clear(this.timer);
    this.timer = null;
    this.queue = [];
    this.folded = 0;
  }
}
