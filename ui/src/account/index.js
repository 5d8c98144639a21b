// The account client as the pages use it: requests through apiFetch (the
// program's scoped HTTP client, or the browser's fetch), secrets through the
// native secret commands (memory in a plain browser), diagnostics through
// debug_log.
import { nativeApi } from '../shared/native.js';
import { httpFetch } from '../shared/window.js';
import { apiBases } from '../shared/servers.js';
import { AccountSession } from './session.js';
import { apiSetting, chooseApi, serviceBase, mockOnce } from './choose.js';
import { createPresence } from './presence.js';
import { createAliasService } from './alias.js';
import { rememberInBook } from './remember.js';
import { ownDeviceReason as reasonOf } from './own-device.js';
import { setArgon2Log } from '../crypto/argon2.js';

export { ApiError, API_ERRORS } from './errors.js';
export { AccountSession, checkEmail } from './session.js';
export { AccountApi } from './api.js';
export { MockAccountApi } from './mock.js';
export { deriveKeys, newKdf, seal, openSealed, wrapVaultKey, unwrapVaultKey, sealEntry, openEntry, KDF_LIMITS } from './keys.js';
export * from './groups.js';

export const apiFetch = (url, init) => httpFetch(url, init);
const storage = () => globalThis.localStorage;
const pageMock = mockOnce();
const log = (msg) => { nativeApi.debugLog(msg).catch(() => {}); };
// The line about Argon2 on JavaScript goes to the program's log, or to the
// console in a plain browser.
setArgon2Log((msg) => { nativeApi.debugLog(msg).catch(() => globalThis.console?.warn(msg)); });

export function createAccountSession() {
  const api = chooseApi({ setting: apiSetting(storage), bases: apiBases(), fetch: apiFetch, mock: pageMock });
  return new AccountSession({ api, secrets: nativeApi, log });
}

const base = () => serviceBase(apiSetting(storage), apiBases());

// The base is read at each request, so a changed tqv.api counts at once.
export const createPagePresence = () => createPresence({ fetch: apiFetch, base, identity: () => nativeApi.viewerIdentity() });
export const createPageAliasService = () => createAliasService({ fetch: apiFetch, base });

export const rememberInAddressBook = (target, password) => rememberInBook(createAccountSession(), target, password);
export const ownDeviceReason = (target, ownId) => reasonOf(createAccountSession(), target, ownId);
