// The host's control messages in the form the viewer uses: every field typed
// and defaulted here, so that the page never reads the host's raw values.
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const num0 = (v) => finite(v) ?? 0;
const textOrNull = (v) => (typeof v === 'string' ? v : null);
const asText = (v, absent) => (v === undefined || v === null ? absent : String(v));

// The eight session permissions: each granted only when the host sent
// exactly true, except diagnostics, which only an explicit false withholds
// (a host that does not say allows them).
export function parsePerm(perm) {
  const p = isObject(perm) ? perm : {};
  return {
    input: p.input === true, clipboard: p.clipboard === true, files: p.files === true, files_from_host: p.files_from_host === true,
    audio: p.audio === true, restart: p.restart === true, diag: p.diag !== false, recording: p.recording === true,
  };
}

export function parseScreens(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((s) => isObject(s) && finite(s.id) !== null)
    .map((s) => ({ id: s.id, w: num0(s.w), h: num0(s.h), name: asText(s.name, `#${s.id + 1}`) }));
}

const STATS_NUMBERS = ['fps', 'cap_fps', 'bitrate', 'target_bitrate', 'max_fps', 'w', 'h', 'rtt_ms', 'loss', 'enc_ms',
  'lat_ms', 'captured_total', 'sent_total'];
const STATS_TEXTS = ['encoder', 'codec', 'mode'];
const GRADES = ['good', 'fair', 'poor'];

const PARSERS = {
  waiting: (m) => ({ reason: textOrNull(m.reason) }),
  auth_ok: (m) => ({ perm: parsePerm(m.perm), screens: parseScreens(m.screens), active: num0(m.active), pakeConfirm: textOrNull(m.pake_confirm) }),
  pake: (m) => (typeof m.msg === 'string' && typeof m.salt === 'string' ? { data: m } : null),
  auth_denied: (m) => ({ reason: asText(m.reason, 'rejected') }),
  perm: (m) => ({ perm: parsePerm(m.perm) }),
  cursor: (m) => ({ x: num0(m.x), y: num0(m.y), visible: m.visible !== false }),
  clip: (m) => (typeof m.text === 'string' ? { text: m.text } : null),
  chat: (m) => (typeof m.text === 'string' ? { text: m.text } : null),
  stats: (m) => {
    const data = {};
    for (const k of STATS_NUMBERS) data[k] = finite(m[k]);
    for (const k of STATS_TEXTS) data[k] = textOrNull(m[k]);
    data.quality = GRADES.includes(m.quality) ? m.quality : null;
    return { data };
  },
  error: (m) => ({ code: asText(m.code, ''), msg: asText(m.msg, '') }),
  updating: () => ({}),
  host_state: (m) => ({ state: asText(m.state, 'normal'), cad: m.cad === true }),
  input_blocked: (m) => ({ reason: asText(m.reason, 'own_window') }),
  session_limit: (m) => (finite(m.left_secs) === null ? null : { leftSecs: Math.max(0, Math.floor(m.left_secs)) }),
  resize: (m) => ({ w: num0(m.w), h: num0(m.h), originalW: num0(m.original_w), originalH: num0(m.original_h), changed: m.changed === true }),
  caps: (m) => ({ features: Array.isArray(m.features) ? m.features.filter((f) => typeof f === 'string') : [] }),
  displays: (m) => ({ screens: parseScreens(m.screens), active: finite(m.active), all: m.all === true, allSupported: m.all_supported === true }),
  diag_report: (m) => (isObject(m.data) ? { data: m.data } : null),
};

// A normalised message { t, ... } or null for anything the viewer does not take.
export function parseHostMsg(text) {
  let m;
  try {
    m = JSON.parse(typeof text === 'string' ? text : '');
  } catch {
    return null;
  }
  if (!isObject(m) || typeof m.t !== 'string' || !Object.hasOwn(PARSERS, m.t)) return null;
  const fields = PARSERS[m.t](m);
  return fields ? { t: m.t, ...fields } : null;
}
