// The account server's presence and alias requests of the main window. They
// go to the address in tqv.api when one is set (not "memory"), else to the
// default server, and never fall back to the second one.
import { apiBases } from '../shared/servers.js';
import { httpFetch } from '../shared/window.js';

const API_KEY = 'tqv.api';

export function presenceBase(storage = () => globalThis.localStorage) {
  let set = null;
  try { set = storage()?.getItem(API_KEY) ?? null; } catch { set = null; }
  return set && set !== 'memory' ? set.replace(/\/+$/, '') : apiBases()[0];
}

const failure = (key) => Object.assign(new Error(key), { code: key });

async function bodyOf(r) {
  try { return await r.json(); } catch { return null; }
}

// fetch: httpFetch's form ({ status, ok, json() }).
export function createServerApi({ fetch = httpFetch, base = () => presenceBase() } = {}) {
  async function send(url, options) {
    try {
      return await fetch(url, options);
    } catch {
      throw failure('err.network');
    }
  }

  async function presence(targets, deviceId, deviceKey) {
    const r = await send(base() + '/presence', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ targets, device_id: deviceId, device_key: deviceKey }),
    });
    if (!r.ok) throw failure('err.network');
    return bodyOf(r);
  }

  // Answers the editor's state key: "alias.available" or "alias.err_<reason>".
  async function checkAlias(name, deviceId) {
    let q = 'name=' + encodeURIComponent(name);
    if (deviceId) q += '&device_id=' + encodeURIComponent(deviceId);
    const r = await send(base() + '/aliases/check?' + q, { method: 'GET' });
    if (!r.ok) throw failure(r.status === 429 ? 'err.rate_limited' : 'err.network');
    const body = (await bodyOf(r)) || {};
    if (body.available === true) return 'alias.available';
    return 'alias.err_' + (typeof body.reason === 'string' && /^[a-z_]+$/.test(body.reason) ? body.reason : 'taken');
  }

  const ALIAS_WORDS = ['alias_invalid', 'alias_taken', 'alias_reserved_word', 'alias_blocked', 'alias_change_limit'];

  // The alias now in force.
  async function saveAlias(deviceId, deviceKey, alias) {
    const r = await send(base() + '/devices/' + encodeURIComponent(deviceId) + '/alias', {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ device_key: deviceKey, alias }),
    });
    const body = (await bodyOf(r)) || {};
    if (r.ok) {
      if (typeof body.alias !== 'string') throw failure('err.unknown');
      return body.alias;
    }
    if (ALIAS_WORDS.includes(body.error)) throw failure('alias.err_' + body.error.slice('alias_'.length));
    throw failure(r.status === 429 ? 'err.rate_limited' : 'err.unknown');
  }

  return { presence, checkAlias, saveAlias };
}
