// The main window: for now the frame, this computer's ID and the server
// status; the views are filled by their own modules.
import {
  applyI18n, translate, nativeApi, onHostEvent, formatId, query, toast, errText, parseTarget,
} from '../shared/index.js';
import { startSettings } from './settings.js';
import { startAbout } from './about.js';
import { startUpdateOverlay } from './update-overlay.js';

let status = { state: 'connecting' };
let config = null;

function showView(name) {
  for (const s of document.querySelectorAll('.view')) s.hidden = s.id !== 'view-' + name;
  for (const b of document.querySelectorAll('nav [data-view]')) b.classList.toggle('active', b.dataset.view === name);
}

function renderStatus() {
  const dot = query('#server-dot');
  dot.className = 'dot ' + (status.state === 'online' ? 'ok' : status.state === 'offline' ? 'bad' : 'warn');
  query('#server-text').textContent = translate('server.' + status.state);
  const id = (status.state === 'online' && status.id) || (config && config.device_id);
  query('#device-id').textContent = id ? formatId(id) : '--- --- ---';
  query('#device-name').textContent = (config && config.name) || '';
}

async function refresh() {
  try { config = await nativeApi.getConfig(); } catch { /* keep the last copy */ }
  try { status = await nativeApi.getStatus(); } catch { /* keep the last status */ }
  renderStatus();
}

document.addEventListener('click', (e) => {
  const el = e.target.closest('[data-view],[data-goto]');
  if (el) showView(el.dataset.view || el.dataset.goto);
});
query('#copy-id').addEventListener('click', async () => {
  const id = query('#device-id').textContent;
  try { await nativeApi.clipWrite(id.replace(/\s/g, '')); toast(translate('home.copied')); } catch (err) { toast(errText(err)); }
});
query('#connect-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const target = parseTarget(query('#target').value);
  query('#connect-error').textContent = '';
  if (!target) { query('#connect-error').textContent = translate('err.id_format'); return; }
  try { await nativeApi.openViewer(target, null, null, query('#message').value || null); } catch (err) { query('#connect-error').textContent = errText(err); }
});
window.addEventListener('tqv-lang', () => { renderStatus(); });

onHostEvent((ev) => {
  if (!ev) return;
  if (ev.type === 'registered' && ev.id) {
    status = { state: 'online', id: ev.id, alias: ev.alias ?? null };
    if (config) config.device_id = ev.id;
    renderStatus();
  }
  if (ev.type === 'registered' || ev.type === 'signal_disconnected' || ev.type === 'signal_connected') refresh();
}).catch(() => {});

startSettings({ onConfig: (c) => { config = c; renderStatus(); } });
applyI18n();
refresh();
startUpdateOverlay();
startAbout();
