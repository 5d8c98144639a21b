// The accept dialog: who asks and what they may do, then the running
// session's panel (live permissions, file requests, transfers, chat), then
// the end. Everything the other side sends is written as text only.
import {
  applyI18n, translate, currentLanguage, nativeApi, onHostEvent, formatId, toast, createEl,
  closeWindow, setTitle, setWindowSize, TRANSLATIONS,
} from '../shared/index.js';
import {
  PERM_SWITCHES, HOLD_MS, ENDED_CLOSE_MS, ACTIVE_SIZE, callerName, idLine, avatarInitial, messageFrom,
  inviteLines, applyProfile, markedProfiles, acceptPerm, acceptButton, rejectKey, startCountdown,
  errorToastKey, endedText, accessKey, activeLogLine, ownEvent, HoldGrant, TransferTable, transferRow, transferStep,
  ChatFeed, CHAT_KEPT,
} from './logic.js';

const session = new URLSearchParams(location.search).get('session') || '';
const $ = (id) => document.getElementById(id);

const timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clear: (id) => { clearTimeout(id); clearInterval(id); },
};

const state = {
  loaded: false,
  info: null,
  name: '',
  hasMessage: false,
  warningShown: false,
  countdown: 0,
  invite: null,
  active: false,
  ended: false,
  perm: null,
  fileRequest: null,
  accepting: false,
};
let countdown = null;
const transfers = new TransferTable();
const hold = new HoldGrant(timers, grant);

const showPane = (name) => { for (const id of ['incoming', 'active', 'ended']) $(id).hidden = id !== name; };
const failToast = (e) => toast(translate(errorToastKey(e)));
const remoteInputToast = (e) => { if (errorToastKey(e) === 'perm.remote_input') toast(translate('perm.remote_input')); };

// ---- incoming pane

const boxes = () => Object.fromEntries(PERM_SWITCHES.map((s) => [s.name, $(s.box).checked]));

function markProfiles() {
  const marked = markedProfiles(boxes());
  for (const b of document.querySelectorAll('[data-profile]')) b.setAttribute('aria-checked', String(!!marked[b.dataset.profile]));
}

function chooseProfile(profile) {
  const b = applyProfile(profile, state.invite);
  for (const s of PERM_SWITCHES) {
    $(s.box).checked = b[s.name];
    $(s.box).disabled = !!b.disabled[s.name];
  }
  markProfiles();
}

function refreshAccept() {
  if (!state.loaded) return;
  const { label, disabled } = acceptButton({
    hasMessage: state.hasMessage, countdown: state.countdown, warningShown: state.warningShown, understood: $('scam-ok').checked,
  }, translate);
  $('btn-accept').textContent = label;
  $('btn-accept').disabled = disabled;
}

function showRequest(info, config) {
  state.info = info;
  state.name = callerName(info, translate);
  $('caller-name').textContent = state.name;
  $('caller-id').textContent = idLine(info, translate, formatId);
  $('avatar').textContent = avatarInitial(state.name);
  if (info.message) {
    state.hasMessage = true;
    $('btn-reject').setAttribute('data-i18n', rejectKey(true));
    $('btn-reject').textContent = translate(rejectKey(true));
    $('message-from').textContent = messageFrom(info, translate);
    $('message').textContent = String(info.message);
    $('message-box').hidden = false;
  }
  $('alias-warning').hidden = !info.alias_changed_recently;
  state.invite = info.via_invite || null;
  if (state.invite) {
    const lines = inviteLines(state.invite, translate, { locale: currentLanguage() });
    $('invite-created').textContent = lines[0];
    const limited = Number(state.invite.session_limit_secs) > 0;
    $('invite-limit').hidden = !limited;
    if (limited) $('invite-limit').textContent = lines[1];
    $('invite-note').hidden = !state.invite.note;
    if (state.invite.note) $('invite-note').textContent = String(state.invite.note);
    $('invite-box').hidden = false;
  }
  chooseProfile('view');
  state.loaded = true;
  state.warningShown = !(config && config.scam_warning_seen);
  $('scam-box').hidden = !state.warningShown;
  if (state.warningShown) {
    countdown = startCountdown(timers, (left) => { state.countdown = left; refreshAccept(); });
  } else {
    refreshAccept();
  }
}

function accept() {
  if (!state.loaded || state.accepting || $('btn-accept').disabled) return;
  state.accepting = true;
  // A refusal (recent remote input) leaves the request waiting for this
  // computer's own mouse or keyboard.
  nativeApi.accept(session, acceptPerm(boxes())).catch(failToast).finally(() => { state.accepting = false; });
}

// ---- active pane

function setRecord(perm) {
  if (perm && typeof perm === 'object') state.perm = perm;
}

function renderSwitches() {
  for (const s of PERM_SWITCHES) {
    const el = $(s.live);
    el.checked = !!(state.perm && state.perm[s.name]);
    el.disabled = !state.perm;
  }
}

function enterActive() {
  if (state.ended) return;
  nativeApi.getSession(session).then((info) => {
    state.perm = info && info.perm && typeof info.perm === 'object' ? info.perm : null;
    nativeApi.debugLog(activeLogLine(info)).catch(() => {});
    const key = accessKey(info && info.access);
    if (key && Object.hasOwn(TRANSLATIONS.en, key)) {
      $('access-line').textContent = translate(key);
      $('access-line').hidden = false;
    }
    renderSwitches();
  }).catch(() => {});
  // The shell opens the panel for a started session too, so the event may
  // come to a page that is already active.
  if (state.active) return;
  state.active = true;
  if (countdown) countdown.stop();
  $('active-sees').textContent = translate('active.sees', { name: state.name });
  setTitle(translate('active.window')).catch(() => {});
  showPane('active');
  chatLine('sys', translate('chat.connected'));
  setWindowSize(ACTIVE_SIZE.width, ACTIVE_SIZE.height).catch(() => {});
}

function switchChanged(s) {
  const el = $(s.live);
  if (!el.checked) {
    nativeApi.setPermission(session, s.name, false, false).then(setRecord, () => {}).finally(renderSwitches);
    return;
  }
  // Granting needs a hold on this computer; the switch stays off until then.
  el.checked = false;
  hold.request(s.name);
  emptyFill();
  $('hold-text').textContent = translate('perm.hold', { perm: translate(s.label) });
  $('hold-panel').hidden = false;
}

function emptyFill() {
  const fill = $('hold-fill');
  fill.style.transition = 'none';
  fill.style.width = '0';
}

function startFill() {
  const fill = $('hold-fill');
  emptyFill();
  void fill.offsetWidth; // the empty width is drawn before the run starts
  fill.style.transition = `width ${HOLD_MS}ms linear`;
  fill.style.width = '100%';
}

function holdDown(e) {
  if (e.button !== 0) return;
  if (hold.press()) startFill();
}

function holdUp() {
  hold.release();
  emptyFill();
}

function hideHold() {
  $('hold-panel').hidden = true;
  emptyFill();
}

// The hold timer fired; the pending grant is already cleared.
function grant(name) {
  hideHold();
  nativeApi.setPermission(session, name, true, true).then(setRecord, remoteInputToast).finally(renderSwitches);
}

function cancelHold() {
  hold.cancel();
  hideHold();
}

function disableGuard() {
  nativeApi.disableInputGuard(session).then(() => { $('guard-box').hidden = true; }, failToast);
}

// ---- transfers

function renderTransfers() {
  const rows = transfers.last();
  const list = $('transfer-list');
  list.replaceChildren(...rows.map((entry) => {
    const row = transferRow(entry, translate);
    const cancel = row.cancel && createEl('button', {
      type: 'button',
      textContent: translate('common.cancel'),
      onclick: () => nativeApi.cancelTransfer(session, entry.id).catch(() => {}),
    });
    return createEl('div', { className: 'transfer-row' }, createEl('span', { className: 'selectable', textContent: row.text }), cancel);
  }));
  $('transfers').hidden = rows.length === 0;
}

function onTransfer(ev) {
  const step = transferStep(ev, state.fileRequest, state.name, translate);
  state.fileRequest = step.pending;
  if (step.offered !== null) {
    $('offered-line').textContent = step.offered;
    $('offered-line').hidden = false;
  }
  if (step.request !== null) {
    $('file-request-text').textContent = step.request;
    $('file-request').hidden = false;
  }
  if (step.hideRequest) $('file-request').hidden = true;
  if (!step.store) return;
  transfers.put(ev);
  if (step.chat !== null) chatLine('sys', step.chat);
  renderTransfers();
}

function answerFileRequest(allow) {
  const id = state.fileRequest;
  if (id === null || id === undefined) return;
  nativeApi.answerFileRequest(session, id, allow).then(() => {
    if (state.fileRequest === id) state.fileRequest = null;
    $('file-request').hidden = true;
  }, failToast);
}

async function blockFiles() {
  for (const name of ['files', 'files_from_host']) {
    try { setRecord(await nativeApi.setPermission(session, name, false, false)); } catch { /* the record stays */ }
  }
  renderSwitches();
}

// ---- chat

function chatLines(lines) {
  const log = $('chat-log');
  log.append(...lines.map(([kind, text]) => createEl('div', { className: 'bubble ' + kind, textContent: String(text) })));
  // Only the last lines stay: a flood must not grow the page without end.
  for (let extra = log.childElementCount - CHAT_KEPT; extra > 0; extra--) log.firstElementChild.remove();
  // The log grows inside the pane's scrolling part: bring its end in sight.
  const body = log.closest('.pane-body') || log;
  body.scrollTop = body.scrollHeight;
}

const chatLine = (kind, text) => chatLines([[kind, text]]);

const incoming = new ChatFeed(timers, (texts, folded) => {
  const lines = texts.map((text) => ['in', text]);
  // The count alone reads the same in every language.
  if (folded) lines.unshift(['sys', `\u2026 +${folded}`]);
  chatLines(lines);
});

function sendChat(e) {
  e.preventDefault();
  const input = $('chat-input');
  const text = input.value.trim();
  if (!text) return;
  nativeApi.sendChat(session, text).catch(() => {});
  chatLine('out', text);
  input.value = '';
}

// ---- end

function showEnded(reason) {
  if (state.ended) return;
  state.ended = true;
  if (countdown) countdown.stop();
  cancelHold();
  incoming.stop();
  $('ended-text').textContent = endedText(reason, state.info, translate, formatId);
  showPane('ended');
  setTimeout(() => closeWindow().catch(() => {}), ENDED_CLOSE_MS);
}

// ---- host events

function onEvent(ev) {
  if (state.ended || !ownEvent(ev, session)) return;
  switch (ev.type) {
    case 'session_started': enterActive(); break;
    case 'input_guard_suspicious': $('guard-box').hidden = false; break;
    case 'transfer': onTransfer(ev); break;
    case 'perm_changed': setRecord(ev.perm); renderSwitches(); break;
    case 'session_ended': showEnded(ev.reason); break;
    case 'chat': incoming.push(ev.text ?? ''); break;
    default: break;
  }
}

// Events that come while the request is read wait for it.
let early = [];
const takeEvent = (ev) => { if (early) early.push(ev); else onEvent(ev); };

function wire() {
  for (const b of document.querySelectorAll('[data-profile]')) b.addEventListener('click', () => chooseProfile(b.dataset.profile));
  for (const s of PERM_SWITCHES) {
    // Input and clipboard decide which profile is marked; the files boxes are free.
    $(s.box).addEventListener('change', markProfiles);
    $(s.live).addEventListener('change', () => switchChanged(s));
  }
  $('scam-ok').addEventListener('change', refreshAccept);
  $('btn-accept').addEventListener('click', accept);
  $('btn-reject').addEventListener('click', () => nativeApi.reject(session).then(() => closeWindow()).catch(() => {}));
  $('btn-end').addEventListener('click', () => nativeApi.end(session).catch(() => {}));
  $('btn-guard-off').addEventListener('click', disableGuard);
  const btn = $('btn-hold');
  btn.addEventListener('pointerdown', holdDown);
  for (const type of ['pointerup', 'pointerleave', 'pointercancel']) btn.addEventListener(type, holdUp);
  $('btn-hold-cancel').addEventListener('click', cancelHold);
  $('btn-file-allow').addEventListener('click', () => answerFileRequest(true));
  $('btn-file-deny').addEventListener('click', () => answerFileRequest(false));
  $('btn-block').addEventListener('click', blockFiles);
  $('chat-form').addEventListener('submit', sendChat);
  // After the page layer has re-translated every element with a key.
  window.addEventListener('tqv-lang', () => {
    refreshAccept();
    if (state.hasMessage) $('btn-reject').textContent = translate(rejectKey(true));
    if (state.active) $('active-sees').textContent = translate('active.sees', { name: state.name });
  });
}

async function start() {
  wire();
  applyI18n();
  setTitle(translate('accept.window')).catch(() => {});
  onHostEvent(takeEvent).catch(() => {});
  let info;
  let config;
  try {
    [info, config] = await Promise.all([nativeApi.getSession(session), nativeApi.getConfig()]);
  } catch {
    // Stays loading; reject still answers.
    const queued = early;
    early = null;
    for (const ev of queued) onEvent(ev);
    return;
  }
  if (!info) {
    early = null;
    showEnded('closed');
    return;
  }
  showRequest(info, config);
  if (info.active) enterActive();
  const queued = early;
  early = null;
  for (const ev of queued) onEvent(ev);
}

start();
