// The account server's requests. `fetch` has the request and response model
// of the browser's fetch (the program's scoped HTTP client in the desktop
// application, the browser's own elsewhere).
import { ApiError, errorCode } from './errors.js';

// method, path, { token, body, headers } -> the parsed body or undefined.
// Only a request that got no answer at all goes once more, to `fallback`.
export function createRequester({ base, fallback = null, fetch }) {
  return async function req(method, path, { token, body, headers } = {}) {
    const h = {};
    if (body !== undefined) h['content-type'] = 'application/json';
    if (token) h.authorization = `Bearer ${token}`;
    Object.assign(h, headers || {});
    const init = { method, headers: h, body: body === undefined ? null : JSON.stringify(body) };
    let res;
    try {
      res = await fetch(base + path, init);
    } catch {
      if (!fallback) throw new ApiError('err.network');
      try {
        res = await fetch(fallback + path, init);
      } catch {
        throw new ApiError('err.network');
      }
    }
    if (res.status === 204) return undefined;
    let text = '';
    try { text = await res.text(); } catch { text = ''; }
    let parsed;
    let isJson = false;
    if (text !== '') {
      try {
        parsed = JSON.parse(text);
        isJson = true;
      } catch { /* a body that is not JSON counts as none */ }
    }
    if (res.status >= 200 && res.status <= 299) return isJson ? parsed : undefined;
    throw new ApiError(errorCode(res.status, parsed, isJson));
  };
}

const enc = encodeURIComponent;
const field = (v, name) => (v && typeof v === 'object' ? v[name] : undefined);

export class AccountApi {
  // base: the API's address ("https://host/api"); fallback: the second base
  // when base is the default one, else null.
  constructor({ base, fallback = null, fetch }) {
    this.base = base;
    this.req = createRequester({ base, fallback, fetch });
  }

  async prelogin(email) {
    return field(await this.req('POST', '/auth/prelogin', { body: { email } }), 'kdf');
  }

  async register(email, authKey, kdf, wrapped) {
    await this.req('POST', '/auth/register', { body: { email, auth_key: authKey, kdf, vault_key_wrapped: wrapped } });
  }

  // options: totp, device_name, device_id, remember_device, trusted_device_token.
  login(email, authKey, options = {}) {
    return this.req('POST', '/auth/login', { body: { email, auth_key: authKey, ...options } });
  }

  async logout(token) {
    try { await this.req('POST', '/auth/logout', { token }); } catch { /* signing out never fails */ }
  }

  account(token) { return this.req('GET', '/account', { token }); }

  async trustedDevices(token) {
    return field(await this.req('GET', '/account/trusted-devices', { token }), 'trusted_devices') ?? [];
  }

  async revokeTrusted(token, id) { await this.req('DELETE', `/account/trusted-devices/${enc(id)}`, { token }); }

  totpSetup(token, authKey) { return this.req('POST', '/account/2fa/setup', { token, body: { auth_key: authKey } }); }

  async totpEnable(token, code) { await this.req('POST', '/account/2fa/enable', { token, body: { code } }); }

  async totpDisable(token, authKey, code) {
    await this.req('POST', '/account/2fa/disable', { token, body: { auth_key: authKey, totp: code } });
  }

  async devices(token) { return field(await this.req('GET', '/devices', { token }), 'devices') ?? []; }

  async addDevice(token, deviceId, deviceKey) {
    await this.req('POST', '/devices', { token, body: { device_id: deviceId, device_key: deviceKey } });
  }

  async removeDevice(token, id) { await this.req('DELETE', `/devices/${enc(id)}`, { token }); }

  reclaimDevice(token, id, tempId, deviceKey) {
    return this.req('POST', `/devices/${enc(id)}/reclaim`, { token, body: { temp_id: tempId, device_key: deviceKey } });
  }

  async entries(token) {
    const list = field(await this.req('GET', '/addressbook', { token }), 'entries');
    return Array.isArray(list) ? list.filter((e) => e && typeof e === 'object' && e.deleted !== true) : [];
  }

  createEntry(token, body) { return this.req('POST', '/addressbook', { token, body: entryBody(body) }); }

  updateEntry(token, id, version, body) {
    return this.req('PUT', `/addressbook/${enc(id)}`, { token, body: entryBody(body), headers: { 'if-match': `"${version}"` } });
  }

  async deleteEntry(token, id) { await this.req('DELETE', `/addressbook/${enc(id)}`, { token }); }
}

// The five fields an entry is written with, never its id or version.
export const entryBody = (b) => ({
  device_id: b.device_id, alias: b.alias, tags: b.tags, notes: b.notes, vault_blob: b.vault_blob ?? null,
});
