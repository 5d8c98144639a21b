// A local-storage stand-in for page modules under Node: a Map behind the
// Storage calls, with a switch that makes writes fail as a full storage does.
export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.failWrites = false;
  }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.map.set(k, String(v));
  }
  removeItem(k) { this.map.delete(k); }
  clear() { this.map.clear(); }
}

// The native secret commands over a Map; `fail` names a call that rejects
// ('get', 'set' or 'del').
export function memorySecrets() {
  const map = new Map();
  const s = {
    map,
    fail: null,
    async secretGet(name) {
      if (s.fail === 'get') throw new Error('err.secret');
      return map.has(name) ? map.get(name) : null;
    },
    async secretSet(name, value) {
      if (s.fail === 'set') throw new Error('err.secret');
      map.set(name, value);
    },
    async secretDel(name) {
      if (s.fail === 'del') throw new Error('err.secret');
      map.delete(name);
    },
  };
  return s;
}
