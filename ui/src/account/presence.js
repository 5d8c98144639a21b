// Presence of the computers the main window shows: views register named
// lists of targets (the Connections view, the address book); their union,
// first 200, is asked for at once when it changes and every 30 s. Failures
// leave the last results in place.
export const PRESENCE_MAX = 200;
export const PRESENCE_POLL_MS = 30000;

// The union of the registered lists in order of first appearance, cut to 200.
export function watchedIds(lists) {
  const seen = new Set();
  for (const ids of lists.values()) {
    for (const id of ids) if (typeof id === 'string') seen.add(id);
  }
  return [...seen].slice(0, PRESENCE_MAX);
}

const sameIds = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// A presence answer as the table that replaces the old one:
// target -> { online, lastSeen, alias, mergedInto }, null for what it lacks.
export function presenceTable(body) {
  const table = new Map();
  const results = body && Array.isArray(body.results) ? body.results : [];
  for (const r of results) {
    if (!r || typeof r.target !== 'string') continue;
    table.set(r.target, {
      online: typeof r.online === 'boolean' ? r.online : null,
      lastSeen: typeof r.last_seen === 'number' ? r.last_seen : null,
      alias: typeof r.alias === 'string' ? r.alias : null,
      mergedInto: typeof r.merged_into === 'string' && /^\d{9}$/.test(r.merged_into) ? r.merged_into : null,
    });
  }
  return table;
}

// fetch: apiFetch's form; base(): the presence base (never the fallback);
// identity(): promise of { id, key } (viewer_identity); every(fn, ms): the
// repeating timer.
export function createPresence({ fetch, base, identity, every = (fn, ms) => setInterval(fn, ms) }) {
  const lists = new Map();
  const subscribers = new Set();
  let table = new Map();
  let watched = [];
  let timer = null;

  // true when an answer replaced the table.
  async function poll() {
    const targets = watched;
    if (!targets.length) return false;
    try {
      const me = await identity();
      if (!me || !me.id) return false;
      const r = await fetch(base() + '/presence', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ targets, device_id: me.id, device_key: me.key }),
      });
      if (r.status < 200 || r.status > 299) return false;
      let body = null;
      try { body = await r.json(); } catch { body = null; }
      table = presenceTable(body);
    } catch {
      return false; // silent: the last known presence stays
    }
    for (const fn of [...subscribers]) {
      try { fn(table); } catch (e) { console.error(e); }
    }
    return true;
  }

  // Resolves as poll() does when the union changed, else to false at once.
  function register(name, ids) {
    lists.set(name, [...(ids || [])]);
    const next = watchedIds(lists);
    if (timer === null) timer = every(() => { poll(); }, PRESENCE_POLL_MS);
    if (sameIds(next, watched)) return Promise.resolve(false);
    watched = next;
    return poll();
  }

  return {
    register,
    poll,
    get: (id) => table.get(id) ?? null,
    subscribe: (fn) => { subscribers.add(fn); return () => subscribers.delete(fn); },
  };
}
