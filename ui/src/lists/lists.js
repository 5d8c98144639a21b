// The per-user lists without an account: recent and favourite computers, the
// default quality, the "never remember" targets and remembered passwords.
// Nothing is cached: every read sees what another window wrote last.

export const RECENT_KEY = 'tqv.recent';
export const FAVORITES_KEY = 'tqv.favorites';
export const QUALITY_KEY = 'tqv.quality';
export const PW_NEVER_KEY = 'tqv.pwNever';
export const RECENT_MAX = 12;

export const QUALITY_MODES = Object.freeze(['auto', 'best', 'balanced', 'speed']);
export const QUALITY_DEFAULTS = Object.freeze({ mode: 'auto', maxFps: null, maxKbps: null, scale: null });
export const QUALITY_LIMITS = Object.freeze({
  fps: Object.freeze({ min: 5, max: 60, step: 5 }),
  kbps: Object.freeze({ min: 300, max: 20000, step: 100 }),
  scale: Object.freeze({ min: 0.25, max: 1, step: 0.05 }),
});

export const isQualityMode = (value) => typeof value === 'string' && QUALITY_MODES.includes(value);

const isDeviceId = (target) => /^\d{9}$/.test(String(target));

function hexOfUtf8(text) {
  let out = '';
  for (const b of new TextEncoder().encode(text)) out += b.toString(16).padStart(2, '0');
  return out;
}

// Device IDs keep "pw_" + ID. An alias is stored under its UTF-8 in hex, so
// two aliases never share one secret (anna.k@fl and anna_k@fl would if the
// other characters were folded to "_").
export function passwordSecretName(target) {
  const t = String(target);
  return isDeviceId(t) ? `pw_${t}` : `pw_a_${hexOfUtf8(t)}`;
}

// storage: a Storage-like object (getItem/setItem), or a function giving one
// (reading window.localStorage itself may throw). secrets: { secretGet,
// secretSet } returning promises, as the native command bridge. addressBook:
// (id, password) => promise, the copy into the account's address book.
export function createLists({ storage, secrets, now = () => Date.now(), addressBook = null } = {}) {
  const store = () => (typeof storage === 'function' ? storage() : storage);

  function readArray(key) {
    try {
      const parsed = JSON.parse(store().getItem(key));
      return Array.isArray(parsed) ? parsed : [];
    } catch {
      return [];
    }
  }

  const readTargets = (key) =>
    readArray(key).filter((e) => e !== null && typeof e === 'object' && !Array.isArray(e) && typeof e.id === 'string');

  // A failing write fails the operation: the caller must not think it stored.
  const writeList = (key, list) => store().setItem(key, JSON.stringify(list));

  const recentList = () => readTargets(RECENT_KEY);
  const favoriteList = () => readTargets(FAVORITES_KEY);

  function addRecent(target) {
    const list = [{ id: target, at: now() }, ...recentList().filter((e) => e.id !== target)];
    writeList(RECENT_KEY, list.slice(0, RECENT_MAX));
  }

  const removeRecent = (target) => writeList(RECENT_KEY, recentList().filter((e) => e.id !== target));
  const isFavorite = (target) => favoriteList().some((e) => e.id === target);

  function toggleFavorite(target) {
    const list = favoriteList();
    if (list.some((e) => e.id === target)) writeList(FAVORITES_KEY, list.filter((e) => e.id !== target));
    else writeList(FAVORITES_KEY, [...list, { id: target, at: now() }]);
  }

  function setFavoriteLabel(target, label) {
    const text = String(label ?? '').trim();
    const list = favoriteList().map((e) => {
      if (e.id !== target) return e;
      const { label: _old, ...rest } = e;
      return text ? { ...rest, label: text } : rest;
    });
    writeList(FAVORITES_KEY, list);
  }

  function replaceIn(key, read, oldId, newId) {
    const list = read();
    const next = list.some((e) => e.id === newId)
      ? list.filter((e) => e.id !== oldId)
      : list.map((e) => (e.id === oldId ? { ...e, id: newId } : e));
    writeList(key, next);
  }

  function replaceId(oldId, newId) {
    if (oldId === newId) return;
    replaceIn(RECENT_KEY, recentList, oldId, newId);
    replaceIn(FAVORITES_KEY, favoriteList, oldId, newId);
  }

  function loadQuality() {
    try {
      const mode = store().getItem(QUALITY_KEY);
      return isQualityMode(mode) ? mode : 'auto';
    } catch {
      return 'auto';
    }
  }

  function saveQuality(mode) {
    try {
      store().setItem(QUALITY_KEY, mode);
    } catch {
      // the default quality is a convenience: a full storage only loses it
    }
  }

  function neverList() {
    return readArray(PW_NEVER_KEY).filter((t) => typeof t === 'string');
  }

  const isNeverRemember = (target) => neverList().includes(target);

  function setNeverRemember(target) {
    try {
      const list = neverList();
      if (!list.includes(target)) store().setItem(PW_NEVER_KEY, JSON.stringify([...list, target]));
    } catch {
      // ignored: at worst the viewer asks again next time
    }
  }

  async function rememberedPassword(target) {
    try {
      const value = await secrets.secretGet(passwordSecretName(target));
      return typeof value === 'string' ? value : undefined;
    } catch {
      return undefined;
    }
  }

  // A 9-digit target's password is also copied into the address book when
  // an account is signed in and unlocked; that copy never fails the call.
  async function rememberPassword(target, password) {
    await secrets.secretSet(passwordSecretName(target), password);
    if (addressBook && isDeviceId(target)) {
      try { await addressBook(String(target), password); } catch { /* the credential store holds it */ }
    }
  }

  return {
    recentList, favoriteList, addRecent, removeRecent, isFavorite, toggleFavorite, setFavoriteLabel, replaceId,
    loadQuality, saveQuality, isNeverRemember, setNeverRemember, rememberedPassword, rememberPassword,
  };
}
