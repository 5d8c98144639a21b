// The simulated native side of a plain browser: a development aid that
// answers the pages' commands from a configuration in local storage.
import { defaultSignalUrl } from './servers.js';

const CONFIG_KEY = 'tqv.dev.config';
const SAMPLE_CALLER = 'Anna';
const CHAT_ECHO_MS = 600;

// Lives as long as the page; never written to storage.
const secrets = new Map();
// Sessions this page accepted: their permissions as granted and changed.
const accepted = new Map();

const storage = () => {
  try { return globalThis.localStorage || null; } catch { return null; }
};

function randomKey() {
  const bytes = new Uint8Array(32);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function defaults() {
  return {
    device_id: null,
    name: 'Web',
    has_password: false,
    signal_url: defaultSignalUrl(),
    force_relay: false,
    scam_warning_seen: false,
    mock: true,
    autostart: false,
    autostart_available: false,
    allow_own_devices: true,
    allow_own_device_files: false,
    key: randomKey(),
  };
}

function save(config) {
  try { storage()?.setItem(CONFIG_KEY, JSON.stringify(config)); } catch { /* full or refused */ }
}

// Read afresh on every command, so two pages see each other's changes.
export function loadDevConfig() {
  let stored = null;
  try {
    const text = storage()?.getItem(CONFIG_KEY);
    if (text) stored = JSON.parse(text);
  } catch { stored = null; }
  if (stored && typeof stored === 'object' && typeof stored.key === 'string' && stored.key) return stored;
  const fresh = defaults();
  save(fresh);
  return fresh;
}

function view(config) {
  const { key: _key, ...rest } = config;
  return rest;
}

// Always later than the command call that caused it.
export function emitHostEvent(event) {
  setTimeout(() => {
    window.dispatchEvent(new CustomEvent('tqv-host-event', { detail: event }));
  }, 0);
}

function openWindow(url, features) {
  if (typeof window === 'undefined' || !window.open) return;
  window.open(url, '_blank', features);
}

function pageQuery() {
  try { return new URLSearchParams(globalThis.location ? globalThis.location.search : ''); } catch { return new URLSearchParams(); }
}

function sessionFromQuery(session) {
  const q = pageQuery();
  const info = {
    session,
    from_id: q.get('from_id') || '987654321',
    from_name: q.get('from_name') || SAMPLE_CALLER,
    from_alias: null,
    alias_changed_recently: false,
    message: q.get('message'),
    active: false,
    perm: null,
    access: null,
    via_invite: null,
  };
  if (q.has('invite')) {
    info.via_invite = {
      created_at: Math.floor(Date.now() / 1000) - 600,
      session_limit_secs: 3600,
      input: false,
      clipboard: true,
      note: 'Pomoc z drukarką',
    };
  }
  return info;
}

export async function simulateNative(command, args) {
  const config = loadDevConfig();
  switch (command) {
    case 'get_config':
      return view(config);
    case 'set_config':
      Object.assign(config, (args && args.patch) || {});
      save(config);
      return view(config);
    case 'set_password': {
      const pw = args.password;
      if (typeof pw === 'string' && pw.length > 0 && pw.length < 8) throw 'err.password_short';
      config.has_password = typeof pw === 'string' && pw.length > 0;
      save(config);
      return undefined;
    }
    case 'get_status':
      return config.device_id ? { state: 'online', id: config.device_id } : { state: 'connecting' };
    case 'get_session': {
      const info = sessionFromQuery(args.session);
      const perm = accepted.get(args.session);
      return perm ? { ...info, active: true, access: 'attended', perm: { ...perm } } : info;
    }
    case 'accept':
      config.scam_warning_seen = true;
      save(config);
      accepted.set(args.session, { ...(args.perm || {}) });
      emitHostEvent({ type: 'session_started', session: args.session, from_name: SAMPLE_CALLER });
      return undefined;
    case 'reject':
      emitHostEvent({ type: 'session_ended', session: args.session, reason: 'rejected' });
      return undefined;
    case 'set_permission': {
      const perm = accepted.get(args.session);
      if (!perm) throw 'nieznana sesja';
      perm[args.name] = !!args.value;
      return { ...perm };
    }
    case 'end':
      accepted.delete(args.session);
      emitHostEvent({ type: 'session_ended', session: args.session, reason: 'closed' });
      return undefined;
    case 'send_chat': {
      const { session, text } = args;
      setTimeout(() => emitHostEvent({ type: 'chat', session, text: 'Odebrano: ' + text }), CHAT_ECHO_MS);
      return undefined;
    }
    case 'save_viewer_id':
      config.device_id = args.id;
      save(config);
      return undefined;
    case 'viewer_identity':
      return { id: config.device_id, key: config.key, name: config.name, signal_url: config.signal_url, force_relay: config.force_relay,
        stun_url: null };
    case 'open_viewer': {
      let url = 'viewer.html?target=' + args.target;
      if (args.quality) url += '&q=' + args.quality;
      openWindow(url);
      return undefined;
    }
    case 'secret_get':
      return secrets.has(args.name) ? secrets.get(args.name) : null;
    case 'secret_set':
      secrets.set(args.name, args.value);
      return undefined;
    case 'secret_del':
      secrets.delete(args.name);
      return undefined;
    case 'debug_log':
      console.debug(args.msg);
      return undefined;
    case 'take_viewer_password':
    case 'take_viewer_message':
      return null;
    case 'os_permissions':
      return { screen_recording: false, accessibility: true };
    case 'clip_read':
      try {
        return (await globalThis.navigator.clipboard.readText()) ?? null;
      } catch {
        return null;
      }
    case 'clip_write':
      try { await globalThis.navigator.clipboard.writeText(args.text); } catch { /* ignored */ }
      return undefined;
    case 'mock_incoming':
      openWindow('accept.html?session=dev-' + Date.now() + '&from_id=' + encodeURIComponent(args.fromId) +
        '&from_name=' + encodeURIComponent(args.fromName), 'width=440,height=600');
      return undefined;
    default:
      return undefined;
  }
}
