// The accept dialog: for now who asks and the two answers.
import { applyI18n, translate, nativeApi, onHostEvent, formatId, query, errText, toast, closeWindow } from '../shared/index.js';
import { acceptPerm, applyProfile, callerName, endedKey, errorToastKey, ENDED_CLOSE_MS } from './logic.js';

const session = new URLSearchParams(location.search).get('session') || '';
// Until the page has its permission boxes, accept grants the full profile
// within the invitation's limits.
let invite = null;

function pane(name) {
  for (const p of document.querySelectorAll('.pane')) p.hidden = p.id !== 'pane-' + name;
}

async function load() {
  try {
    const info = await nativeApi.getSession(session);
    invite = info.via_invite || null;
    query('#caller-name').textContent = callerName(info, translate);
    query('#caller-id').textContent = translate('accept.id', { id: formatId(info.from_id) });
    if (info.message) {
      query('#message-box').hidden = false;
      query('#message-from').textContent = translate('accept.message_from', { name: info.from_alias || callerName(info, translate) });
      query('#message').textContent = info.message;
    }
    if (info.active) pane('active');
  } catch (e) {
    toast(errText(e));
  }
}

query('#btn-accept').addEventListener('click', () => nativeApi.accept(session, acceptPerm(applyProfile('full', invite))).catch((e) => toast(translate(errorToastKey(e)))));
query('#btn-reject').addEventListener('click', () => nativeApi.reject(session).catch((e) => toast(errText(e))));
query('#btn-end').addEventListener('click', () => nativeApi.end(session).catch((e) => toast(errText(e))));

onHostEvent((ev) => {
  if (!ev || ev.session !== session) return;
  if (ev.type === 'session_started') pane('active');
  if (ev.type === 'session_ended') {
    query('#ended-text').textContent = translate(endedKey(ev.reason));
    pane('ended');
    setTimeout(() => closeWindow().catch(() => {}), ENDED_CLOSE_MS);
  }
}).catch(() => {});

applyI18n();
load();
