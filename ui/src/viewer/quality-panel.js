// The toolbar's Quality popover and the three-bar network indicator.
// Elements come through el(id) and make(tag) so the controller runs against
// fakes in tests; every text from a peer is set as text.
import { QUALITY_MODES, QUALITY_LIMITS, QUALITY_DEFAULTS } from '../lists/lists.js';
import {
  StatsTracker, STATS_INTERVAL_MS, mergeNet, netTooltip, loadView, saveView, actualSize, fmt1,
} from './stats.js';

// open: a null limit reads "no limit"; the scale's null is the whole
// picture, so it reads as the slider's own end (100%).
const SLIDERS = [
  { id: 'q-fps', key: 'maxFps', lim: QUALITY_LIMITS.fps, open: true, label: (v) => `${v} fps` },
  { id: 'q-kbps', key: 'maxKbps', lim: QUALITY_LIMITS.kbps, open: true, label: (v) => `${fmt1(v / 1000)} Mb/s` },
  { id: 'q-scale', key: 'scale', lim: QUALITY_LIMITS.scale, open: false, label: (v) => `${Math.round(v * 100)}%` },
];

// o: send(settings) -> bool, stats() -> promise|null, video, stage, initial,
//    el(id), make(tag), t(key, params), storage, win (events, devicePixelRatio, matchMedia),
//    setInterval/clearInterval, tracker (a StatsTracker)
export function createQualityPanel(o) {
  const { el, make, t, video, stage, win } = o;
  const setIv = o.setInterval || ((f, ms) => setInterval(f, ms));
  const clearIv = o.clearInterval || ((id) => clearInterval(id));
  const tracker = o.tracker || new StatsTracker();
  const settings = { ...QUALITY_DEFAULTS, ...o.initial };
  const st = { host: null, supported: false, source: null, local: null, timer: null, view: loadView(o.storage) };

  const pop = el('quality-pop');
  const net = el('net');
  const tip = el('net-tip');

  function drawPopover() {
    const modes = el('q-modes');
    modes.replaceChildren();
    for (const mode of QUALITY_MODES) {
      const label = make('label');
      const radio = make('input');
      radio.type = 'radio';
      radio.name = 'q-mode';
      radio.value = mode;
      radio.checked = settings.mode === mode;
      radio.disabled = !st.supported;
      radio.addEventListener('change', () => {
        settings.mode = mode;
        o.send({ ...settings });
        pop.hidden = true;
      });
      const span = make('span');
      span.textContent = t(`q.${mode}`);
      label.appendChild(radio);
      label.appendChild(span);
      modes.appendChild(label);
    }
    const why = st.supported ? '' : t('q.needs_host');
    modes.title = why;
    el('q-adv').title = why;
    el('q-hint').hidden = st.supported;
    el('q-reset').disabled = !st.supported;
    for (const s of SLIDERS) {
      const input = el(s.id);
      input.min = String(s.lim.min);
      input.max = String(s.lim.max);
      input.step = String(s.lim.step);
      input.value = String(settings[s.key] ?? s.lim.max);
      input.disabled = !st.supported;
      const v = settings[s.key];
      el(`${s.id}-v`).textContent = v != null ? s.label(v) : s.open ? t('q.no_limit') : s.label(s.lim.max);
    }
    for (const b of [el('q-fit'), el('q-actual')]) {
      b.setAttribute('aria-checked', String(b.dataset.view === st.view));
    }
  }

  function applyView() {
    stage.classList.toggle('actual', st.view === 'actual');
    for (const p of ['width', 'height', 'maxWidth', 'maxHeight']) video.style[p] = '';
    if (st.view !== 'actual') return;
    const size = actualSize(video.videoWidth, video.videoHeight, win.devicePixelRatio);
    if (size) {
      video.style.width = `${size.w}px`;
      video.style.height = `${size.h}px`;
    }
  }

  function drawNet() {
    if (!st.local) {
      net.hidden = true;
      return;
    }
    net.hidden = false;
    const merged = mergeNet(st.host, st.local);
    net.className = `net ${merged.grade}`;
    const { title, rows } = netTooltip(merged, st.source, t);
    tip.replaceChildren();
    const head = make('b');
    head.textContent = title;
    tip.appendChild(head);
    for (const r of rows) {
      const line = make('div');
      if (r.muted !== undefined) {
        line.className = 'muted';
        line.textContent = r.muted;
      } else {
        const label = make('span');
        label.textContent = `${r.label}: `;
        const value = make('b');
        value.textContent = r.value;
        line.appendChild(label);
        line.appendChild(value);
      }
      tip.appendChild(line);
    }
  }

  async function sample() {
    let report;
    try {
      const p = o.stats();
      if (!p) return;
      report = await p;
      st.local = tracker.update(report);
    } catch {
      return; // this second is skipped; the previous display stays
    }
    drawNet();
  }

  // Popover handlers.
  el('btn-quality').addEventListener('click', (e) => {
    e.stopPropagation();
    pop.hidden = !pop.hidden;
    if (!pop.hidden) drawPopover();
  });
  pop.addEventListener('click', (e) => e.stopPropagation());
  win.addEventListener('click', () => { pop.hidden = true; });
  for (const s of SLIDERS) {
    const input = el(s.id);
    input.addEventListener('input', () => {
      settings[s.key] = Number(input.value);
      el(`${s.id}-v`).textContent = s.label(settings[s.key]);
    });
    input.addEventListener('change', () => o.send({ ...settings }));
  }
  el('q-reset').addEventListener('click', () => {
    settings.maxFps = null;
    settings.maxKbps = null;
    settings.scale = null;
    drawPopover();
    o.send({ ...settings });
  });
  for (const b of [el('q-fit'), el('q-actual')]) {
    b.addEventListener('click', () => {
      st.view = b.dataset.view === 'actual' ? 'actual' : 'fit';
      saveView(o.storage, st.view);
      applyView();
      drawPopover();
      pop.hidden = true;
    });
  }
  video.addEventListener('resize', applyView);
  win.addEventListener('tqv-lang', () => { drawPopover(); drawNet(); });
  const watchRatio = () => {
    if (typeof win.matchMedia !== 'function') return;
    const q = win.matchMedia(`(resolution: ${win.devicePixelRatio || 1}dppx)`);
    const changed = () => {
      q.removeEventListener?.('change', changed);
      applyView();
      watchRatio();
    };
    q.addEventListener?.('change', changed);
  };
  watchRatio();
  applyView();
  drawPopover();
  drawNet();
  // The settings go to a host: only in a session.
  el('btn-quality').disabled = true;

  return {
    get settings() { return { ...settings }; },
    get view() { return st.view; },
    connected() {
      el('btn-quality').disabled = false;
      o.send({ ...settings });
      if (st.timer !== null) clearIv(st.timer);
      st.timer = setIv(sample, STATS_INTERVAL_MS);
    },
    stopped() {
      if (st.timer !== null) clearIv(st.timer);
      st.timer = null;
      st.host = null;
      st.supported = false;
      st.source = null;
      drawPopover();
      net.hidden = true;
      el('btn-quality').disabled = true;
      pop.hidden = true;
    },
    hostStats(report) {
      st.host = report;
      if (!st.supported) {
        st.supported = true;
        drawPopover();
      }
      drawNet();
    },
    setSupported(flag) {
      st.supported = Boolean(flag);
      drawPopover();
    },
    setSource(size) {
      st.source = size && size.w > 0 && size.h > 0 ? { w: size.w, h: size.h } : null;
      drawNet();
    },
    sample,
  };
}
