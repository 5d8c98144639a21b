// Stream settings and connection statistics of the viewer: the quality
// message, the WebRTC statistics sampler, the network grade and the
// indicator's values merged from the host's report and the local sample.
import { QUALITY_DEFAULTS, isQualityMode } from '../lists/lists.js';

export const STATS_INTERVAL_MS = 1000;
export const VIEW_KEY = 'tqv.view';

// The control message for a settings record; absent limits are left out.
export function qualityMsg(settings) {
  const m = { t: 'quality', mode: settings.mode };
  if (settings.maxFps != null) m.max_fps = settings.maxFps;
  if (settings.maxKbps != null) m.max_bitrate = settings.maxKbps * 1000;
  if (settings.scale != null) m.scale = settings.scale;
  return m;
}

// The page's starting settings: the address's q when it names a mode, else the user's default.
export function initialQuality(queryMode, loadQuality) {
  let mode = isQualityMode(queryMode) ? queryMode : null;
  if (!mode) {
    try { mode = loadQuality(); } catch { mode = null; }
    if (!isQualityMode(mode)) mode = QUALITY_DEFAULTS.mode;
  }
  return { ...QUALITY_DEFAULTS, mode };
}

export function loadView(storage) {
  try { return storage.getItem(VIEW_KEY) === 'actual' ? 'actual' : 'fit'; } catch { return 'fit'; }
}

export function saveView(storage, mode) {
  try { storage.setItem(VIEW_KEY, mode); } catch { /* kept for this page only */ }
}

// CSS size of the video element in "actual" mode: one picture pixel per device pixel.
export function actualSize(videoWidth, videoHeight, dpr) {
  if (!(videoWidth > 0) || !(videoHeight > 0)) return null;
  const r = dpr > 0 ? dpr : 1;
  return { w: videoWidth / r, h: videoHeight / r };
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const entries = (report) => {
  if (!report) return [];
  if (typeof report.values === 'function') return [...report.values()];
  return Object.values(report);
};

export class StatsTracker {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.prev = null;
  }

  update(report, t = this.now()) {
    const all = entries(report);
    const byId = new Map();
    for (const s of all) if (s && s.id != null) byId.set(s.id, s);
    const inbound = all.find((s) => s && s.type === 'inbound-rtp' && (s.kind === 'video' || s.mediaType === 'video'));
    const transport = all.find((s) => s && s.type === 'transport' && s.selectedCandidatePairId);
    const pair = (transport && byId.get(transport.selectedCandidatePairId))
      || all.find((s) => s && s.type === 'candidate-pair' && (s.selected || (s.nominated && s.state === 'succeeded')));
    const local = pair ? byId.get(pair.localCandidateId) : undefined;
    const codec = inbound ? byId.get(inbound.codecId) : undefined;
    const rtt = pair ? num(pair.currentRoundTripTime) : null;
    const sample = {
      fps: null,
      mbps: null,
      width: inbound ? num(inbound.frameWidth) : null,
      height: inbound ? num(inbound.frameHeight) : null,
      rttMs: rtt === null ? null : Math.round(rtt * 1000),
      lossPct: null,
      decoder: inbound && typeof inbound.decoderImplementation === 'string' ? inbound.decoderImplementation : null,
      codec: codec && typeof codec.mimeType === 'string' ? codec.mimeType.replace(/^video\//, '') : null,
      relay: Boolean(local && local.candidateType === 'relay'),
      framesReceived: inbound ? num(inbound.framesReceived) : null,
      framesDecoded: inbound ? num(inbound.framesDecoded) : null,
    };
    if (!inbound) return sample;
    const cur = {
      t,
      bytes: num(inbound.bytesReceived) ?? 0,
      frames: num(inbound.framesDecoded) ?? 0,
      lost: num(inbound.packetsLost) ?? 0,
      recv: num(inbound.packetsReceived) ?? 0,
    };
    const p = this.prev;
    if (p && cur.t > p.t) {
      const dt = (cur.t - p.t) / 1000;
      sample.fps = Math.max(0, Math.round((cur.frames - p.frames) / dt));
      sample.mbps = Math.max(0, Math.round(((cur.bytes - p.bytes) * 8) / dt / 10000) / 100);
      const lost = cur.lost - p.lost;
      const total = lost + (cur.recv - p.recv);
      sample.lossPct = total > 0 ? Math.round((Math.max(0, lost) / total) * 1000) / 10 : 0;
    }
    if (sample.fps === null && num(inbound.framesPerSecond) !== null) sample.fps = Math.round(inbound.framesPerSecond);
    this.prev = cur;
    return sample;
  }
}

export function netQuality(s) {
  if (!s || (s.rttMs == null && s.fps == null)) return 'unknown';
  const rtt = s.rttMs ?? 0;
  const loss = s.lossPct ?? 0;
  const fps = s.fps ?? 30;
  if (rtt > 250 || loss > 5 || fps < 8) return 'bad';
  if (rtt > 100 || loss > 1 || fps < 18) return 'fair';
  return 'good';
}

const HOST_GRADES = { good: 'good', fair: 'fair', poor: 'bad' };

// The indicator's grade and values, each preferring the host's report.
export function mergeNet(host, local) {
  const h = host || {};
  const l = local || {};
  const pick = (a, b) => (a != null ? a : b ?? null);
  const grade = host && HOST_GRADES[host.quality] ? HOST_GRADES[host.quality] : netQuality(local);
  return {
    grade,
    relay: Boolean(l.relay),
    mbps: h.bitrate != null ? h.bitrate / 1e6 : l.mbps ?? null,
    fps: h.fps != null ? Math.round(h.fps) : l.fps ?? null,
    width: pick(h.w, l.width),
    height: pick(h.h, l.height),
    rttMs: pick(h.rtt_ms, l.rttMs),
    lossPct: h.loss != null ? Math.round(h.loss * 1000) / 10 : l.lossPct ?? null,
    codec: pick(h.codec, l.codec),
    encoder: h.encoder ?? null,
    encMs: h.enc_ms ?? null,
    hostLatMs: h.lat_ms ?? null,
    decoder: l.decoder ?? null,
    captured: h.captured_total ?? null,
    sentFrames: h.sent_total ?? null,
    received: l.framesReceived ?? null,
    decoded: l.framesDecoded ?? null,
  };
}

// At most one fractional digit in the browser's default number format.
export const fmt1 = (v) => (Math.round(v * 10) / 10).toLocaleString(undefined, { maximumFractionDigits: 1 });

// The tooltip as plain rows ({label, value} or {muted}) for the page to set as text.
// t(key, params) translates; source is the selected screen's size or null.
export function netTooltip(net, source, t) {
  const qKey = net.grade === 'good' ? 'net.q_good' : net.grade === 'bad' ? 'net.q_bad' : 'net.q_fair';
  const title = `${t(net.relay ? 'net.desc_relay' : 'net.desc_direct')}, ${t(qKey)}`;
  const rows = [];
  const rate = [];
  if (net.fps != null) rate.push(`${net.fps} fps`);
  if (net.mbps != null) rate.push(`${fmt1(net.mbps)} Mb/s`);
  if (rate.length) rows.push({ muted: rate.join(' · ') });
  if (net.width != null && net.height != null) {
    const stream = `${net.width}×${net.height}`;
    const differs = source && (source.w !== net.width || source.h !== net.height);
    rows.push({ label: t('net.res'), value: differs ? t('net.res_of', { stream, source: `${source.w}×${source.h}` }) : stream });
  }
  if (net.rttMs != null) rows.push({ label: t('net.ping'), value: `${net.rttMs} ms` });
  if (net.lossPct != null) rows.push({ label: t('net.loss'), value: `${fmt1(net.lossPct)}%` });
  if (net.codec != null) rows.push({ label: t('net.codec'), value: String(net.codec) });
  if (net.encoder != null) {
    rows.push({ label: t('net.encoder'), value: net.encMs != null ? `${net.encoder}, ${fmt1(net.encMs)} ms` : String(net.encoder) });
  }
  if (net.hostLatMs != null) rows.push({ label: t('net.host_lat'), value: `${fmt1(net.hostLatMs)} ms` });
  if (net.decoder != null) rows.push({ label: t('net.decoder'), value: String(net.decoder) });
  const frames = [
    ['net.f_captured', net.captured], ['net.f_sent', net.sentFrames], ['net.f_received', net.received], ['net.f_decoded', net.decoded],
  ].filter(([, v]) => v != null).map(([k, v]) => `${t(k)} ${v}`);
  if (frames.length) rows.push({ label: t('net.frames'), value: frames.join(' · ') });
  return { title, rows };
}
