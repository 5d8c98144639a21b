// The host's diagnostics report as sections of plain text rows (set as text
// by the page, copied as text), and the remote-resolution loop guard.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const ERRORS_SHOWN = 10;
const ERROR_CHARS = 160;
const TEMPS_SHOWN = 8;

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v.filter(isObj) : []);
const str = (v) => (v === null || v === undefined ? '' : String(v));
const has = (v) => v !== null && v !== undefined && v !== '';

export function formatBytes(value, lang) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '-';
  let v = value;
  let u = 0;
  while (Math.abs(v) >= 1000 && u < UNITS.length - 1) {
    v /= 1000;
    u += 1;
  }
  const digits = Math.abs(v) < 10 ? 1 : 0;
  let text;
  try {
    text = v.toLocaleString(lang || undefined, { maximumFractionDigits: digits });
  } catch {
    text = v.toLocaleString(undefined, { maximumFractionDigits: digits });
  }
  return `${text} ${UNITS[u]}`;
}

export function formatUptime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '-';
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

function localTime(ts, lang) {
  if (typeof ts !== 'number' || !Number.isFinite(ts)) return '';
  const d = new Date(ts * 1000);
  try { return d.toLocaleString(lang || undefined); } catch { return d.toLocaleString(); }
}

// [{title, rows: [text]}] in the fixed order; t(key, params) translates.
export function diagSections(report, t, lang) {
  const r = isObj(report) ? report : {};
  const out = [];
  const os = isObj(r.os) ? r.os : {};
  const system = [
    [has(os.version) ? os.version : os.name, os.arch].filter(has).map(str).join(', '),
    str(os.host),
    has(r.uptime_s) ? t('diag.uptime', { d: formatUptime(r.uptime_s) }) : '',
  ].filter((x) => x !== '');
  out.push({ title: t('diag.system'), rows: system });
  if (isObj(r.cpu)) {
    const c = r.cpu;
    const parts = [];
    if (has(c.brand)) parts.push(str(c.brand));
    if (typeof c.cores === 'number' && c.cores > 0) parts.push(`${c.cores}C/${typeof c.threads === 'number' ? c.threads : c.cores}T`);
    if (typeof c.usage_pct === 'number' && Number.isFinite(c.usage_pct)) parts.push(`${Math.round(c.usage_pct)}%`);
    out.push({ title: t('diag.cpu'), rows: [parts.join(', ')] });
  }
  if (isObj(r.memory) && r.memory.total) {
    out.push({ title: t('diag.memory'),
      rows: [t('diag.used', { used: formatBytes(r.memory.used, lang), total: formatBytes(r.memory.total, lang) })] });
  }
  const disks = list(r.disks);
  if (disks.length) {
    out.push({ title: t('diag.disks'), rows: disks.map((d) => {
      const kind = [d.fs, d.kind === 'unknown' ? null : d.kind].filter(has).map(str).join(', ');
      const free = t('diag.free', { free: formatBytes(d.free, lang), total: formatBytes(d.total, lang) });
      return `${str(has(d.name) ? d.name : d.mount)} (${kind}): ${free}`;
    }) });
  }
  const smart = list(r.smart);
  if (smart.length) {
    out.push({ title: t('diag.smart'), rows: smart.map((s) => `${str(has(s.model) ? s.model : s.device)}: ${has(s.status) ? str(s.status) : '-'}`) });
  }
  if (isObj(r.battery)) {
    const b = r.battery;
    const parts = [];
    if (has(b.percent)) parts.push(`${str(b.percent)}%`);
    if (b.charging === true) parts.push(t('diag.charging'));
    if (has(b.cycles)) parts.push(t('diag.cycles', { n: b.cycles }));
    if (has(b.condition)) parts.push(str(b.condition));
    if (has(b.max_capacity)) parts.push(str(b.max_capacity));
    out.push({ title: t('diag.battery'), rows: [parts.join(', ')] });
  } else {
    out.push({ title: t('diag.battery'), rows: [t('diag.no_battery')] });
  }
  const temps = list(r.temps).slice(0, TEMPS_SHOWN);
  if (temps.length) {
    out.push({ title: t('diag.temps'), rows: temps.map((x) => `${str(x.label)}: ${Math.round(Number(x.c))} °C`) });
  }
  const errors = list(r.errors).slice(0, ERRORS_SHOWN);
  out.push({ title: t('diag.errors'), rows: errors.length ? errors.map((e) => {
    const msg = str(has(e.msg) ? e.msg : e.kind).slice(0, ERROR_CHARS);
    return `${localTime(e.ts, lang)} ${str(e.source)}: ${msg}`.trim();
  }) : [t('diag.none')] });
  return out;
}

export function diagText(report, header, t, lang) {
  const lines = [header, ''];
  for (const s of diagSections(report, t, lang)) {
    lines.push(s.title);
    for (const row of s.rows) lines.push(`  ${row}`);
    lines.push('');
  }
  return lines.join('\n');
}

export const FIT_WINDOW_MS = 10000;
export const FIT_MAX_REQUESTS = 4;

// Remote-resolution matching's loop guard: records a size request at now and
// says whether it may go out (false from the fifth request within 10 s).
export function fitAllowed(times, now) {
  const kept = times.filter((x) => now - x < FIT_WINDOW_MS);
  kept.push(now);
  times.splice(0, times.length, ...kept);
  return kept.length <= FIT_MAX_REQUESTS;
}
