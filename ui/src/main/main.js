// The main window: the frame (navigation, server status, start, host events,
// notifications) and the Connections view. Settings, account and address book
// have modules of their own.
import {
  applyI18n, translate, nativeApi, onHostEvent, formatId, query, toast, errText,
} from '../shared/index.js';
import { renderBanner, notePermissionMissing, noteOsPermissions, noteNotices, renderNotices, hasNotices } from './banner.js';
import { createHome } from './home.js';
import { createAliasEditor } from './alias.js';
import { createNotifier } from './notifications.js';
import { loadAccount, setAccountSessionFactory } from './account-link.js';
import { installNavigation, setViewHook } from './views.js';
import { createAccountSession, createPagePresence, createPageAliasService } from '../account/index.js';
import { createAccountView } from './account-view.js';
import { createBookView } from './book-view.js';
import { startSettings } from './settings.js';
import { startAbout } from './about.js';
import { startUpdateOverlay } from './update-overlay.js';

let status = { state: 'connecting' };
let config = null;
let shownAlias = null;
let account = { suggestions: [], names: new Map() };

const presence = createPagePresence();
const ownId = () => (config && config.device_id) || (status.state === 'online' && status.id) || null;
const home = createHome({ presence, own: () => ({ id: ownId(), alias: shownAlias }), account: () => account });
const notifier = createNotifier();

// The account and address-book views share the page's one account session;
// the Connections view makes its own for the account's computers.
setAccountSessionFactory(createAccountSession);
const shown = (name) => !query('#view-' + name).hidden;
const accountView = createAccountView({
  session: createAccountSession(), native: nativeApi, visible: () => shown('account'),
  deviceId: ownId, deviceName: () => (config && config.name) || null,
});
const bookView = createBookView({
  session: accountView.session, storage: () => localStorage, presence, ready: accountView.ready,
  connect: (target, password, quality) => home.connect(target, password, quality), visible: () => shown('book'),
});
setViewHook('account', () => accountView.render());
setViewHook('book', () => bookView.render());

function renderAliasRow() {
  query('#alias').textContent = shownAlias || '';
  query('#alias-row').hidden = !shownAlias || alias.isOpen();
}

const alias = createAliasEditor({
  state: () => ({ online: status.state === 'online', id: status.id }),
  alias: { get: () => shownAlias, set: (a) => { shownAlias = a; } },
  api: createPageAliasService(),
  renderRow: () => renderAliasRow(),
});

function renderId() {
  const id = ownId();
  query('#device-id').textContent = id ? formatId(id) : '--- --- ---';
  query('#device-name').textContent = (config && config.name) || '';
}

function renderStatus() {
  const dot = query('#server-dot');
  dot.className = 'dot ' + (status.state === 'online' ? 'ok' : status.state === 'offline' ? 'bad' : 'warn');
  query('#server-text').textContent = translate('server.' + status.state);
  if (status.state === 'online' && status.alias) shownAlias = status.alias;
  renderId();
  renderAliasRow();
}

function setStatus(next) {
  status = next;
  renderStatus();
}

// The notices come with every settings copy. While one is shown the copy is
// read again now and then: a save the program retries may have gone through.
const NOTICE_REREAD_MS = 15000;
let noticeTimer = null;

async function rereadNotices() {
  try {
    const next = await nativeApi.getConfig();
    if (next && typeof next === 'object') config = { ...next, device_id: next.device_id ?? config?.device_id ?? null };
  } catch { /* keep the last copy */ }
  showNotices();
}

function showNotices() {
  noteNotices(config && config.notices);
  if (hasNotices() && noticeTimer === null) {
    noticeTimer = setTimeout(() => { noticeTimer = null; rereadNotices(); }, NOTICE_REREAD_MS);
  }
}

function hostEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (ev.type === 'registered' && typeof ev.id === 'string') {
    if (config) config.device_id = ev.id;
    rereadNotices();
    setStatus({ state: 'online', id: ev.id, alias: ev.alias ?? null });
    home.render();
    accountView.ensureDevice();
  } else if (ev.type === 'signal_disconnected') {
    setStatus({ state: 'offline', retry_in_secs: ev.retry_in_secs });
  } else if (ev.type === 'permission_missing' && typeof ev.kind === 'string') {
    notePermissionMissing(ev.kind);
  }
  notifier.hostEvent(ev);
}

installNavigation();
query('#copy-id').addEventListener('click', async () => {
  const id = config && config.device_id;
  if (!id) return;
  try {
    await nativeApi.clipWrite(formatId(id));
    toast(translate('home.copied'));
  } catch (err) {
    toast(errText(err));
  }
});
window.addEventListener('tqv-lang', () => {
  if (!config) return;
  renderStatus();
  renderBanner();
  renderNotices();
  alias.retranslate();
  home.render();
});
// Another window of the program changed local storage (a viewer recorded a
// recent connection, or the lists were edited there).
window.addEventListener('storage', () => home.render());

// The Settings view reads the OS permissions on a Mac and whenever it is
// shown; each reading moves kinds in and out of the banner's missing set.
startSettings({
  onConfig: (c) => { config = { ...c, device_id: c.device_id ?? config?.device_id ?? null }; renderId(); showNotices(); },
  onPermissions: noteOsPermissions,
});

async function start() {
  try { config = await nativeApi.getConfig(); } catch { config = config || { device_id: null, name: '' }; }
  applyI18n();
  renderId();
  showNotices();
  onHostEvent(hostEvent).catch(() => {});
  try { setStatus(await nativeApi.getStatus()); } catch { renderStatus(); }
  accountView.ensureDevice();
  account = await loadAccount(ownId());
  home.render();
  startUpdateOverlay();
  startAbout();
  notifier.start();
}

start();
