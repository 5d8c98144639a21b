// The layer over the main window while the program updates itself, and the
// notice that running sessions are shown before an update, kept in the
// user's language on the native side.
import { isDesktopApp, invokeNative, listen, translate, query } from '../shared/index.js';

export const FAILED_HIDE_MS = 5000;

// The overlay for one "update-state" event: title, text, the bar's value
// (null: no bar) and whether it hides after a while.
export function overlayView(ev) {
  const title = translate('upd.title', { v: ev.version ?? '' });
  switch (ev.phase) {
    case 'countdown':
      return { title, text: translate('upd.countdown', { s: ev.s ?? '' }), bar: null, hides: false };
    case 'downloading': {
      // A progress the native side could not express arrives as null.
      const p = Number.isFinite(ev.progress) ? Math.min(Math.max(ev.progress, 0), 1) : 0;
      return { title, text: translate('upd.downloading', { p: Math.round(p * 100) }), bar: p, hides: false };
    }
    case 'installing':
      return { title, text: translate('upd.installing'), bar: 1, hides: false };
    default:
      return { title, text: translate('upd.failed'), bar: null, hides: true };
  }
}

// The notice text with "{s}" left for the native side to fill in.
export const noticeText = () => translate('upd.remote_notice');

export function startUpdateOverlay() {
  if (!isDesktopApp) return;
  const overlay = query('#update-overlay');
  const bar = query('#update-bar');
  let hideTimer = null;
  // The event on show, drawn again in a new language.
  let shown = null;

  const sendNotice = () => { invokeNative('set_update_notice', { text: noticeText() }).catch(() => {}); };

  function draw(ev) {
    const v = overlayView(ev);
    query('#update-title').textContent = v.title;
    query('#update-text').textContent = v.text;
    bar.hidden = v.bar === null;
    if (v.bar !== null) bar.value = v.bar;
    return v;
  }

  function show(ev) {
    if (!ev || typeof ev !== 'object') return;
    if (hideTimer !== null) { clearTimeout(hideTimer); hideTimer = null; }
    shown = ev;
    const v = draw(ev);
    overlay.hidden = false;
    if (v.hides) hideTimer = setTimeout(() => { hideTimer = null; overlay.hidden = true; }, FAILED_HIDE_MS);
  }

  sendNotice();
  globalThis.addEventListener('tqv-lang', () => {
    sendNotice();
    if (shown && !overlay.hidden) draw(shown);
  });
  listen('update-state', show).catch(() => {});
}
