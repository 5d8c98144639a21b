// Presence of the computers the main window shows: named lists of watched
// IDs (the Connections view, the address book), one poll for their union.
import { watchedIds, sameIds, presenceTable, PRESENCE_POLL_MS } from './logic.js';

// identity(): promise of { id, key } (viewer_identity); query(targets, id,
// key): promise of the presence answer's body, failing on any error.
export function createPresence({ identity, query, every = (fn, ms) => setInterval(fn, ms) }) {
  const lists = new Map();
  const subscribers = new Set();
  let table = new Map();
  let watched = [];
  let timer = null;

  async function poll() {
    const targets = watched;
    if (!targets.length) return;
    try {
      const me = await identity();
      if (!me || !me.id) return;
      table = presenceTable(await query(targets, me.id, me.key));
    } catch {
      return; // silent: the last known presence stays
    }
    for (const fn of [...subscribers]) {
      try { fn(); } catch (e) { console.error(e); }
    }
  }

  function register(name, ids) {
    lists.set(name, [...ids]);
    const next = watchedIds(lists);
    if (timer === null) timer = every(() => { poll(); }, PRESENCE_POLL_MS);
    if (!sameIds(next, watched)) {
      watched = next;
      poll();
    }
  }

  return {
    register,
    poll,
    get: (id) => table.get(id) ?? null,
    watched: () => watched,
    subscribe: (fn) => { subscribers.add(fn); return () => subscribers.delete(fn); },
  };
}
