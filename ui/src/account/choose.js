// Which server a new session talks to, by the local-storage key tqv.api:
// absent or empty, the default base with the second one as fallback;
// "memory", the page's own mock; any other text, that base alone.
import { AccountApi } from './api.js';
import { MockAccountApi } from './mock.js';

export const API_KEY = 'tqv.api';

export function apiSetting(storage) {
  try {
    const v = storage()?.getItem(API_KEY);
    return typeof v === 'string' ? v : '';
  } catch {
    return '';
  }
}

// mock(): the page's one MockAccountApi (each page has its own).
export function chooseApi({ setting, bases: [base, second], fetch, mock }) {
  if (setting === 'memory') return mock();
  if (setting) return new AccountApi({ base: setting, fetch });
  return new AccountApi({ base, fallback: second, fetch });
}

// Presence and alias requests: the set base without trailing slashes, else
// the default; no fallback.
export const serviceBase = (setting, [base]) => (setting && setting !== 'memory' ? setting.replace(/\/+$/, '') : base);

export function mockOnce() {
  let mock = null;
  return () => (mock ??= new MockAccountApi());
}
