// The viewer window: the page's elements, the trust back-end of this kind of
// page, and the lifecycle controller that runs the connection attempts.
import {
  applyI18n, translate, displayTarget, parseTarget, query, setTitle, toggleFullscreen, closeWindow, toast,
  isDesktopApp, invokeNative, nativeApi, listen, currentLanguage,
} from '../shared/index.js';
import {
  isNeverRemember, setNeverRemember, rememberedPassword, rememberPassword, addRecent, loadQuality,
} from '../lists/index.js';
import { ViewerConnection, clientOs, APP_VERSION } from './connection.js';
import { pickTrust } from './trust-backend.js';
import { createViewerPage } from './lifecycle.js';
import { createControls } from './controls.js';
import { createQualityPanel } from './quality-panel.js';
import { initialQuality, qualityMsg } from './stats.js';
import { createPanels } from './panels.js';
import { createNotices, connDiagText, routeText } from './notices.js';
import { createDisplays, initialFitRemote } from './displays.js';
import { invoke } from '../shared/native.js';
import { ownDeviceReason } from '../account/index.js';
import { ViewerTransfer, createTransferView, pushClipboardText, receiveClipboardText, REDRAW_MS } from './transfer.js';

const params = new URLSearchParams(location.search);
const target = parseTarget(params.get('target') || '') || '';
const el = (id) => query(`#${id}`);

const view = {
  setStatus(key, colour) {
    el('tb-state').textContent = translate(key);
    el('st-dot').className = colour ? `dot ${colour}` : 'dot';
  },
  showOverlay(card) {
    const overlay = el('overlay');
    if (!card) {
      overlay.hidden = true;
      return;
    }
    overlay.hidden = false;
    query('.ov-card').classList.toggle('alarm', !!card.alarm);
    el('ov-title').textContent = card.title;
    el('ov-text').textContent = card.text || '';
    el('ov-spin').hidden = !card.spin;
    el('pw-form').hidden = !card.pw;
    el('ov-actions').hidden = !card.actions;
    el('ov-identity').hidden = !card.reinstalled;
    el('ov-retry').hidden = !!card.reinstalled;
    if (card.pw) el('pw').focus();
  },
  setOverlayText(text) { el('ov-text').textContent = text; },
  setPwError(text) { el('pw-error').textContent = text; },
  showLegacy(on) { el('legacy-note').hidden = !on; },
  setIdentityButton(text, cls) {
    const b = el('ov-reinstalled');
    b.textContent = text;
    b.className = cls;
  },
  showRemember(text) {
    el('remember-bar').hidden = text === null;
    if (text !== null) el('remember-text').textContent = text;
  },
  setVideo(stream) {
    const v = el('video');
    v.srcObject = stream;
    if (stream) v.play().catch((e) => nativeApi.debugLog(`play: ${e}`).catch(() => {}));
  },
  focusVideo() {
    const v = el('video');
    v.tabIndex = 0;
    v.focus();
  },
  toast,
  closeWindow: () => closeWindow().catch(() => {}),
};

let page = null;
const controls = createControls({
  stage: el('stage'),
  video: el('video'),
  win: window,
  badge: el('tb-view-only'),
  badgeText: () => translate('viewer.view_only_why'),
  getConnection: () => (page ? page.connection : null),
  debugLog: (line) => nativeApi.debugLog(line).catch(() => {}),
  toast: (key) => toast(translate(key)),
});

const quality = createQualityPanel({
  send: (settings) => Boolean(page && page.connection && page.connection.sendControl(qualityMsg(settings))),
  stats: () => (page && page.connection ? page.connection.stats() : null),
  video: el('video'),
  stage: el('stage'),
  initial: initialQuality(params.get('q'), loadQuality),
  el,
  make: (tag) => document.createElement(tag),
  t: translate,
  storage: (() => { try { return window.localStorage; } catch { return null; } })(),
  win: window,
});
const panels = createPanels({
  el,
  make: (tag) => document.createElement(tag),
  t: translate,
  lang: currentLanguage,
  send: (m) => Boolean(page && page.connection && page.connection.sendControl(m)),
  focusStage: controls.focusStage,
  writeClip: (text) => nativeApi.clipWrite(text),
  toast,
  header: () => `Tovana - ${target ? displayTarget(target) : ''} - ${new Date().toLocaleString(currentLanguage())}`,
});
const connInfo = {};
const notices = createNotices({
  el, t: translate, info: connInfo, log: (line) => nativeApi.debugLog(line).catch(() => {}),
});
async function copyConnDiag() {
  const conn = page && page.connection;
  if (!conn) return;
  let route = '-';
  try { route = routeText(await conn.stats()); } catch { /* no report: no route */ }
  const text = connDiagText({
    version: APP_VERSION, target: target ? displayTarget(target) : '', time: new Date().toISOString(),
    state: page.state.lastState ? page.state.lastState.s : null,
    info: { ...connInfo, blocked: controls.input.lastBlock || null }, counts: controls.input.countsText(), route,
  });
  try {
    await nativeApi.clipWrite(text);
  } catch {
    try { await navigator.clipboard.writeText(text); } catch { return; }
  }
  toast(translate('viewer.diag_copied'));
}
const storage = (() => { try { return window.localStorage; } catch { return null; } })();
const displays = createDisplays({
  el,
  make: (tag) => document.createElement(tag),
  t: translate,
  send: (m) => Boolean(page && page.connection && page.connection.sendControl(m)),
  log: (line) => nativeApi.debugLog(line).catch(() => {}),
  toast,
  storage,
  win: window,
  authed: () => Boolean(page && page.connection && page.connection.isAuthed),
  perm: () => controls.perm,
  fitRemote: initialFitRemote(params.get('fit'), storage),
  onFeatures: (features) => {
    quality.setSupported(features.has('quality'));
    panels.setFeatures(features);
  },
  setSource: (size) => quality.setSource(size),
});
if (typeof ResizeObserver === 'function') new ResizeObserver(() => displays.scheduleFit()).observe(el('stage'));

// Clipboard and files. Outside the application only clipboard text has a
// native side (the simulated one); a clipx_ command fails as a command that
// is not there.
const authed = () => Boolean(page && page.connection && page.connection.isAuthed);
const transferInvoke = isDesktopApp ? invoke
  : (command, args) => (command.startsWith('clipx_') ? Promise.reject(`Command ${command} not found`) : invokeNative(command, args));
let transferView = null;
const transfer = new ViewerTransfer({
  sendControl: (m) => Boolean(page && page.connection && page.connection.sendControl(m)),
  fits: (m) => !(page && page.connection) || page.connection.fitsControl(m),
  channel: () => (page && page.connection ? page.connection.binChannel : null),
  canImages: () => isDesktopApp && authed() && controls.perm.clipboard && displays.has('clip_image'),
  canFilesToHost: () => isDesktopApp && authed() && controls.perm.files && displays.has('files'),
  acks: () => displays.has('blob_ack'),
  onChange: (list) => { if (transferView) transferView.render(list); },
  log: (line) => nativeApi.debugLog(line).catch(() => {}),
}, {
  invoke: transferInvoke,
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (id) => clearTimeout(id),
});
transferView = createTransferView({
  el,
  make: (tag) => document.createElement(tag),
  t: translate,
  toast,
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (id) => clearTimeout(id),
  download: (id) => { transfer.download(id).catch(() => {}); },
  cancel: (dir, id) => transfer.cancel(dir, id),
  reveal: (folder) => transfer.reveal(folder),
});
const pushText = () => pushClipboardText({
  allowed: () => authed() && controls.perm.clipboard,
  read: () => nativeApi.clipRead(),
  send: (m) => Boolean(page && page.connection && page.connection.sendControl(m)),
  fits: (m) => !(page && page.connection) || page.connection.fitsControl(m),
  refused: () => toast(translate('xfer.text_too_long')),
}).catch(() => {});
window.addEventListener('focus', () => { pushText(); });
window.addEventListener('focus', () => { transfer.syncLocal().catch(() => {}); });
setInterval(() => transferView.render(transfer.list()), REDRAW_MS);
const hooks = {
  ...controls.hooks,
  host(m) {
    controls.hooks.host(m);
    panels.host(m);
    notices.host(m);
    displays.host(m);
    if (m.t === 'auth_ok') {
      const p = m.perm;
      nativeApi.debugLog(`auth_ok: mysz ${p.input}, schowek ${p.clipboard}, pliki ${p.files}, PAKE ${m.pakeConfirm !== null}`).catch(() => {});
      connInfo.auth = `mysz ${p.input}, schowek ${p.clipboard}`;
      pushText();
    } else if (m.t === 'perm') {
      nativeApi.debugLog(`uprawnienia zmienione: mysz ${m.perm.input}, schowek ${m.perm.clipboard}`).catch(() => {});
    } else if (m.t === 'caps') {
      connInfo.caps = m.features.join(',');
      nativeApi.debugLog(`caps: ${connInfo.caps}`).catch(() => {});
      transfer.afterAuth();
    } else if (m.t === 'clip') {
      receiveClipboardText(m.text, (text) => nativeApi.clipWrite(text));
    }
    if (m.t === 'stats') quality.hostStats(m.data);
  },
  connected(conn) {
    controls.hooks.connected(conn);
    quality.connected();
    el('btn-conn-diag').disabled = false;
  },
  stopped() {
    el('btn-conn-diag').disabled = true;
    controls.hooks.stopped();
    quality.stopped();
    panels.stopped();
    notices.stopped();
    displays.stopped();
  },
  sessionEnded() {
    controls.hooks.sessionEnded();
    notices.sessionEnded();
    transfer.reset();
    transferView.hideChip();
  },
  raw: (m) => transfer.onControl(m),
  bin: (ev) => transfer.onBin(ev),
};

page = createViewerPage({
  target,
  desktop: isDesktopApp,
  native: {
    ...nativeApi,
    updateCheckNow: () => invokeNative('update_check_now'),
    demoRetry: () => invokeNative('demo_retry'),
  },
  trust: pickTrust(isDesktopApp, invokeNative),
  lists: { isNeverRemember, setNeverRemember, rememberedPassword, rememberPassword, addRecent },
  makeConnection: (o, cb) => new ViewerConnection(o, cb, {
    os: clientOs(isDesktopApp, navigator.userAgent),
    stunUrl: o.stunUrl,
  }),
  view,
  t: translate,
  hooks,
  ownDeviceReason,
});

el('tb-id').textContent = target ? displayTarget(target) : '';
el('pw-form').addEventListener('submit', (e) => {
  e.preventDefault();
  page.submitPassword(el('pw').value);
});
el('ov-retry').addEventListener('click', () => page.reconnect());
el('ov-close').addEventListener('click', () => view.closeWindow());
el('ov-reinstalled').addEventListener('click', () => page.identityClick());
el('btn-end').addEventListener('click', () => page.disconnect());
el('btn-conn-diag').addEventListener('click', () => { copyConnDiag().catch(() => {}); });
el('btn-cad').addEventListener('click', () => { if (page && page.connection) page.connection.sendControl({ t: 'cad' }); });
let fullScreen = false;
const showFullScreen = () => {
  el('btn-fs').textContent = translate(fullScreen ? 'viewer.exit_fullscreen' : 'viewer.fullscreen');
};
el('btn-fs').addEventListener('click', () => {
  toggleFullscreen().then((on) => { fullScreen = on; showFullScreen(); }).catch(() => {});
});
// In a plain browser Escape leaves full screen without the button.
if (!isDesktopApp) {
  document.addEventListener('fullscreenchange', () => { fullScreen = !!document.fullscreenElement; showFullScreen(); });
}
el('remember-yes').addEventListener('click', () => page.rememberYes());
el('remember-later').addEventListener('click', () => page.rememberLater());
el('remember-never').addEventListener('click', () => page.rememberNever());
window.addEventListener('tqv-update-available', () => page.onUpdateAvailable());
window.addEventListener('tqv-lang', () => {
  if (target) setTitle(translate('viewer.window', { id: displayTarget(target) })).catch(() => {});
  // The badge says why it shows, as at the session's start, not its short key text.
  const badge = el('tb-view-only');
  if (!badge.hidden) badge.textContent = badge.title = translate('viewer.view_only_why');
  showFullScreen();
  page.onLang();
  panels.onLang();
  notices.onLang();
  displays.onLang();
  transferView.render(transfer.list());
});
// Whether the page has taken its leave (false while it is on its way): the
// program keeps a closed window's page until then.
window.tqvLeft = null;
window.addEventListener('pagehide', () => {
  window.tqvLeft = false;
  page.unload().finally(() => { window.tqvLeft = true; });
});
if (isDesktopApp) listen('viewer-reopen', () => page.onReopen()).catch(() => {});

applyI18n();
showFullScreen();
if (target) setTitle(translate('viewer.window', { id: displayTarget(target) })).catch(() => {});
// Read by the page tests: the controller's state and the current connection,
// and the transfers.
window.tqvViewer = page;
window.tqvTransfer = transfer;
page.start();
