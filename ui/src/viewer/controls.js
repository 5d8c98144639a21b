// The session's permission record on the page and what follows from it:
// whether local input is sent, the stage's "input" class (the arrow cursor
// over the picture) and the "View only" badge. Fed from the host messages
// auth_ok, perm and input_blocked through the lifecycle controller's hooks.
import { installInput } from './input.js';

export const NO_PERM = Object.freeze({
  input: false, clipboard: false, files: false, files_from_host: false, audio: false, restart: false, diag: false, recording: false,
});

// o: stage, video, win, badge (element or null) and badgeText() for its text, getConnection(), debugLog(line),
// toast(key), plus the frame scheduler and clock of installInput for tests.
export function createControls(o) {
  const st = { perm: NO_PERM, authed: false };
  const canControl = () => {
    const c = o.getConnection();
    return Boolean(st.authed && c && c.isAuthed && st.perm.input);
  };
  const input = installInput({ ...o, canControl });

  const show = () => {
    const on = canControl();
    o.stage.classList.toggle('input', on);
    if (o.badge) {
      o.badge.hidden = !(st.authed && !st.perm.input);
      // The toolbar may cut the text; its tooltip keeps all of it.
      if (!o.badge.hidden && o.badgeText) o.badge.textContent = o.badge.title = o.badgeText();
    }
  };
  const focusStage = () => { try { o.stage.focus({ preventScroll: true }); } catch { /* a courtesy */ } };

  const hooks = {
    host(m) {
      if (m.t === 'auth_ok' || m.t === 'perm') {
        st.authed = true;
        st.perm = { ...NO_PERM, ...m.perm };
        show();
      } else if (m.t === 'input_blocked') {
        input.inputBlocked(m.reason);
      }
    },
    connected() {
      focusStage();
      show();
    },
    stopped() {
      // The connection ended: keys and buttons still held locally are let go on the host
      // while its channel may still carry them, then nothing more is sent.
      input.releaseAll();
      st.authed = false;
      st.perm = NO_PERM;
      show();
    },
  };
  hooks.sessionEnded = hooks.stopped;

  return {
    hooks,
    input,
    canControl,
    get perm() { return st.perm; },
    focusStage,
  };
}
