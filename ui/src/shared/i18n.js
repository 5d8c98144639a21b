// Language choice, look-up with placeholders, and the static texts of a page
// (data-i18n*). Every open page follows a change of tqv.lang.
import en from '../i18n/en.json' with { type: 'json' };
import pl from '../i18n/pl.json' with { type: 'json' };
import uk from '../i18n/uk.json' with { type: 'json' };
import de from '../i18n/de.json' with { type: 'json' };

export const TRANSLATIONS = { en, pl, uk, de };
export const LANGUAGE_NAMES = { en: 'English', pl: 'Polski', uk: 'Українська', de: 'Deutsch' };
const LANG_KEY = 'tqv.lang';

export function pickLanguage(choice, browserLanguages) {
  if (typeof choice === 'string' && Object.hasOwn(TRANSLATIONS, choice)) return choice;
  for (const lang of browserLanguages || []) {
    const code = String(lang).split('-')[0].toLowerCase();
    if (Object.hasOwn(TRANSLATIONS, code)) return code;
  }
  return 'en';
}

function storedChoice() {
  try { return globalThis.localStorage?.getItem(LANG_KEY) ?? null; } catch { return null; }
}

function browserLanguages() {
  const nav = globalThis.navigator;
  if (!nav) return [];
  if (Array.isArray(nav.languages) && nav.languages.length) return nav.languages;
  return nav.language ? [nav.language] : [];
}

let current = pickLanguage(storedChoice(), browserLanguages());

export const currentLanguage = () => current;
export const languageChoice = () => storedChoice() || 'auto';

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function translate(key, params) {
  const k = String(key);
  let text = TRANSLATIONS[current]?.[k] ?? TRANSLATIONS.en[k] ?? k;
  if (params) {
    text = text.replace(PLACEHOLDER, (whole, name) => (Object.hasOwn(params, name) ? String(params[name]) : whole));
  }
  return text;
}

export function applyI18n(root) {
  const doc = globalThis.document;
  if (!doc) return;
  const base = root || doc;
  doc.documentElement.lang = current;
  for (const el of base.querySelectorAll('[data-i18n]')) el.textContent = translate(el.getAttribute('data-i18n'));
  for (const el of base.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = translate(el.getAttribute('data-i18n-placeholder'));
  for (const el of base.querySelectorAll('[data-i18n-title]')) el.title = translate(el.getAttribute('data-i18n-title'));
  for (const el of base.querySelectorAll('[data-i18n-aria]')) el.setAttribute('aria-label', translate(el.getAttribute('data-i18n-aria')));
  globalThis.window?.dispatchEvent(new Event('tqv-lang'));
}

export function setLanguage(choice) {
  try {
    if (choice === 'auto') globalThis.localStorage?.removeItem(LANG_KEY);
    else globalThis.localStorage?.setItem(LANG_KEY, choice);
  } catch { /* ignored */ }
  current = pickLanguage(choice === 'auto' ? null : choice, browserLanguages());
  applyI18n();
}

// Another page of the program changed the choice (the main window's settings).
if (typeof window !== 'undefined' && window.addEventListener) {
  window.addEventListener('storage', (e) => {
    if (e.key !== LANG_KEY && e.key !== null) return;
    current = pickLanguage(e.key === null ? null : e.newValue, browserLanguages());
    applyI18n();
  });
}
