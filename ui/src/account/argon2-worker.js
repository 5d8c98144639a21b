// The dedicated worker of one Argon2id derivation (see argon2.js).
import { argon2id } from '@noble/hashes/argon2';

self.onmessage = (e) => {
  const { password, salt, m, t, p } = e.data;
  try {
    const out = argon2id(password, salt, { m, t, p, dkLen: 32, version: 0x13 });
    password.fill(0);
    self.postMessage({ out }, [out.buffer]);
  } catch (err) {
    password.fill(0);
    self.postMessage({ error: String(err && err.message ? err.message : err) });
  }
};
