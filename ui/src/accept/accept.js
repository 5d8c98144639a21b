// The accept dialog: for now who asks and the two answers.
import { applyI18n, translate, nativeApi, onHostEvent, formatId, query, errText, toast, closeWindow } from '../shared/index.js';

const session = new URLSearchParams(location.search).get('session') || '';

function pane(name) {
  for (const p of document.querySelectorAll('.pane')) p.hidden = p.id !== 'pane-' + name;
}

async function load() {
  try {
    const info = await nativeApi.getSession(session);
    query('#caller-name').textContent = info.from_name || translate('common.unknown');
    query('#caller-id').textContent = translate('accept.id', { id: formatId(info.from_id) });
    if (info.message) {
      query('#message-box').hidden = false;
      query('#message-from').textContent = translate('accept.message_from', { name: info.from_name || translate('common.unknown') });
      query('#message').textContent = info.message;
    }
    if (info.active) pane('active');
  } catch (e) {
    toast(errText(e));
  }
}

query('#btn-accept').addEventListener('click', () => nativeApi.accept(session, { input: true, clipboard: true, files_to: true, files_from: true }).catch((e) => toast(errText(e))));
query('#btn-reject').addEventListener('click', () => nativeApi.reject(session).catch((e) => toast(errText(e))));
query('#btn-end').addEventListener('click', () => nativeApi.end(session).catch((e) => toast(errText(e))));

onHostEvent((ev) => {
  if (!ev || ev.session !== session) return;
  if (ev.type === 'session_started') pane('active');
  if (ev.type === 'session_ended') {
    query('#ended-text').textContent = translate('ended.' + (ev.reason === 'rejected' ? 'rejected' : ev.reason === 'timeout' ? 'timeout' : 'closed'));
    pane('ended');
    setTimeout(() => closeWindow().catch(() => {}), 1500);
  }
}).catch(() => {});

applyI18n();
load();
