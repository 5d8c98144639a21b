// Presence of the computers the main window shows: views register named
// lists of targets; their union (first 200) is asked for when it changes and
// every 30 s. Failures leave the last results in place.
export const PRESENCE_MAX = 200;
export const PRESENCE_EVERY_MS = 30000;

const isDeviceId = (v) => typeof v === 'string' && /^\d{9}$/.test(v);

// fetch: apiFetch; base: the presence base (never the fallback), or a function giving it; identity():
// viewer_identity's promise ({ id, key }); timers: setInterval/clearInterval.
export function createPresence({ fetch, base, identity, timers = globalThis }) {
  const lists = new Map();
  const listeners = new Set();
  let results = new Map();
  let timer = null;
  let last = '';

  const targets = () => {
    const all = [];
    for (const list of lists.values()) for (const t of list) if (!all.includes(t)) all.push(t);
    return all.slice(0, PRESENCE_MAX);
  };

  async function query() {
    const set = targets();
    if (!set.length) return false;
    let me;
    try { me = await identity(); } catch { return false; }
    if (!me || !me.id) return false;
    try {
      const res = await fetch(`${typeof base === 'function' ? base() : base}/presence`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ targets: set, device_id: me.id, device_key: me.key }),
      });
      if (res.status < 200 || res.status > 299) return false;
      const body = await res.json();
      if (!body || !Array.isArray(body.results)) return false;
      const next = new Map();
      for (const r of body.results) {
        if (!r || typeof r.target !== 'string') continue;
        const p = {
          online: typeof r.online === 'boolean' ? r.online : null,
          last_seen: typeof r.last_seen === 'number' ? r.last_seen : null,
        };
        if (typeof r.alias === 'string') p.alias = r.alias;
        if (isDeviceId(r.merged_into)) p.merged_into = r.merged_into;
        next.set(r.target, p);
      }
      results = next;
    } catch {
      return false;
    }
    for (const l of [...listeners]) {
      try { l(results); } catch { /* a listener's own trouble */ }
    }
    return true;
  }

  function register(name, list) {
    lists.set(name, [...new Set((list || []).filter((t) => typeof t === 'string'))]);
    if (timer === null) timer = timers.setInterval(() => { query(); }, PRESENCE_EVERY_MS);
    const key = JSON.stringify(targets());
    if (key !== last) {
      last = key;
      return query();
    }
    return Promise.resolve(false);
  }

  return {
    register,
    query,
    get: (target) => results.get(target) ?? null,
    results: () => results,
    subscribe: (fn) => { listeners.add(fn); return () => listeners.delete(fn); },
    stop: () => { if (timer !== null) timers.clearInterval(timer); timer = null; },
  };
}
