// The viewer's side panels: diagnostics of the host computer and chat.
// Elements come through el(id) and make(tag); host texts are set as text.
import { diagSections, diagText } from './diag.js';

// A request the host drops (no permission, an older host) must not leave the
// panel collecting for ever.
export const DIAG_WAIT_MS = 30000;

// o: el, make, t, lang(), send(msg) -> bool, focusStage(), writeClip(text), toast(text),
//    header() (the copy header line), setTimeout/clearTimeout
export function createPanels(o) {
  const { el, make, t } = o;
  const setT = o.setTimeout || ((f, ms) => setTimeout(f, ms));
  const clearT = o.clearTimeout || ((h) => clearTimeout(h));
  // shows: what the diagnostics body holds ('report', 'loading', 'none').
  const st = { report: null, waitTimer: null, unread: 0, diagAllowed: false, perm: null, authed: false, features: null, shows: null };
  const diag = el('diag-panel');
  const chat = el('chat-panel');

  const stopWait = () => {
    if (st.waitTimer !== null) clearT(st.waitTimer);
    st.waitTimer = null;
  };
  const body = (nodes) => {
    el('diag-body').replaceChildren();
    for (const n of nodes) el('diag-body').appendChild(n);
  };
  const para = (text, cls) => {
    const p = make('p');
    if (cls) p.className = cls;
    p.textContent = text;
    return p;
  };

  function diagView(report) {
    const box = make('div');
    box.className = 'diag';
    for (const s of diagSections(report, t, o.lang ? o.lang() : undefined)) {
      const h = make('h3');
      h.textContent = s.title;
      box.appendChild(h);
      for (const row of s.rows) box.appendChild(para(row, 'selectable'));
    }
    return box;
  }

  function requestDiag() {
    if (!o.send({ t: 'diag' })) return;
    st.report = null;
    el('diag-copy').disabled = true;
    drawBody('loading');
    stopWait();
    st.waitTimer = setT(() => {
      st.waitTimer = null;
      if (st.report === null) drawBody('none');
    }, DIAG_WAIT_MS);
  }

  function drawBody(what) {
    st.shows = what;
    if (what === 'report') {
      body([diagView(st.report)]);
    } else if (what === 'loading') {
      const spin = make('div');
      spin.className = 'spinner';
      body([spin, para(t('diag.loading'), 'muted')]);
    } else {
      body([para(t('diag.none'), 'muted')]);
    }
  }

  function showDiag(open) {
    diag.hidden = !open;
    if (open) {
      chat.hidden = true;
      if (st.report === null) requestDiag();
    } else {
      o.focusStage();
    }
  }

  function showChat(open) {
    chat.hidden = !open;
    if (open) {
      diag.hidden = true;
      st.unread = 0;
      el('chat-badge').hidden = true;
      el('chat-input').focus?.();
    } else {
      o.focusStage();
    }
  }

  function addLine(text, dir) {
    const line = make('div');
    line.className = `msg ${dir}`;
    line.textContent = text;
    const log = el('chat-log');
    log.appendChild(line);
    log.scrollTop = log.scrollHeight;
    if (dir === 'in' && chat.hidden) {
      st.unread += 1;
      el('chat-badge').textContent = String(st.unread);
      el('chat-badge').hidden = false;
    }
  }

  el('btn-diag').addEventListener('click', () => showDiag(diag.hidden));
  el('diag-close').addEventListener('click', () => showDiag(false));
  el('diag-refresh').addEventListener('click', () => requestDiag());
  el('diag-copy').addEventListener('click', () => {
    if (st.report === null) return;
    Promise.resolve()
      .then(() => o.writeClip(diagText(st.report, o.header(), t, o.lang ? o.lang() : undefined)))
      .then(() => o.toast(t('diag.copied')), () => {});
  });
  el('btn-chat').addEventListener('click', () => showChat(chat.hidden));
  el('chat-close').addEventListener('click', () => showChat(false));
  el('chat-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = el('chat-input');
    const text = String(input.value || '').trim();
    if (!text) return;
    if (!o.send({ t: 'chat', text })) {
      o.toast(t('xfer.err_no_channel'));
      return;
    }
    addLine(text, 'out');
    input.value = '';
  });

  // The Diagnostics button follows the host's permission; a host that does not
  // say counts as allowing.
  // An announced feature list without "diag" disables it as well.
  function setPerm(perm, authed) {
    st.perm = perm;
    st.authed = authed;
    // Chat needs a session; an open panel keeps its lines to read.
    for (const id of ['btn-chat', 'chat-input', 'chat-send']) el(id).disabled = !authed;
    const feature = st.features === null || st.features.has('diag');
    st.diagAllowed = Boolean(authed && perm && perm.diag !== false && feature);
    el('btn-diag').disabled = !st.diagAllowed;
    el('btn-diag').title = feature ? '' : t('q.needs_host');
    st.needsHost = !feature;
    if (!st.diagAllowed && !diag.hidden) {
      stopWait();
      diag.hidden = true;
    }
  }

  setPerm(null, false);

  return {
    host(m) {
      if (m.t === 'chat') addLine(m.text, 'in');
      else if (m.t === 'diag_report') {
        stopWait();
        st.report = m.data;
        drawBody('report');
        el('diag-copy').disabled = false;
      } else if (m.t === 'auth_ok' || m.t === 'perm') {
        if (m.t === 'auth_ok') st.features = null;
        setPerm(m.perm, true);
      }
    },
    setFeatures(features) {
      st.features = features;
      setPerm(st.perm, st.authed);
    },
    stopped() {
      stopWait();
      st.features = null;
      setPerm(null, false);
    },
    onLang() {
      if (st.shows) drawBody(st.shows);
      el('btn-diag').title = st.needsHost ? t('q.needs_host') : '';
    },
    get unread() { return st.unread; },
    get report() { return st.report; },
  };
}
