// Argon2id (version 0x13) on the argon2id package's WebAssembly, whose block
// function uses WebAssembly SIMD: several times faster than hash-wasm's
// scalar build. Where an engine lacks SIMD the package's plain build runs
// instead. Loaded by argon2.js when a derivation first needs it.
import compute from 'argon2id/lib/argon2id.js';
import { simdWasm, plainWasm } from '#argon2id-wasm';

const KIB = 1024;
const PAGE = 64 * KIB;
// The package keeps its working blocks in the first few KiB and wants some
// spare room after the last block.
const SPARE = 10 * KIB;
// The memory size the modules declare, in 64 KiB pages.
const INITIAL_PAGES = 1040;
const MAX_PAGES = 65536;

// Whether this engine takes the SIMD build: validating the module itself
// compiles nothing, so a policy that forbids compiling does not hide SIMD.
export const simdSupported = () => WebAssembly.validate(simdWasm);

// One module instance and its memory for every derivation of this page or
// worker, wiped after each. `hash(password, salt, { t, m, p, dkLen })` gives
// the raw output bytes; `simd` tells which build runs.
export async function startArgon2id({ simd = simdSupported() } = {}) {
  const module = await WebAssembly.compile(simd ? simdWasm : plainWasm);
  const memory = new WebAssembly.Memory({ initial: INITIAL_PAGES, maximum: MAX_PAGES });
  const instance = await WebAssembly.instantiate(module, { env: { memory } });
  const hash = (password, salt, { t, m, p, dkLen }) => {
    // The package sizes its memory for the blocks Argon2 uses (m rounded
    // down to 4 p) but lays out m of them: grown here to hold all m.
    const need = SPARE + m * KIB;
    const have = memory.buffer.byteLength;
    if (have < need) memory.grow(Math.ceil((need - have) / PAGE));
    try {
      return compute({ password, salt, passes: t, parallelism: p, memorySize: m, tagLength: dkLen }, { instance, memory });
    } finally {
      // The blocks are as good as the result: none stays behind.
      new Uint8Array(memory.buffer, 0, need).fill(0);
    }
  };
  return { simd, hash };
}
