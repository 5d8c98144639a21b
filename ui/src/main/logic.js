// The main window's decisions without a page around them: the connect field,
// which recent entries to hide, tile texts and notification texts. Tested in
// node.
import { formatId, parseId, parseTarget, displayTarget } from '../shared/ids.js';

export const CONNECT_THROTTLE_MS = 1000;
export const ALIAS_CHECK_MS = 400;
export const STALE_MS = 720 * 3600 * 1000;
export const CHAT_NOTIFY_CHARS = 200;
// A chat notification per session at most this often: a flood of messages
// must not become a flood of desktop notifications.
export const CHAT_NOTIFY_GAP_MS = 5000;
export const ALIAS_SUFFIX = '@fl';

const ALIAS_NAME = /^[a-z0-9][a-z0-9._-]{2,24}$/;

// What the connect field shows after an input: an ID-looking text becomes
// grouped digits (at most 9), anything else (an alias) stays as typed.
export function rewriteConnectField(text) {
  const s = String(text ?? '');
  if (!/^[\d\s-]*$/.test(s)) return s;
  return formatId(s.replace(/\D/g, '').slice(0, 9));
}

// The submit of the connect form: { target } or { error } (a translation key).
export function submitOutcome(text, ownId, ownAlias) {
  const target = parseTarget(text);
  if (!target) return { error: 'err.id_format' };
  if ((ownId && target === ownId) || (ownAlias && target === ownAlias)) return { error: 'err.own_id' };
  return { target };
}

// The favourite button is offered only for a whole 9-digit ID, and never
// for this computer's own.
export function favoriteCandidate(text, ownId) {
  const id = parseId(text);
  return id && id !== ownId ? id : null;
}

// A recent entry is hidden once it is older than 720 h, unless presence shows
// the computer online or seen within the same 720 h.
export function isStaleRecent(entry, presence, now) {
  const at = Number(entry?.at) || 0;
  if (now - at <= STALE_MS) return false;
  if (!presence || presence.online === null || presence.online === undefined) return true;
  if (presence.online) return false;
  const seen = (Number(presence.lastSeen) || 0) * 1000;
  return now - seen > STALE_MS;
}

// Connects closer together than 1,000 ms count once.
export function createThrottle(now = () => Date.now(), ms = CONNECT_THROTTLE_MS) {
  let last = null;
  return () => {
    const t = now();
    if (last !== null && t - last < ms) return false;
    last = t;
    return true;
  };
}

const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
const hhmm = (d) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;

// "today 14:05" for today, the locale's date otherwise.
export function whenText(ms, now, lang, t) {
  const d = new Date(ms);
  if (sameDay(d, new Date(now))) return t('time.today', { time: hhmm(d) });
  return d.toLocaleDateString(lang);
}

// Today only the time, otherwise the locale's date (the presence line).
function sinceText(ms, now, lang) {
  const d = new Date(ms);
  return sameDay(d, new Date(now)) ? hhmm(d) : d.toLocaleDateString(lang);
}

export function presenceText(p, now, lang, t) {
  if (!p || p.online === null || p.online === undefined) return '';
  if (p.online) return t('pres.online');
  if (!p.lastSeen) return t('pres.offline');
  return t('pres.offline_since', { when: sinceText(p.lastSeen * 1000, now, lang) });
}

// The two text lines of a tile. kind: "favorite", "suggestion" or "recent";
// entry: the list element ({ id, at, label? }) or the suggestion ({ id, name }).
export function tileText({ kind, entry, presence, accountName, now, lang, t }) {
  const id = entry.id;
  const name = (kind === 'favorite' && entry.label) || accountName || presence?.alias || null;
  const parts = [];
  if (name) parts.push(displayTarget(id));
  if (kind === 'suggestion') parts.push(t('tile.my_computer'));
  else if (kind === 'favorite' && !entry.label) parts.push(t('tile.favorite'));
  else if (kind === 'recent') parts.push(whenText(Number(entry.at) || 0, now, lang, t));
  const pres = presenceText(presence, now, lang, t);
  if (pres) parts.push(pres);
  return { first: name || displayTarget(id), second: parts.join(' · ') };
}

// What the alias editor says about the field's text before any request.
// { candidate, state: 'current'|'invalid'|'check', key }
export function aliasCandidate(text, shownAlias) {
  let c = String(text ?? '').trim().toLowerCase();
  if (c.endsWith(ALIAS_SUFFIX)) c = c.slice(0, -ALIAS_SUFFIX.length);
  if (shownAlias && c + ALIAS_SUFFIX === shownAlias) return { candidate: c, state: 'current', key: 'alias.current' };
  if (!ALIAS_NAME.test(c)) return { candidate: c, state: 'invalid', key: 'alias.err_invalid' };
  return { candidate: c, state: 'check', key: 'alias.checking' };
}

// The banner's list of missing OS permissions.
export function bannerList(missing, t) {
  return [...missing].map((k) => t(k === 'screen_recording' ? 'perm.screen' : 'perm.ax')).join(', ');
}

function filesBody(files, t) {
  const list = Array.isArray(files) ? files : [];
  if (list.length === 1 && Array.isArray(list[0])) return String(list[0][0]);
  return t('xfer.files', { n: list.length });
}

// The notification of a host event, or null. `names` (session -> caller name)
// is kept up to date by this function.
export function hostNotification(ev, names, t) {
  if (!ev || typeof ev.type !== 'string') return null;
  const name = () => names.get(ev.session) ?? '';
  switch (ev.type) {
    case 'incoming_request':
      names.set(ev.session, String(ev.from_name ?? ''));
      return { title: t('notif.incoming', { name: name() }), body: t('notif.incoming_body') };
    case 'session_started':
      names.set(ev.session, String(ev.from_name ?? ''));
      return { title: t('notif.started', { name: name() }), body: t('notif.started_body') };
    case 'session_ended': {
      const caller = name();
      names.delete(ev.session);
      if (ev.reason === 'rejected') return null;
      return { title: t('notif.ended'), body: caller };
    }
    case 'chat':
      return { title: t('notif.chat', { name: name() }), body: [...String(ev.text ?? '')].slice(0, CHAT_NOTIFY_CHARS).join('') };
    case 'transfer':
      if (ev.state === 'request' && ev.direction === 'from_host') {
        return { title: t('notif.file_request', { name: name() }), body: filesBody(ev.files, t) };
      }
      if (ev.state === 'done' && ev.kind === 'files') {
        return { title: t(ev.direction === 'to_host' ? 'notif.files_in' : 'notif.files_out'), body: filesBody(ev.files, t) };
      }
      return null;
    default:
      return null;
  }
}

// Whether a host event's notification may be shown now: chat messages of
// one session at most once per CHAT_NOTIFY_GAP_MS (the later ones of a burst
// are in the session's panel), everything else always.
export function createNotifyGate(now = () => Date.now()) {
  const lastChat = new Map();
  return (ev) => {
    if (!ev || ev.type !== 'chat') {
      if (ev && ev.type === 'session_ended') lastChat.delete(ev.session);
      return true;
    }
    const t = now();
    const last = lastChat.get(ev.session);
    if (last !== undefined && t - last < CHAT_NOTIFY_GAP_MS && t >= last) return false;
    lastChat.set(ev.session, t);
    return true;
  };
}

export function updateNotification(status, t) {
  if (!status || status.state !== 'updating') return null;
  return { title: t('notif.update', { v: status.version ?? '' }), body: t('notif.update_body') };
}
