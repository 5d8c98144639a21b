// Argon2id (version 0x13, no secret, no associated data, 32 bytes) off the
// page's thread: with 64 MiB and 3 passes it takes seconds, and the page must
// keep drawing its busy state. Where no Worker can start (Node, a policy that
// forbids it), the same code runs in the page. Either way Argon2 runs on
// WebAssembly where it can (../crypto/argon2.js).
import { argon2, reportFallback } from '../crypto/argon2.js';

const OUT = 32;

export function argon2idInline(password, salt, { m, t, p }) {
  return argon2('argon2id', password, salt, { m, t, p, dkLen: OUT, version: 0x13 });
}

function startWorker() {
  if (typeof Worker !== 'function') return null;
  try {
    return new Worker(new URL('./argon2-worker.js', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
}

// One worker per derivation: its memory goes with it when it ends.
export function argon2id(password, salt, params) {
  const worker = startWorker();
  if (!worker) return argon2idInline(password, salt, params);
  return new Promise((resolve, reject) => {
    let done = false;
    const finish = (fn) => {
      if (done) return;
      done = true;
      worker.terminate();
      fn();
    };
    worker.onmessage = (e) => finish(() => {
      if (e.data?.note) reportFallback(e.data.note);
      if (e.data && e.data.out) resolve(new Uint8Array(e.data.out));
      else reject(new Error(e.data?.error || 'argon2'));
    });
    // A worker that cannot load at all: the page does the work itself.
    worker.onerror = (e) => {
      e.preventDefault?.();
      finish(() => argon2idInline(password, salt, params).then(resolve, reject));
    };
    // A copy goes to the worker, which wipes it; the caller wipes its own.
    worker.postMessage({ password: password.slice(), salt: salt.slice(), m: params.m, t: params.t, p: params.p });
  });
}
