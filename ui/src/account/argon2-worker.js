// The dedicated worker of one Argon2id derivation (see argon2.js).
import { argon2, setArgon2Log } from '../crypto/argon2.js';

// The worker has no log of its own: the line goes to the page with the result.
let note = null;
setArgon2Log((line) => { note = line; });

self.onmessage = async (e) => {
  const { password, salt, m, t, p } = e.data;
  try {
    const out = await argon2('argon2id', password, salt, { m, t, p, dkLen: 32, version: 0x13 });
    password.fill(0);
    self.postMessage({ out, note }, [out.buffer]);
  } catch (err) {
    password.fill(0);
    self.postMessage({ error: String(err && err.message ? err.message : err), note });
  }
};
