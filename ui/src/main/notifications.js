// Desktop notifications of the main window, only while it has no focus and
// only in the desktop application. Titles and bodies are plain text.
import { isDesktopApp, listen, translate, notificationPermission, notify } from '../shared/index.js';
import { createNotifyGate, hostNotification, updateNotification } from './logic.js';

export function createNotifier({ hasFocus = () => document.hasFocus() } = {}) {
  const names = new Map();
  const gate = createNotifyGate();
  let allowed = null; // a promise, asked once per page life
  let started = false;

  async function send(n) {
    if (!n || !started || !isDesktopApp || hasFocus()) return;
    allowed ??= notificationPermission().catch(() => false);
    if (!(await allowed)) return;
    try { await notify(n.title, n.body); } catch { /* the desktop has no notification service */ }
  }

  function start() {
    started = true;
    if (isDesktopApp) listen('update-status', (s) => send(updateNotification(s, translate))).catch(() => {});
  }

  // Every host event passes here, so that caller names are known.
  const hostEvent = (ev) => {
    const n = hostNotification(ev, names, translate);
    const due = gate(ev);
    if (n && due) send(n);
  };

  return { start, hostEvent };
}
