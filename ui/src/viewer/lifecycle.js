// The viewer window's control of its connection attempts: which identity and
// password an attempt gets, how each connection state is shown, the retries
// after a lost session, remembering a typed password, accepting a changed
// host identity and the reopen from the main window. The page's DOM, the
// native commands, the clock and the connection class come in as deps, so
// the rules run under Node with fakes.
import { displayTarget, formatId } from '../shared/ids.js';

export const RETRY_WINDOW_MS = 120000;
export const RETRY_DELAY_MS = 3000;
export const VIEWER_ERROR_KEYS = Object.freeze(['offline', 'not_found', 'rate_limited', 'bad_request', 'network', 'ice',
  'no_id', 'pake_unsupported', 'pake_failed', 'legacy_password']);
const FINAL = new Set(['ended', 'error', 'denied', 'identity']);
const HOST_WAIT_REASONS = new Set(['own_devices_off', 'trust_blocked']);

const errorText = (e) => (typeof e === 'string' ? e : e && (e.stack || e.message) ? e.stack || e.message : String(e));

// deps: target (parsed, '' when none), desktop, native (viewerIdentity,
// takeViewerPassword, takeViewerMessage, debugLog, updateCheckNow,
// demoRetry, saveViewerId), trust, lists (rememberedPassword,
// rememberPassword, isNeverRemember, setNeverRemember, addRecent),
// makeConnection(o, cb), view (below), t (translate), clock (now,
// setTimeout, clearTimeout), defer(fn) (a queued task), ownDeviceReason
// (target, ownId) => the account's reason word or null, and hooks of the
// other page pieces (host, raw, bin, sessionEnded, connected, stopped).
export function createViewerPage(deps) {
  const { target, desktop, native, trust, lists, view, t } = deps;
  const clock = deps.clock ?? { now: () => Date.now(), setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h) };
  const defer = deps.defer ?? ((fn) => setTimeout(fn, 0));
  const hooks = deps.hooks ?? {};
  const shown = displayTarget(target);

  const st = {
    conn: null, lastState: null, retryPassword: null, typedPassword: null, manual: false, retryDeadline: 0,
    everConnected: false, userEnded: false, hostUpdating: false, waitReason: null, retryTimer: null, attempt: 0,
    demoAnswered: false, messageTaken: false, accountLooked: false,
    // The retry card on show ({ updating, secs }), which stands over
    // lastState until a state is shown again; the remember offer's text.
    retryCard: null, rememberText: null,
    // How often the program brought this window forward for its target again.
    reopens: 0,
    identity: { key: null, name: null, alias: false, armed: false },
  };

  const log = (text) => {
    try { Promise.resolve(native.debugLog(text)).catch(() => {}); } catch { /* no log, nothing else changes */ }
  };

  let passwordPromise = Promise.resolve(null);
  let messagePromise = Promise.resolve(null);

  function cancelRetryTimer() {
    if (st.retryTimer !== null) clock.clearTimeout(st.retryTimer);
    st.retryTimer = null;
  }

  function start() {
    passwordPromise = (async () => {
      let pw = null;
      try { pw = await native.takeViewerPassword(); } catch { pw = null; }
      if (typeof pw === 'string' && pw) return pw;
      if (desktop && target) {
        try { return (await lists.rememberedPassword(target)) ?? null; } catch { return null; }
      }
      return null;
    })();
    passwordPromise.then((pw) => { if (pw && st.retryPassword === null) st.retryPassword = pw; });
    messagePromise = (async () => {
      try {
        const m = await native.takeViewerMessage();
        return typeof m === 'string' && m ? m : null;
      } catch {
        return null;
      }
    })();
    if (target) return connectViewer();
    onConnState({ s: 'error', code: 'not_found' });
    return Promise.resolve();
  }

  async function connectViewer(password, retry = false) {
    const attempt = ++st.attempt;
    if (!retry) {
      st.retryDeadline = 0;
      cancelRetryTimer();
    }
    st.userEnded = false;
    if (typeof password === 'string' && password) st.retryPassword = password;
    const old = st.conn;
    st.conn = null;
    if (old) old.close();
    view.showLegacy(false);

    let ident;
    try {
      ident = await native.viewerIdentity();
    } catch (e) {
      if (attempt !== st.attempt) return;
      // No identity: a card of its own, and no further automatic attempt.
      st.retryDeadline = 0;
      cancelRetryTimer();
      onConnState({ s: 'error', code: 'identity', msg: typeof e === 'string' ? e : errorText(e) });
      return;
    }
    if (attempt !== st.attempt) return;
    log(`łączę z ${target}${retry ? ' (ponowienie)' : ''}`);
    view.setPwError('');
    if (desktop && !(ident && ident.id)) {
      onConnState({ s: 'error', code: 'no_id' });
      return;
    }
    let pw = (typeof password === 'string' && password) ? password : st.retryPassword;
    if (!pw) pw = await passwordPromise;
    let message = null;
    if (!st.messageTaken) {
      st.messageTaken = true;
      message = await messagePromise;
    }
    // A newer attempt started while this one waited: it alone goes on.
    if (attempt !== st.attempt) return;
    st.manual = st.typedPassword !== null && st.typedPassword === pw;
    const conn = deps.makeConnection({
      signalUrl: ident.signal_url, id: ident.id, key: ident.key, name: ident.name, target,
      forceRelay: ident.force_relay === true, trust, password: pw || null, passwordManual: st.manual, message,
      // The STUN server comes from the application's settings; a plain
      // browser uses none.
      stunUrl: desktop && typeof ident.stun_url === 'string' && ident.stun_url ? ident.stun_url : null,
      onRegistered: (id) => { Promise.resolve(native.saveViewerId(id)).catch(() => {}); },
    }, {
      state: (s) => onConnState(s),
      stream: (stream) => view.setVideo(stream),
      host: (m) => onHostMessage(m),
      raw: (m) => hooks.raw?.(m),
      bin: (ev) => hooks.bin?.(ev),
      log,
      legacy: () => view.showLegacy(true),
    });
    st.conn = conn;
    conn.start();
  }

  function shouldRetry(s) {
    if (!st.everConnected || st.userEnded) return false;
    if ((s.s === 'ended' || s.s === 'error') && st.hostUpdating) return true;
    if (s.s === 'ended') return s.reason === 'updating' || s.reason === 'signal_lost';
    if (s.s === 'error') return s.code === 'ice' || s.code === 'network' || s.code === 'offline';
    return false;
  }

  function scheduleRetry(updating) {
    if (!st.retryDeadline) st.retryDeadline = clock.now() + RETRY_WINDOW_MS;
    const secs = Math.max(0, Math.ceil((st.retryDeadline - clock.now()) / 1000));
    st.retryCard = { updating, secs };
    showRetryCard();
    cancelRetryTimer();
    st.retryTimer = clock.setTimeout(() => {
      st.retryTimer = null;
      connectViewer(st.retryPassword, true).catch((e) => log(`ponawianie - błąd: ${errorText(e)}`));
    }, RETRY_DELAY_MS);
  }

  function showRetryCard() {
    const { updating, secs } = st.retryCard;
    view.setStatus(updating ? 'st.updating' : 'st.reconnecting', 'warn');
    view.showOverlay({ title: t(updating ? 'ov.updating' : 'ov.reconnecting'), text: t('ov.retry_left', { s: secs }), spin: true });
  }

  function onConnState(s) {
    if (s.s === 'connected') {
      st.everConnected = true;
      st.retryDeadline = 0;
      st.hostUpdating = false;
    }
    const windowOpen = st.retryDeadline !== 0 && clock.now() < st.retryDeadline;
    if (windowOpen && (s.s === 'error' || s.s === 'ended')) {
      scheduleRetry(st.hostUpdating);
      return;
    }
    if (st.retryDeadline === 0 && shouldRetry(s)) {
      log(`ponawianie po: ${JSON.stringify(s)}`);
      scheduleRetry(st.hostUpdating || (s.s === 'ended' && s.reason === 'updating'));
      return;
    }
    if (st.retryDeadline !== 0 && (s.s === 'signaling' || s.s === 'connecting')) return;
    st.lastState = s;
    st.retryCard = null;
    if (FINAL.has(s.s)) {
      log(`koniec sesji: ${JSON.stringify(s)}`);
      try { hooks.sessionEnded?.(); } catch (e) { log(`koniec sesji - sprzątanie: ${errorText(e)}`); }
      demoHook();
    }
    showState(s, true);
  }

  function demoHook() {
    if (!desktop || st.demoAnswered) return;
    Promise.resolve().then(() => native.demoRetry()).then((answer) => {
      log(`TEST: demo_retry=${answer}`);
      if (answer === true && !st.demoAnswered) {
        st.demoAnswered = true;
        defer(() => reconnect());
      }
    }, () => {});
  }

  const card = (title, extra = {}) => ({ title: t(title), text: '', ...extra });

  function showState(s, fresh) {
    if (fresh && s.s !== 'connected') {
      try { hooks.stopped?.(); } catch { /* the panel's own trouble */ }
    }
    switch (s.s) {
      case 'signaling':
        view.setStatus('st.signaling', 'warn');
        view.showOverlay({ title: t('ov.connecting', { id: shown }), text: '', spin: true });
        break;
      case 'connecting':
        view.setStatus('st.connecting', 'warn');
        view.showOverlay({ title: t('ov.connecting', { id: shown }), text: t('ov.e2e'), spin: true });
        break;
      case 'waiting':
        view.setStatus('st.waiting', 'warn');
        view.showOverlay({ title: t('ov.waiting'), text: t(st.waitReason ?? 'ov.waiting_text'), spin: true, pw: true });
        if (fresh) lookUpAccountReason();
        break;
      case 'connected':
        view.setStatus('st.connected', 'ok');
        view.showOverlay(null);
        if (fresh) {
          offerRemember();
          try { hooks.connected?.(st.conn); } catch { /* the panel's own trouble */ }
          try { lists.addRecent(target); } catch { /* storage full */ }
          view.focusVideo();
        }
        break;
      case 'denied':
        if (s.reason === 'bad_password') {
          view.setStatus('st.rejected', 'bad');
          view.showOverlay({ ...card('ov.bad_pw'), pw: true, actions: true });
          view.setPwError(t(st.manual ? 'ov.bad_pw' : 'pw.saved_wrong'));
        } else {
          // Nobody answering or a locked password is no rejection: the
          // toolbar says what the card says.
          const [status, title, text] = s.reason === 'timeout' ? ['ov.timeout', 'ov.timeout', 'ov.timeout_text']
            : s.reason === 'locked' ? ['ov.locked', 'ov.locked', 'ov.locked_text'] : ['st.rejected', 'ov.rejected', 'ov.rejected_text'];
          view.setStatus(status, 'bad');
          view.showOverlay({ ...card(title), text: t(text), actions: true });
        }
        break;
      case 'error':
        if (s.code === 'update_required') {
          view.setStatus('e.update_required', 'bad');
          view.showOverlay({ ...card('e.update_required'), text: t('e.update_required_d') });
          if (desktop) Promise.resolve().then(() => native.updateCheckNow()).catch(() => {});
        } else if (VIEWER_ERROR_KEYS.includes(s.code)) {
          view.setStatus(`e.${s.code}`, 'bad');
          view.showOverlay({ ...card(`e.${s.code}`), text: t(`e.${s.code}_d`), actions: true });
        } else {
          view.setStatus('e.generic', 'bad');
          view.showOverlay({ ...card('e.generic'), text: typeof s.msg === 'string' ? s.msg : '', actions: true });
        }
        break;
      case 'identity': {
        const key = s.reason === 'key_changed' ? 'id.changed' : s.reason === 'alias_changed' ? 'id.alias' : 'id.bad';
        st.identity = { key: s.key ?? null, name: s.target ?? null, alias: s.reason === 'alias_changed', armed: false };
        view.setStatus(key, 'bad');
        view.showOverlay({ ...card(key), text: t(`${key}_d`, { alias: s.target ?? '', id: formatId(s.key ?? '') }), actions: true,
          alarm: true, reinstalled: s.reason !== 'bad_signature' && !!s.key });
        identityButton();
        if (fresh) view.setVideo(null);
        break;
      }
      case 'ended':
        view.setStatus('st.disconnected', '');
        if (s.reason === 'replaced') view.showOverlay({ ...card('ov.replaced_title'), text: t('ov.replaced'), actions: true });
        else view.showOverlay({ ...card('ov.ended'), actions: true });
        if (fresh) view.setVideo(null);
        break;
      default:
        break;
    }
  }

  // One's own computer asking for approval: the account may know why. Asked
  // once per page, only inside the application (a plain browser holds no
  // account session); any failure leaves the usual waiting text.
  async function lookUpAccountReason() {
    if (!desktop || st.accountLooked || typeof deps.ownDeviceReason !== 'function') return;
    st.accountLooked = true;
    try {
      const ident = await native.viewerIdentity();
      const reason = await deps.ownDeviceReason(target, ident && ident.id);
      if (typeof reason !== 'string' || !reason) return;
      st.waitReason = `own.${reason}`;
      if (st.lastState && st.lastState.s === 'waiting') view.setOverlayText(t(st.waitReason));
      log(`czekam na akceptację: powód ${reason}`);
    } catch { /* no reason from the account */ }
  }

  function identityButton() {
    const { alias, armed, name } = st.identity;
    if (!armed) view.setIdentityButton(t(alias ? 'id.alias_ok' : 'id.reinstalled'), 'ghost small');
    else view.setIdentityButton(t(alias ? 'id.alias_ok_confirm' : 'id.reinstalled_confirm', { alias: name ?? target }), 'danger small');
  }

  async function identityClick() {
    const idn = st.identity;
    if (!idn.armed) {
      idn.armed = true;
      identityButton();
      return;
    }
    if (!idn.key) return;
    const { key, name, alias } = idn;
    idn.key = null;
    try {
      if (alias) await trust.aliasPin(name, key);
      else await trust.repin(name, key);
    } catch (e) {
      log(`przypięcie klucza - błąd: ${errorText(e)}`);
    }
    await connectViewer();
  }

  async function offerRemember() {
    if (!desktop || !st.manual || lists.isNeverRemember(target)) return;
    const typed = st.typedPassword;
    const stored = await passwordPromise;
    if (stored === typed) return;
    showRemember(stored ? 'pw.update_q' : 'pw.remember_q');
  }

  // The offer's question by its key, or null to hide the bar.
  function showRemember(key) {
    st.rememberText = key;
    view.showRemember(key === null ? null : t(key, { id: shown }));
  }

  async function rememberYes() {
    showRemember(null);
    try {
      await lists.rememberPassword(target, st.typedPassword);
      view.toast(t('pw.saved'));
    } catch (e) {
      log(`zapamiętanie hasła - błąd: ${errorText(e)}`);
    }
  }

  function rememberLater() { showRemember(null); }

  function rememberNever() {
    lists.setNeverRemember(target);
    showRemember(null);
  }

  function onHostMessage(m) {
    if (m.t === 'waiting') {
      if (HOST_WAIT_REASONS.has(m.reason)) {
        st.waitReason = `own.${m.reason}`;
        if (st.lastState && st.lastState.s === 'waiting') view.setOverlayText(t(st.waitReason));
        log(`czekam na akceptację: powód od hosta ${m.reason}`);
      }
      return;
    }
    if (m.t === 'updating') {
      st.hostUpdating = true;
      log('host zapowiedział aktualizację');
      return;
    }
    hooks.host?.(m);
  }

  function submitPassword(text) {
    if (!text) return Promise.resolve();
    view.setPwError('');
    st.typedPassword = text;
    return connectViewer(text);
  }

  function reconnect() {
    log('Połącz ponownie (przycisk)');
    return connectViewer().catch((e) => log(`Połącz ponownie - błąd: ${errorText(e)}`));
  }

  function disconnect() {
    st.userEnded = true;
    cancelRetryTimer();
    const conn = st.conn;
    if (conn) conn.close('closed');
    view.closeWindow();
  }

  async function onReopen() {
    st.reopens += 1;
    if (st.conn && !(st.lastState && FINAL.has(st.lastState.s))) return;
    let pw = null;
    try { pw = await native.takeViewerPassword(); } catch { pw = null; }
    log('ponowne Połącz do tego okna');
    try {
      await connectViewer(typeof pw === 'string' && pw ? pw : undefined);
    } catch (e) {
      log(`ponowne Połącz - błąd: ${errorText(e)}`);
    }
  }

  function onUpdateAvailable() {
    if (desktop) Promise.resolve().then(() => native.updateCheckNow()).catch(() => {});
  }

  function onLang() {
    if (st.retryCard) showRetryCard();
    else if (st.lastState) {
      st.identity.armed = false;
      showState(st.lastState, false);
    }
    if (st.rememberText !== null) showRemember(st.rememberText);
  }

  // Ends the connection as the page goes; settles once its bye is out.
  function unload() {
    if (!st.conn) return Promise.resolve();
    st.conn.close();
    return st.conn.left;
  }

  return {
    start, connectViewer, onConnState, showState, shouldRetry, submitPassword, reconnect, disconnect, identityClick,
    rememberYes, rememberLater, rememberNever, onReopen, onUpdateAvailable, onLang, unload,
    get state() { return st; },
    get connection() { return st.conn; },
  };
}
