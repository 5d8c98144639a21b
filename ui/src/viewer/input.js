// Local pointer, wheel and keyboard activity over the stage, turned into the
// control messages mm, mb, wh, kd and ku. The pure helpers come first; the
// handlers below take their environment (stage, window, connection, frame
// scheduler, clock) from the caller so that tests can drive them.

export const WHEEL_FACTORS = { 0: 1, 1: 40, 2: 800 };
export const INPUT_COUNTS_INTERVAL_MS = 10000;
const COUNT_TAGS = ['mm', 'mb', 'wh', 'kd', 'ku'];
const TEXT_TARGETS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

const round4 = (v) => Math.round(v * 10000) / 10000;

// The rectangle the picture takes inside the element when it keeps its aspect
// ratio and is centred; the element itself until the size is known.
export function letterboxRect(rect, videoWidth, videoHeight) {
  const { x, y, w, h } = rect;
  if (!(videoWidth > 0) || !(videoHeight > 0) || !(w > 0) || !(h > 0)) return { x, y, w, h };
  // The limiting side keeps the element's exact size (no rounding drift at the edges).
  const widthLimited = w / videoWidth <= h / videoHeight;
  const pw = widthLimited ? w : (videoWidth * h) / videoHeight;
  const ph = widthLimited ? (videoHeight * w) / videoWidth : h;
  return { x: x + (w - pw) / 2, y: y + (h - ph) / 2, w: pw, h: ph };
}

// Normalised picture position of a client point, or null outside the picture
// (unless clamped to its edges).
export function mapPointer(clientX, clientY, rect, videoWidth, videoHeight, clamp) {
  const pic = letterboxRect(rect, videoWidth, videoHeight);
  if (!(pic.w > 0) || !(pic.h > 0)) return null;
  let u = (clientX - pic.x) / pic.w;
  let v = (clientY - pic.y) / pic.h;
  if (!Number.isFinite(u) || !Number.isFinite(v)) return null;
  if (!clamp && (u < 0 || u > 1 || v < 0 || v > 1)) return null;
  u = Math.min(1, Math.max(0, u));
  v = Math.min(1, Math.max(0, v));
  return { x: round4(u), y: round4(v) };
}

export function mouseMoveMsg(x, y) { return { t: 'mm', x, y }; }

export function mouseButtonMsg(button, down) {
  if (button !== 0 && button !== 1 && button !== 2) return null;
  return { t: 'mb', b: button, d: Boolean(down) };
}

export function wheelMsg(deltaX, deltaY, deltaMode) {
  const f = WHEEL_FACTORS[deltaMode] ?? 1;
  // "+ 0" turns a rounded -0 into 0.
  const dx = Math.round((Number(deltaX) || 0) * f) + 0;
  const dy = Math.round((Number(deltaY) || 0) * f) + 0;
  if (dx === 0 && dy === 0) return null;
  return { t: 'wh', dx, dy };
}

export function keyMods(e) {
  const mods = [];
  if (e.shiftKey) mods.push('Shift');
  if (e.ctrlKey) mods.push('Control');
  if (e.altKey) mods.push('Alt');
  if (e.metaKey) mods.push('Meta');
  return mods;
}

export function keyMsg(e, down) {
  const code = e && typeof e.code === 'string' ? e.code : '';
  if (!code || code === 'Unidentified') return null;
  return { t: down ? 'kd' : 'ku', code, mods: keyMods(e) };
}

// "mm=120 mb=4 wh=0 kd=10 ku=10" from the connection's per-tag counters.
export function inputCountsText(sent) {
  const s = sent || {};
  return COUNT_TAGS.map((t) => `${t}=${s[t] || 0}`).join(' ');
}

export function isTextTarget(target) {
  return Boolean(target && TEXT_TARGETS.has(String(target.tagName || '').toUpperCase()));
}

// Installs the handlers once for the life of the page.
//   stage, video, win: event targets (video gives the bounding rectangle and intrinsic size)
//   getConnection(): the current ViewerConnection or null
//   canControl(): authenticated and the permission input granted
//   requestFrame(cb): next animation frame; debugLog(line); toast(key)
//   setInterval/clearInterval, now(): the clock
export function installInput(o) {
  const { stage, video, win } = o;
  const requestFrame = o.requestFrame || ((cb) => win.requestAnimationFrame(cb));
  const setIv = o.setInterval || ((f, ms) => setInterval(f, ms));
  const clearIv = o.clearInterval || ((id) => clearInterval(id));
  const now = o.now || (() => new Date());
  const debugLog = o.debugLog || (() => {});
  const toast = o.toast || (() => {});

  const heldKeys = new Map();
  // Buttons reported down to the host, so that none is left pressed there.
  const heldButtons = new Set();
  let lastPos = null;
  let pending = null;
  let lastCounts = null;
  let lastBlock = '';

  const send = (m) => {
    const c = o.getConnection();
    return Boolean(c && m && c.sendControl(m));
  };
  const position = (e, clamp) => {
    const r = video.getBoundingClientRect();
    const rect = { x: r.left ?? r.x, y: r.top ?? r.y, w: r.width, h: r.height };
    return mapPointer(e.clientX, e.clientY, rect, video.videoWidth, video.videoHeight, clamp);
  };
  const hasCapture = (e) => {
    try { return Boolean(stage.hasPointerCapture && stage.hasPointerCapture(e.pointerId)); } catch { return false; }
  };

  const flush = () => {
    const p = pending;
    pending = null;
    if (p && o.canControl()) send(mouseMoveMsg(p.x, p.y));
  };

  const releaseButtons = () => {
    if (!heldButtons.size) return;
    const buttons = [...heldButtons];
    heldButtons.clear();
    if (lastPos) send(mouseMoveMsg(lastPos.x, lastPos.y));
    for (const b of buttons) send(mouseButtonMsg(b, false));
  };
  const releaseKeys = () => {
    for (const code of heldKeys.keys()) send({ t: 'ku', code, mods: [] });
    heldKeys.clear();
  };

  const onMove = (e) => {
    if (!o.canControl()) return;
    const p = position(e, hasCapture(e));
    if (!p) return;
    lastPos = p;
    if (!pending) requestFrame(flush);
    pending = p;
  };
  const onDown = (e) => {
    try { stage.focus({ preventScroll: true }); } catch { /* focus is a courtesy */ }
    if (!o.canControl()) return;
    const p = position(e, false);
    const m = mouseButtonMsg(e.button, true);
    if (!p || !m) return;
    e.preventDefault();
    try { stage.setPointerCapture(e.pointerId); } catch { /* a pointer already gone */ }
    lastPos = p;
    send(mouseMoveMsg(p.x, p.y));
    if (send(m)) heldButtons.add(m.b);
  };
  const onUp = (e) => {
    if (!o.canControl()) return;
    const p = position(e, true);
    if (p) {
      lastPos = p;
      send(mouseMoveMsg(p.x, p.y));
    }
    const m = mouseButtonMsg(e.button, false);
    if (m) {
      heldButtons.delete(m.b);
      send(m);
    }
  };
  // A cancelled pointer or a capture lost without a release would leave the
  // host's button down until some later release: released here instead.
  const onCancel = () => releaseButtons();
  const onContext = (e) => e.preventDefault();
  const onWheel = (e) => {
    e.preventDefault();
    if (!o.canControl()) return;
    send(wheelMsg(e.deltaX, e.deltaY, e.deltaMode));
  };
  const onKey = (down) => (e) => {
    if (isTextTarget(e.target)) return;
    if (!o.canControl()) return;
    e.preventDefault();
    const m = keyMsg(e, down);
    if (!m) return;
    if (down) heldKeys.set(m.code, e);
    else heldKeys.delete(m.code);
    send(m);
  };
  const onKeyDown = onKey(true);
  const onKeyUp = onKey(false);
  const onBlur = () => {
    releaseKeys();
    releaseButtons();
  };

  stage.addEventListener('pointermove', onMove);
  stage.addEventListener('pointerdown', onDown);
  stage.addEventListener('pointerup', onUp);
  stage.addEventListener('pointercancel', onCancel);
  stage.addEventListener('lostpointercapture', onCancel);
  stage.addEventListener('contextmenu', onContext);
  stage.addEventListener('wheel', onWheel, { passive: false });
  win.addEventListener('keydown', onKeyDown);
  win.addEventListener('keyup', onKeyUp);
  win.addEventListener('blur', onBlur);

  const countsTick = () => {
    const c = o.getConnection();
    if (!c || !c.isAuthed) return;
    const text = inputCountsText(c.sent);
    if (text !== lastCounts) {
      lastCounts = text;
      debugLog(`wysłane wejście: ${text}`);
    }
  };
  const timer = setIv(countsTick, INPUT_COUNTS_INTERVAL_MS);

  // The host's input_blocked notice (already parsed).
  const inputBlocked = (reason) => {
    const r = reason || 'own_window';
    debugLog(`wejście zablokowane na hoście: ${r}`);
    const t = now();
    lastBlock = `${r} ${t.toLocaleTimeString ? t.toLocaleTimeString() : String(t)}`;
    toast(r === 'elevated' ? 'viewer.input_elevated' : 'viewer.input_blocked');
  };

  return {
    heldKeys,
    heldButtons,
    inputBlocked,
    get lastBlock() { return lastBlock; },
    countsText: () => { const c = o.getConnection(); return inputCountsText(c && c.sent); },
    releaseAll: onBlur,
    uninstall() {
      clearIv(timer);
      stage.removeEventListener('pointermove', onMove);
      stage.removeEventListener('pointerdown', onDown);
      stage.removeEventListener('pointerup', onUp);
      stage.removeEventListener('pointercancel', onCancel);
      stage.removeEventListener('lostpointercapture', onCancel);
      stage.removeEventListener('contextmenu', onContext);
      stage.removeEventListener('wheel', onWheel, { passive: false });
      win.removeEventListener('keydown', onKeyDown);
      win.removeEventListener('keyup', onKeyUp);
      win.removeEventListener('blur', onBlur);
    },
  };
}
