// The alias service of the main window's alias editor. Answers are
// translation keys; failures are ApiErrors with one.
import { ApiError } from './errors.js';

const ALIAS_WORDS = ['alias_invalid', 'alias_taken', 'alias_reserved_word', 'alias_blocked', 'alias_change_limit'];

async function send(fetch, url, init) {
  try {
    return await fetch(url, init);
  } catch {
    throw new ApiError('err.network');
  }
}

async function body(res) {
  try { return await res.json(); } catch { return null; }
}

// "alias.available", or the key of the reason it is not.
export async function checkAlias({ fetch, base, name, deviceId }) {
  const q = new URLSearchParams({ name });
  if (deviceId) q.set('device_id', deviceId);
  const res = await send(fetch, `${base}/aliases/check?${q}`, { method: 'GET', headers: {} });
  if (res.status < 200 || res.status > 299) throw new ApiError(res.status === 429 ? 'err.rate_limited' : 'err.network');
  const b = await body(res);
  if (b && b.available === true) return 'alias.available';
  return b && typeof b.reason === 'string' && b.reason ? `alias.err_${b.reason}` : 'alias.err_taken';
}

// The full alias now in force.
export async function saveAlias({ fetch, base, deviceId, deviceKey, alias }) {
  const res = await send(fetch, `${base}/devices/${encodeURIComponent(deviceId)}/alias`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ device_key: deviceKey, alias: String(alias).trim() }),
  });
  const b = await body(res);
  if (res.status >= 200 && res.status <= 299) return b && typeof b.alias === 'string' ? b.alias : '';
  const word = b && typeof b.error === 'string' ? b.error : null;
  if (ALIAS_WORDS.includes(word)) throw new ApiError(`alias.err_${word.slice('alias_'.length)}`);
  throw new ApiError(res.status === 429 ? 'err.rate_limited' : 'err.unknown');
}
