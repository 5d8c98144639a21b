// Small page helpers. Outside texts always go in as text, never as markup.
import { translate } from './i18n.js';

const TOAST_MS = 1800;
let toastTimer = null;

export const query = (selector, root) => (root || globalThis.document).querySelector(selector);

export function errText(error) {
  let text = '';
  if (typeof error === 'string') text = error;
  else if (error instanceof Error) text = error.message;
  else if (error && typeof error.message === 'string') text = error.message;
  if (text.startsWith('err.not_saved|')) return notSavedText(text);
  return text.startsWith('err.') ? translate(text) : translate('err.unknown');
}

const SAVE_REASONS = new Set(['nospace', 'readonly', 'denied', 'other', 'set_aside', 'damaged']);

// Why a file could not be written (or, for the key, why it is not in use),
// from the native side's reason word and detail.
export function saveWhy(reason, detail) {
  const r = SAVE_REASONS.has(reason) ? reason : 'other';
  return translate('save.' + r, { detail: String(detail ?? '') });
}

// "err.not_saved|<reason>|<file>|<system's text>": a change that the
// settings files could not take.
export function notSavedText(word) {
  const [, reason = 'other', file = '', ...rest] = String(word).split('|');
  return translate('err.not_saved', { file, why: saveWhy(reason, rest.join('|')) });
}

// One notice of the settings copy ({ kind, file, reason, detail }).
export function noticeText(notice) {
  const n = notice || {};
  const kind = ['id', 'key', 'settings'].includes(n.kind) ? n.kind : 'settings';
  return translate('notice.' + kind, { file: String(n.file ?? ''), why: saveWhy(n.reason, n.detail) });
}

export function toast(text) {
  const el = globalThis.document?.getElementById('toast');
  if (!el) return;
  el.textContent = String(text);
  el.classList.add('show');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.remove('show');
  }, TOAST_MS);
}

// Properties are copied as properties (textContent, className, onclick...);
// children are elements or texts (texts become text nodes).
export function createEl(tag, props, ...children) {
  const doc = globalThis.document;
  const el = doc.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'innerHTML' || k === 'outerHTML') throw new Error('createEl: markup is not accepted');
    el[k] = v;
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(typeof c === 'string' || typeof c === 'number' ? doc.createTextNode(String(c)) : c);
  }
  return el;
}
