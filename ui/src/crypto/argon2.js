// Argon2 for the pages. The WebAssembly build of hash-wasm runs close to
// native speed, several times faster than JavaScript; both are loaded when
// first needed, not with the page. Where the WebAssembly module cannot start
// (a policy without 'wasm-unsafe-eval', an engine without WebAssembly) the
// same derivation runs on @noble's JavaScript and the log says so once.
// hash-wasm derives version 0x13 only and refuses an empty password, so
// version 0x10 and an empty password stay on JavaScript: the bytes are the
// same either way.

const V13 = 0x13;
const KINDS = new Set(['argon2id', 'argon2i', 'argon2d']);
export const WASM_FAILED_LOG = 'argon2: modul WebAssembly niedostępny, liczę w JavaScript';

const consoleLog = (msg) => { globalThis.console?.warn(msg); };
let logSink = consoleLog;
let wasm = null;
let noted = false;

// Where the one line about a missing WebAssembly module goes (the console
// when none is set).
export function setArgon2Log(fn) {
  logSink = typeof fn === 'function' ? fn : consoleLog;
}

// Says once per page that Argon2 runs on JavaScript; `line` is what a worker
// said of its own module.
export function reportFallback(line) {
  if (noted) return;
  noted = true;
  try { logSink(line); } catch { /* a log must not fail the work */ }
}

const note = (err) => reportFallback(`${WASM_FAILED_LOG} (${err && err.message ? err.message : err})`);

async function startWasm() {
  const lib = await import('./argon2-wasm.js');
  // A tiny derivation compiles the module, so a refused compilation shows here
  // and not in the middle of a real one.
  await lib.argon2id({ password: 'x', salt: 'probe-salt', iterations: 1, parallelism: 1, memorySize: 8, hashLength: 4, outputType: 'binary' });
  return lib;
}

// The hash-wasm module, or null when it cannot run here. Tests may reset it.
export function wasmArgon2({ reset = false, start = startWasm } = {}) {
  if (reset) { wasm = null; noted = false; }
  if (!wasm) wasm = start().catch((err) => { note(err); return null; });
  return wasm;
}

async function jsArgon2(alg, password, salt, { t, m, p, dkLen, version }) {
  const noble = await import('@noble/hashes/argon2');
  return noble[`${alg}Async`](password, salt, { t, m, p, dkLen, version, asyncTick: 10 });
}

// The raw Argon2 output as bytes. `alg` is "argon2id", "argon2i" or
// "argon2d"; m in KiB, t passes, p lanes, dkLen bytes.
export async function argon2(alg, password, salt, { t, m, p, dkLen, version = V13 }) {
  if (!KINDS.has(alg)) throw new Error('unsupported algorithm');
  const params = { t, m, p, dkLen, version };
  if (version === V13 && password.length > 0) {
    const lib = await wasmArgon2();
    if (lib) {
      try {
        return await lib[alg]({ password, salt, iterations: t, parallelism: p, memorySize: m, hashLength: dkLen, outputType: 'binary' });
      } catch (err) {
        // Out of memory inside the module, say: JavaScript may still manage.
        note(err);
      }
    }
  }
  return jsArgon2(alg, password, salt, params);
}
