// Argon2 for the pages, on WebAssembly, loaded when first needed, not with
// the page. Argon2id of version 0x13 (the key exchange's default and the
// account's derivation) runs on the argon2id package's SIMD build
// (argon2-simd.js), or its plain build where the engine has no SIMD; the
// other kinds run on hash-wasm's scalar build. Where a module cannot start
// (a policy without 'wasm-unsafe-eval', an engine without WebAssembly) the
// next one down answers, @noble's JavaScript last, and the log says so once.
// Both WebAssembly paths derive version 0x13 only and hash-wasm refuses an
// empty password, so version 0x10 and an empty password stay on JavaScript:
// the bytes are the same on every path.

const V13 = 0x13;
const KINDS = new Set(['argon2id', 'argon2i', 'argon2d']);
// Argon2's shortest salt; a shorter one is refused on every path.
const SALT_MIN = 8;
export const WASM_FAILED_LOG = 'argon2: modul WebAssembly niedostępny, liczę w JavaScript';
export const SIMD_MISSING_LOG = 'argon2: brak WebAssembly SIMD, Argon2id liczę bez SIMD';
export const FAST_FAILED_LOG = 'argon2: modul Argon2id SIMD niedostępny, liczę na hash-wasm';

const consoleLog = (msg) => { globalThis.console?.warn(msg); };
let logSink = consoleLog;
let wasm = null;
let fast = null;
let noted = false;

// Where the one line about a missing WebAssembly module goes (the console
// when none is set).
export function setArgon2Log(fn) {
  logSink = typeof fn === 'function' ? fn : consoleLog;
}

// Says once per page that Argon2 runs on a slower path; `line` is what a worker
// said of its own module.
export function reportFallback(line) {
  if (noted) return;
  noted = true;
  try { logSink(line); } catch { /* a log must not fail the work */ }
}

const note = (err, line = WASM_FAILED_LOG) => reportFallback(`${line} (${err && err.message ? err.message : err})`);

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

// Argon2id on the argon2id package's WebAssembly, probed with a tiny
// derivation like hash-wasm.
export async function startFastArgon2(opts) {
  const lib = await import('./argon2-simd.js');
  const a2 = await lib.startArgon2id(opts);
  a2.hash(new Uint8Array(1), new Uint8Array(SALT_MIN), { t: 1, m: 8, p: 1, dkLen: 4 });
  if (!a2.simd) reportFallback(SIMD_MISSING_LOG);
  return a2;
}

// Where the argon2id package cannot start, hash-wasm is asked first, so that
// the one line says where the work went.
async function fastFailed(err) {
  if (await wasmArgon2()) note(err, FAST_FAILED_LOG);
  return null;
}

// The argon2id package ({ simd, hash }), or null when it cannot run here.
// Tests may reset it or start it their way.
export function fastArgon2({ reset = false, start = startFastArgon2 } = {}) {
  if (reset) { fast = null; noted = false; }
  if (!fast) fast = start().catch(fastFailed);
  return fast;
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
  if (version === V13 && alg === 'argon2id' && password.length > 0 && salt.length >= SALT_MIN) {
    const a2 = await fastArgon2();
    if (a2) {
      try {
        return a2.hash(password, salt, params);
      } catch (err) {
        // Memory the engine would not give, say: the next one down may manage.
        note(err, FAST_FAILED_LOG);
      }
    }
  }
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
