// The host's feature list, the display selector and remote-resolution
// matching (with its loop guard). Elements through el(id)/make(tag).
import { fitAllowed } from './diag.js';

export const CAPS_FALLBACK_MS = 1500;
export const FIT_DELAY_MS = 500;
export const FIT_KEY = 'tqv.fitRemote';
const LEGACY_FEATURES = ['diag', 'clip', 'chat'];

export function initialFitRemote(queryFit, storage) {
  if (queryFit === '0') return false;
  try { return storage.getItem(FIT_KEY) !== '0'; } catch { return true; }
}

// o: el, make, t, send(msg) -> bool, log(line), toast(text), storage, win (devicePixelRatio),
//    authed(), perm() ({input}), fitRemote (initial), onFeatures(set), setSource(size|null),
//    now(), setTimeout/clearTimeout
export function createDisplays(o) {
  const { el, make, t } = o;
  const now = o.now || (() => Date.now());
  const setT = o.setTimeout || ((f, ms) => setTimeout(f, ms));
  const clearT = o.clearTimeout || ((h) => clearTimeout(h));
  const st = {
    features: null, fitRemote: o.fitRemote !== false, fitActive: false, fitSentSize: '', fitTimes: [], fitHintShown: false,
    capsTimer: null, fitTimer: null,
  };
  const has = (f) => Boolean(st.features && st.features.has(f));

  function updateSwitch() {
    const box = el('q-fitres');
    box.checked = st.fitRemote;
    const input = Boolean(o.perm().input);
    box.disabled = !has('resize') || !input;
    el('q-fitres-row').title = box.disabled ? t(has('resize') ? 'viewer.view_only' : 'q.needs_host') : '';
  }

  function autoFit() {
    if (!has('resize') || !o.perm().input || !o.authed()) return;
    if (st.fitRemote) {
      const stage = el('stage');
      const dpr = o.win.devicePixelRatio > 0 ? o.win.devicePixelRatio : 1;
      const w = Math.round(stage.clientWidth * dpr);
      const h = Math.round(stage.clientHeight * dpr);
      const text = `${w}x${h}`;
      if (st.fitActive && text === st.fitSentSize) return;
      if (!fitAllowed(st.fitTimes, now())) {
        o.log('resize: pętla zmian rozmiaru, dopasowanie wyłączone na tę sesję');
        st.fitRemote = false;
        updateSwitch();
        o.send({ t: 'resize_request', restore: true });
        st.fitActive = false;
        return;
      }
      o.send({ t: 'resize_request', w, h });
      st.fitSentSize = text;
      st.fitActive = true;
    } else if (st.fitActive) {
      o.send({ t: 'resize_request', restore: true });
      st.fitActive = false;
    }
  }

  function scheduleFit() {
    if (st.fitTimer !== null) clearT(st.fitTimer);
    st.fitTimer = setT(() => {
      st.fitTimer = null;
      autoFit();
    }, FIT_DELAY_MS);
  }

  function applyCaps(list) {
    st.features = new Set(list);
    o.onFeatures(st.features);
    if (has('displays')) o.send({ t: 'displays' });
    updateSwitch();
    st.fitActive = false;
    scheduleFit();
  }

  function showDisplays(screens, active, all, allSupported) {
    const sel = el('screen-select');
    sel.replaceChildren();
    for (const s of screens) {
      const opt = make('option');
      opt.value = String(s.id);
      opt.textContent = `${s.name} (${s.w}×${s.h})`;
      opt.selected = !all && s.id === active;
      sel.appendChild(opt);
    }
    if (allSupported && screens.length >= 2) {
      const opt = make('option');
      opt.value = 'all';
      opt.textContent = t('viewer.all_displays');
      opt.selected = Boolean(all);
      sel.appendChild(opt);
    }
    sel.hidden = screens.length < 2;
    const cur = all ? null : screens.find((s) => s.id === active);
    o.setSource(cur ? { w: cur.w, h: cur.h } : null);
  }

  el('screen-select').addEventListener('change', () => {
    const v = el('screen-select').value;
    if (has('displays')) o.send(v === 'all' ? { t: 'select_display', all: true } : { t: 'select_display', id: Number(v) });
    else o.send({ t: 'screen', id: Number(v) });
  });
  el('q-fitres').addEventListener('change', () => {
    st.fitRemote = Boolean(el('q-fitres').checked);
    st.fitTimes = [];
    try { o.storage.setItem(FIT_KEY, st.fitRemote ? '1' : '0'); } catch { /* for this page only */ }
    autoFit();
  });

  return {
    host(m) {
      if (m.t === 'auth_ok') {
        st.features = null;
        showDisplays(m.screens, m.active, false, false);
        updateSwitch();
        if (st.capsTimer !== null) clearT(st.capsTimer);
        st.capsTimer = setT(() => {
          st.capsTimer = null;
          if (st.features === null) applyCaps(LEGACY_FEATURES);
        }, CAPS_FALLBACK_MS);
      } else if (m.t === 'perm') {
        updateSwitch();
      } else if (m.t === 'caps') {
        if (st.capsTimer !== null) clearT(st.capsTimer);
        st.capsTimer = null;
        applyCaps(m.features);
      } else if (m.t === 'displays') {
        showDisplays(m.screens, m.active, m.all, m.allSupported);
        scheduleFit();
      } else if (m.t === 'resize') {
        o.log(`resize: ${m.w}x${m.h} z ${m.originalW}x${m.originalH}, zmieniono=${m.changed}`);
        const dpr = o.win.devicePixelRatio > 0 ? o.win.devicePixelRatio : 1;
        if (!m.changed && !st.fitHintShown && el('stage').clientWidth * dpr < 0.9 * m.w) {
          st.fitHintShown = true;
          o.toast(t('viewer.try_actual'));
        }
      }
    },
    stopped() {
      if (st.capsTimer !== null) clearT(st.capsTimer);
      st.capsTimer = null;
      st.features = null;
      st.fitActive = false;
    },
    onLang() {
      for (const opt of [...el('screen-select').children]) if (opt.value === 'all') opt.textContent = t('viewer.all_displays');
      updateSwitch();
    },
    scheduleFit,
    has,
    get fitRemote() { return st.fitRemote; },
  };
}
