// What the main window needs of the account client: a restored session, the
// account's computers and, while the vault is unlocked, the address book's
// aliases. Until the account client is wired in with setAccountSessionFactory
// nobody is signed in and the window shows no suggestions.
let factory = null;

// make(): a new account session object (createAccountSession of the account
// client): restore(), signedIn, unlocked, call(fn), api.devices(token), book().
export function setAccountSessionFactory(make) {
  factory = make;
}

// { session, suggestions: [{ id, name }], names: Map(id -> name) }; any
// failure leaves both empty.
export async function loadAccount(ownId) {
  const empty = { session: null, suggestions: [], names: new Map() };
  if (!factory) return empty;
  let session;
  try {
    session = factory();
    await session.restore();
  } catch {
    return empty;
  }
  if (!session.signedIn) return { ...empty, session };
  try {
    const devices = await session.call((token) => session.api.devices(token));
    const list = Array.isArray(devices) ? devices : [];
    const names = new Map();
    for (const d of list) if (d && typeof d.id === 'string' && d.name) names.set(d.id, String(d.name));
    if (session.unlocked) {
      for (const item of await session.book()) {
        if (item && item.alias && typeof item.device_id === 'string') names.set(item.device_id, String(item.alias));
      }
    }
    const suggestions = list
      .filter((d) => d && typeof d.id === 'string' && /^\d{9}$/.test(d.id) && d.id !== ownId)
      .map((d) => ({ id: d.id, name: d.name ? String(d.name) : '' }));
    return { session, suggestions, names };
  } catch {
    return { ...empty, session };
  }
}
