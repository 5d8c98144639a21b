// One page's view of the optional account: signed out, signed in and
// locked, or signed in and unlocked. Pages and windows share it only through
// the two secret-store entries, `account` (token, address, and the keys while
// unlocked) and `trusted` (trusted-device tokens by address); the last write
// wins.
import { ApiError } from './errors.js';
import { base64Encode, base64Decode } from '../crypto/base64.js';
import { deriveKeys, newKdf, randomBytes, wrapVaultKey, unwrapVaultKey, sealEntry, openEntry } from './keys.js';

export const ACCOUNT_SECRET = 'account';
export const TRUSTED_SECRET = 'trusted';
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const MIN_PASSWORD = 10;

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v) => (typeof v === 'string' ? v : '');

// The trimmed, lower-cased address, or "err.email".
export function checkEmail(email) {
  const e = String(email ?? '').trim().toLowerCase();
  if (!EMAIL.test(e)) throw new ApiError('err.email');
  return e;
}

const collator = () => {
  try { return new Intl.Collator(); } catch { return { compare: (a, b) => (a < b ? -1 : a > b ? 1 : 0) }; }
};

export class AccountSession {
  // api: AccountApi or MockAccountApi; secrets: { secretGet, secretSet,
  // secretDel } (the native secret commands); log: a diagnostic line;
  // derive: deriveKeys (tests may count or replace it).
  constructor({ api, secrets, log = () => {}, derive = deriveKeys }) {
    this.api = api;
    this.secrets = secrets;
    this.log = log;
    this.derive = (password, kdf) => derive(password, kdf, { log });
    this.store = ACCOUNT_SECRET;
    this.trustedStore = TRUSTED_SECRET;
    this.s = null;
    this.authKey = null;
    this.dataKey = null;
    this.user = null;
    this.deviceName = null;
    this.deviceId = null;
  }

  get signedIn() { return this.s !== null; }
  get email() { return this.s ? this.s.email : ''; }
  get unlocked() { return this.dataKey !== null && this.authKey !== null; }

  get token() {
    if (!this.s) throw new ApiError('err.session_expired');
    return this.s.token;
  }

  get key() {
    if (!this.unlocked) throw new ApiError('err.vault_locked');
    return this.authKey;
  }

  dropKeys() {
    if (this.dataKey) this.dataKey.fill(0);
    this.dataKey = null;
    this.authKey = null;
  }

  async restore() {
    this.s = null;
    this.user = null;
    this.dropKeys();
    let entry;
    try { entry = JSON.parse(await this.secrets.secretGet(this.store)); } catch { return; }
    if (!isObj(entry) || typeof entry.token !== 'string' || !entry.token) return;
    this.s = { token: entry.token, email: str(entry.email) };
    if (typeof entry.dataKey === 'string' && typeof entry.authKey === 'string' && entry.authKey) {
      try {
        const key = base64Decode(entry.dataKey);
        if (key.length === 32) {
          this.dataKey = key;
          this.authKey = entry.authKey;
        }
      } catch { /* stays locked */ }
    }
  }

  async persist() {
    if (!this.s) return;
    const entry = { token: this.s.token, email: this.s.email };
    if (this.unlocked) Object.assign(entry, { dataKey: base64Encode(this.dataKey), authKey: this.authKey });
    await this.secrets.secretSet(this.store, JSON.stringify(entry));
  }

  // Drops the sign-in at once; the promise is the deletion of the entry,
  // whose failure is ignored.
  forget() {
    this.s = null;
    this.user = null;
    this.dropKeys();
    return Promise.resolve()
      .then(() => this.secrets.secretDel(this.store))
      .catch(() => {});
  }

  async logout() {
    if (this.s) {
      try { await this.api.logout(this.s.token); } catch { /* ignored */ }
    }
    await this.forget();
  }

  // Every account operation of the pages: a sign-in the server no longer
  // accepts is forgotten before the error goes on.
  async call(fn) {
    try {
      return await fn(this.token);
    } catch (e) {
      if (e && e.code === 'err.session_expired') await this.forget();
      throw e;
    }
  }

  async trustedMap() {
    try {
      const map = JSON.parse(await this.secrets.secretGet(this.trustedStore));
      return isObj(map) ? map : {};
    } catch {
      return {};
    }
  }

  async setTrusted(email, token) {
    const map = await this.trustedMap();
    const e = String(email).toLowerCase();
    if (token === null || token === undefined) delete map[e];
    else map[e] = token;
    try { await this.secrets.secretSet(this.trustedStore, JSON.stringify(map)); } catch { /* ignored */ }
  }

  async isTrusted(email) {
    return typeof (await this.trustedMap())[String(email).toLowerCase()] === 'string';
  }

  async register(email, password) {
    const e = checkEmail(email);
    if (Array.from(String(password ?? '')).length < MIN_PASSWORD) throw new ApiError('err.password_weak');
    const kdf = newKdf();
    const { authKey, kek } = await this.derive(password, kdf);
    const vaultKey = randomBytes(32);
    let wrapped;
    try {
      wrapped = wrapVaultKey(kek, vaultKey);
    } finally {
      kek.fill(0);
      vaultKey.fill(0);
    }
    await this.api.register(e, authKey, kdf, wrapped);
    try {
      await this.login(e, password);
    } catch (err) {
      if (err && err.code === 'err.bad_credentials') throw new ApiError('err.register_login');
      throw err;
    }
  }

  async login(email, password, totp = '', remember = true) {
    const e = checkEmail(email);
    const kdf = await this.api.prelogin(e);
    const { authKey, kek } = await this.derive(password, kdf);
    let result;
    try {
      const trusted = (await this.trustedMap())[e];
      const code = String(totp ?? '').trim();
      const options = {};
      if (code) options.totp = code;
      if (code && remember) options.remember_device = true;
      if (this.deviceName) options.device_name = this.deviceName;
      if (this.deviceId) options.device_id = this.deviceId;
      if (typeof trusted === 'string') options.trusted_device_token = trusted;
      try {
        result = await this.api.login(e, authKey, options);
      } catch (err) {
        // The stored token has run out or was revoked: a code is needed now.
        if (err && err.code === 'totp_required' && typeof trusted === 'string') await this.setTrusted(e, null);
        throw err;
      }
      if (!isObj(result) || typeof result.token !== 'string') throw new ApiError('err.unknown');
      if (typeof result.trusted_device_token === 'string') await this.setTrusted(e, result.trusted_device_token);
      this.dropKeys();
      this.s = { token: result.token, email: e };
      this.user = isObj(result.account) ? result.account : null;
      this.authKey = authKey;
      try {
        this.dataKey = unwrapVaultKey(kek, this.user?.vault_key_wrapped);
      } catch {
        this.dataKey = null;
      }
    } finally {
      kek.fill(0);
    }
    await this.persist().catch(() => {});
    if (!this.dataKey) throw new ApiError('err.vault');
  }

  // The server is not asked: opening the wrapped vault key proves the password.
  async unlock(password) {
    const account = await this.call((t) => this.api.account(t));
    const { authKey, kek } = await this.derive(password, account?.kdf);
    let key;
    try {
      key = unwrapVaultKey(kek, account.vault_key_wrapped);
    } catch {
      throw new ApiError('err.vault');
    } finally {
      kek.fill(0);
    }
    this.dropKeys();
    this.dataKey = key;
    this.authKey = authKey;
    this.user = account;
    await this.persist().catch(() => {});
  }

  async refresh() {
    this.user = await this.call((t) => this.api.account(t));
    return this.user;
  }

  // ---- address book

  async book() {
    const entries = await this.call((t) => this.api.entries(t));
    const items = (Array.isArray(entries) ? entries : []).filter((e) => isObj(e) && e.deleted !== true).map((e) => this.item(e));
    const c = collator();
    return items.sort((a, b) => c.compare(a.alias || a.device_id, b.alias || b.device_id));
  }

  item(e) {
    const item = {
      id: e.id, version: e.version, device_id: str(e.device_id), alias: str(e.alias),
      tags: Array.isArray(e.tags) ? e.tags.filter((t) => typeof t === 'string') : [],
      notes: str(e.notes), blob: typeof e.vault_blob === 'string' ? e.vault_blob : null,
    };
    if (item.blob !== null && this.unlocked) {
      try {
        const secrets = openEntry(this.dataKey, item.device_id, item.blob);
        if (typeof secrets.password === 'string') item.password = secrets.password;
        if (typeof secrets.quality === 'string') item.quality = secrets.quality;
      } catch {
        item.broken = true;
      }
    }
    return item;
  }

  // keepBlob: the sealed part goes back as it is (edits of alias, tags,
  // notes or group, which therefore work while locked).
  async saveEntry(item, keepBlob) {
    let blob = null;
    const hasPassword = typeof item.password === 'string' && item.password !== '';
    const hasQuality = typeof item.quality === 'string' && item.quality !== '';
    if (keepBlob) {
      blob = typeof item.blob === 'string' ? item.blob : null;
    } else if (hasPassword || hasQuality) {
      if (!this.unlocked) throw new ApiError('err.vault_locked');
      blob = sealEntry(this.dataKey, item.device_id, { password: item.password, quality: item.quality });
    }
    const body = {
      device_id: item.device_id, alias: str(item.alias), tags: Array.isArray(item.tags) ? item.tags : [],
      notes: str(item.notes), vault_blob: blob,
    };
    if (item.id !== undefined && item.id !== null && item.version !== undefined && item.version !== null) {
      return this.call((t) => this.api.updateEntry(t, item.id, item.version, body));
    }
    return this.call((t) => this.api.createEntry(t, body));
  }

  async deleteEntry(id) {
    await this.call((t) => this.api.deleteEntry(t, id));
  }
}
