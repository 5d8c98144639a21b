// The alias service of the main window's alias editor. Answers are
// translation keys; failures are ApiErrors with one.
import { ApiError } from './errors.js';

const ALIAS_WORDS = ['alias_invalid', 'alias_taken', 'alias_reserved_word', 'alias_blocked', 'alias_change_limit'];

async function bodyOf(res) {
  try { return await res.json(); } catch { return null; }
}

const is2xx = (res) => res.status >= 200 && res.status <= 299;

// fetch: apiFetch's form; base(): the alias base (never the fallback).
export function createAliasService({ fetch, base }) {
  async function send(url, init) {
    try {
      return await fetch(url, init);
    } catch {
      throw new ApiError('err.network');
    }
  }

  // "alias.available", or "alias.err_" and the reason it is not.
  async function checkAlias(name, deviceId) {
    const q = new URLSearchParams({ name });
    if (deviceId) q.set('device_id', deviceId);
    const res = await send(`${base()}/aliases/check?${q}`, { method: 'GET', headers: {} });
    if (!is2xx(res)) throw new ApiError(res.status === 429 ? 'err.rate_limited' : 'err.network');
    const b = (await bodyOf(res)) || {};
    if (b.available === true) return 'alias.available';
    return 'alias.err_' + (typeof b.reason === 'string' && /^[a-z_]+$/.test(b.reason) ? b.reason : 'taken');
  }

  // The full alias now in force.
  async function saveAlias(deviceId, deviceKey, alias) {
    const res = await send(`${base()}/devices/${encodeURIComponent(deviceId)}/alias`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ device_key: deviceKey, alias: String(alias).trim() }),
    });
    const b = (await bodyOf(res)) || {};
    if (is2xx(res)) {
      if (typeof b.alias !== 'string') throw new ApiError('err.unknown');
      return b.alias;
    }
    if (ALIAS_WORDS.includes(b.error)) throw new ApiError('alias.err_' + b.error.slice('alias_'.length));
    throw new ApiError(res.status === 429 ? 'err.rate_limited' : 'err.unknown');
  }

  return { checkAlias, saveAlias };
}
