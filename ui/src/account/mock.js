// The account server in page memory, for development without a network
// (tqv.api = "memory"): the same methods as AccountApi, all data gone when
// the page closes.
import { ApiError } from './errors.js';
import { base64Encode } from '../crypto/base64.js';

export const MOCK_SETTINGS = Object.freeze({
  testCode: '123456',
  testSecret: 'JBSWY3DPEHPK3PXP',
  testSalt: new Uint8Array([0x46, 0x61, 0x72, 0x6c, 0x69, 0x6e, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x2d, 0x73, 0x61, 0x6c, 0x74]),
});

const DAY = 86400;
const uuid = () => globalThis.crypto.randomUUID();
const fail = (code) => { throw new ApiError(code); };
const norm = (email) => String(email ?? '').trim().toLowerCase();
const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

export class MockAccountApi {
  constructor({ settings = MOCK_SETTINGS, now = () => Math.floor(Date.now() / 1000) } = {}) {
    this.settings = settings;
    this.now = now;
    this.users = new Map();
    this.tokens = new Map(); // sign-in token -> e-mail
    this.trusted = new Map(); // trusted-device token -> { email, device }
  }

  user(token) {
    const email = this.tokens.get(token);
    if (!email || !this.users.has(email)) fail('err.session_expired');
    return this.users.get(email);
  }

  async prelogin(email) {
    const u = this.users.get(norm(email));
    if (u) return clone(u.account.kdf);
    return { alg: 'argon2id', m: 65536, t: 3, p: 1, salt: base64Encode(this.settings.testSalt) };
  }

  async register(email, authKey, kdf, wrapped) {
    const e = norm(email);
    if (this.users.has(e)) return;
    this.users.set(e, {
      authKey, account: { email: e, totp_enabled: false, kdf: clone(kdf), vault_key_wrapped: wrapped },
      devices: [], entries: new Map(),
    });
  }

  async login(email, authKey, options = {}) {
    const e = norm(email);
    const u = this.users.get(e);
    if (!u || u.authKey !== authKey) fail('err.bad_credentials');
    const result = {};
    if (u.account.totp_enabled) {
      const t = this.trusted.get(options.trusted_device_token);
      if (!(t && t.email === e)) {
        if (!options.totp) fail('totp_required');
        if (options.totp !== this.settings.testCode) fail('err.totp');
        if (options.remember_device) {
          const now = this.now();
          const token = `mock-td-${uuid()}`;
          const device = {
            id: uuid(), name: options.device_name ?? '', device_id: options.device_id ?? null, os: 'web mock',
            created_at: now, last_used: now, expires_at: now + 30 * DAY,
          };
          this.trusted.set(token, { email: e, device });
          result.trusted_device_token = token;
          result.trusted_device_expires_at = device.expires_at;
        }
      }
    }
    const token = `mock-st-${uuid()}`;
    this.tokens.set(token, e);
    return { token, account: clone(u.account), ...result };
  }

  async logout(token) { this.tokens.delete(token); }

  async account(token) { return clone(this.user(token).account); }

  async trustedDevices(token) {
    const email = this.user(token).account.email;
    return [...this.trusted.values()].filter((t) => t.email === email).map((t) => clone(t.device));
  }

  async revokeTrusted(token, id) {
    const email = this.user(token).account.email;
    for (const [k, t] of this.trusted) {
      if (t.email === email && t.device.id === id) {
        this.trusted.delete(k);
        return;
      }
    }
    fail('err.not_found');
  }

  async totpSetup(token, authKey) {
    const u = this.user(token);
    if (authKey !== u.authKey) fail('err.bad_credentials');
    const s = this.settings.testSecret;
    const label = encodeURIComponent(`Farlin Remote:${u.account.email}`);
    return { secret: s, otpauth_uri: `otpauth://totp/${label}?secret=${s}&issuer=${encodeURIComponent('Farlin Remote')}` };
  }

  async totpEnable(token, code) {
    const u = this.user(token);
    if (code !== this.settings.testCode) fail('err.totp');
    u.account.totp_enabled = true;
  }

  async totpDisable(token, authKey, code) {
    const u = this.user(token);
    if (authKey !== u.authKey) fail('err.bad_credentials');
    if (code !== this.settings.testCode) fail('err.totp');
    u.account.totp_enabled = false;
  }

  async devices(token) { return clone(this.user(token).devices); }

  async addDevice(token, deviceId) {
    const u = this.user(token);
    if (!u.devices.some((d) => d.id === deviceId)) {
      u.devices.push({ id: deviceId, name: '', os: 'macos', online: true, trusted_for_owner: true });
    }
  }

  async removeDevice(token, id) {
    const u = this.user(token);
    u.devices = u.devices.filter((d) => d.id !== id);
  }

  async reclaimDevice(token, id, tempId) {
    const u = this.user(token);
    const d = u.devices.find((x) => x.id === id);
    if (!d) fail('err.not_found');
    if (d.online) fail('err.device_online');
    u.devices = u.devices.filter((x) => x.id !== tempId || x.id === id);
    d.online = true;
    return { id };
  }

  async entries(token) { return [...this.user(token).entries.values()].map(clone); }

  async createEntry(token, body) {
    const entry = { id: uuid(), version: 1, ...fields(body) };
    this.user(token).entries.set(entry.id, entry);
    return clone(entry);
  }

  async updateEntry(token, id, version, body) {
    const u = this.user(token);
    const old = u.entries.get(id);
    if (!old) fail('err.not_found');
    if (old.version !== version) fail('err.conflict');
    const entry = { id, version: old.version + 1, ...fields(body) };
    u.entries.set(id, entry);
    return clone(entry);
  }

  async deleteEntry(token, id) {
    const u = this.user(token);
    if (!u.entries.delete(id)) fail('err.not_found');
  }
}

const fields = (b) => clone({
  device_id: b.device_id, alias: b.alias, tags: b.tags, notes: b.notes, vault_blob: b.vault_blob ?? null,
});
