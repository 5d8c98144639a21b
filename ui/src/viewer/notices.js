// Notices on the picture (host state, host errors, the session-limit
// countdown) and the connection diagnostics text. Host texts are set as text.

// The six lines copied by the connection-diagnostics button.
export function connDiagText(o) {
  const info = o.info || {};
  return [
    `Tovana ${o.version} - ${o.target} - ${o.time}`,
    `stan: ${o.state || '?'}, uprawnienia: ${info.auth || '-'}`,
    `caps: ${info.caps || '-'}`,
    `stan hosta: ${info.hostState || 'normal'}, ostatnia blokada wejścia: ${info.blocked || '-'}`,
    `wysłane wejście: ${o.counts}`,
    `trasa: ${o.route}`,
  ].join('\n');
}

// "rtt N ms" of the last nominated, succeeded candidate pair; "-" without one.
export function routeText(report) {
  if (!report) return '-';
  const all = typeof report.values === 'function' ? [...report.values()] : Object.values(report);
  let pair = null;
  for (const s of all) if (s && s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
  if (!pair) return '-';
  const rtt = typeof pair.currentRoundTripTime === 'number' ? pair.currentRoundTripTime : 0;
  return `rtt ${Math.round(rtt * 1000)} ms`;
}

// o: el(id), t, log(line), info (the connection-diagnostics texts, written here),
//    now(), setInterval/clearInterval
export function createNotices(o) {
  const { el, t } = o;
  const now = o.now || (() => Date.now());
  const setIv = o.setInterval || ((f, ms) => setInterval(f, ms));
  const clearIv = o.clearInterval || ((h) => clearInterval(h));
  const info = o.info || {};
  let countdown = null;
  // The notices' keys while they show, for a change of language.
  let hostStateKey = null;
  let hostErrorKey = null;
  let tick = null;

  const stopCountdown = () => {
    if (countdown !== null) clearIv(countdown);
    countdown = null;
  };

  function sessionLimit(leftSecs) {
    const deadline = now() + leftSecs * 1000;
    stopCountdown();
    tick = () => {
      const s = Math.max(0, Math.ceil((deadline - now()) / 1000));
      const note = el('limit-note');
      note.textContent = t('viewer.limit', { s });
      note.hidden = s === 0;
      if (s === 0) stopCountdown();
    };
    countdown = setIv(tick, 1000);
    tick();
  }

  return {
    host(m) {
      if (m.t === 'host_state') {
        o.log(`stan hosta: ${m.state}, cad ${m.cad}`);
        info.hostState = m.state;
        const box = el('host-state');
        box.hidden = m.state === 'normal';
        hostStateKey = box.hidden ? null : `hs.${m.state}`;
        if (hostStateKey) box.textContent = t(hostStateKey);
        el('btn-cad').hidden = m.cad !== true;
      } else if (m.t === 'error') {
        const box = el('host-error');
        hostErrorKey = m.code === 'encode_failed' ? 'e.encode_failed' : 'e.capture_failed';
        box.textContent = t(hostErrorKey);
        box.hidden = false;
      } else if (m.t === 'stats') {
        if (m.data && m.data.fps > 0) el('host-error').hidden = true;
      } else if (m.t === 'session_limit') {
        sessionLimit(m.leftSecs);
      }
    },
    stopped() { el('host-error').hidden = true; },
    sessionEnded() {
      stopCountdown();
      el('limit-note').hidden = true;
    },
    onLang() {
      if (hostStateKey && !el('host-state').hidden) el('host-state').textContent = t(hostStateKey);
      if (hostErrorKey && !el('host-error').hidden) el('host-error').textContent = t(hostErrorKey);
      if (countdown !== null) tick();
    },
  };
}
