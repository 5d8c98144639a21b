// Argon2id (version 0x13) on the block function of the argon2id package's
// WebAssembly, whose SIMD build is several times faster than hash-wasm's
// scalar one; where an engine lacks SIMD the package's plain build runs.
// The loop over the blocks is this file's own: the package's JavaScript
// makes a typed-array view per block and detaches its memory after each
// derivation, which (measured) took more time than the block function
// itself. Loaded by argon2.js when a derivation first needs it; BLAKE2b is
// the package's own too, so the chunk stands alone (no second request from a
// fresh worker).
import createBlake2b from 'argon2id/lib/blake2b.js';
import { simdWasm, plainWasm } from '#argon2id-wasm';

const KIB = 1024;
const BLOCK = 1024;
const PAGE = 64 * KIB;
// The memory size the modules declare, in 64 KiB pages.
const INITIAL_PAGES = 1040;
const MAX_PAGES = 65536;
const SLICES = 4;
const ARGON2ID = 2;
const VERSION = 0x13;
// Where things lie in the module's memory: the block function's scratch
// block, the address block and its input, a block of zeros, the two indices
// getLZ writes, a block for the new value of a later pass, then the blocks.
const SCRATCH = 0;
const ADDRESSES = BLOCK;
const ADDRESS_INPUT = 2 * BLOCK;
const ZERO = 3 * BLOCK;
const LZ = 4 * BLOCK;
const NEXT = 5 * BLOCK;
const BLOCKS = 6 * BLOCK;

// Whether this engine takes the SIMD build: validating the module itself
// compiles nothing, so a policy that forbids compiling does not hide SIMD.
export const simdSupported = () => WebAssembly.validate(simdWasm);

const blake2b = (input, { dkLen }) => new Uint8Array(createBlake2b(dkLen).update(input).digest());
const le32 = (n) => new Uint8Array([n, n >>> 8, n >>> 16, n >>> 24]);
const concat = (parts) => {
  const out = new Uint8Array(parts.reduce((n, x) => n + x.length, 0));
  let at = 0;
  for (const x of parts) { out.set(x, at); at += x.length; }
  return out;
};

// H', Argon2's hash of any length on BLAKE2b.
function hashLong(length, input) {
  const first = concat([le32(length), input]);
  if (length <= 64) return blake2b(first, { dkLen: length });
  const out = new Uint8Array(length);
  let v = blake2b(first, { dkLen: 64 });
  let at = 0;
  for (; length - at > 64; at += 32) {
    out.set(v.subarray(0, 32), at);
    if (length - at - 32 > 64) v = blake2b(v, { dkLen: 64 });
  }
  out.set(blake2b(v, { dkLen: length - at }), at);
  return out;
}

// One module instance and its memory for every derivation of this page or
// worker, wiped after each. `hash(password, salt, { t, m, p, dkLen })` gives
// the raw output bytes; `simd` tells which build runs.
export async function startArgon2id({ simd = simdSupported() } = {}) {
  const module = await WebAssembly.compile(simd ? simdWasm : plainWasm);
  const memory = new WebAssembly.Memory({ initial: INITIAL_PAGES, maximum: MAX_PAGES });
  const instance = await WebAssembly.instantiate(module, { env: { memory } });
  const { G, G2, xor, getLZ } = instance.exports;

  const hash = (password, salt, { t, m, p, dkLen }) => {
    if (!(t >= 1 && p >= 1 && m >= 8 * p && dkLen >= 4 && salt.length >= 8)) throw new Error('argon2id: parameters out of range');
    const lanes = p;
    const blocks = 4 * lanes * Math.floor(m / (4 * lanes));
    const laneLength = blocks / lanes;
    const segment = laneLength / SLICES;
    const need = BLOCKS + blocks * BLOCK;
    if (memory.buffer.byteLength < need) memory.grow(Math.ceil((need - memory.buffer.byteLength) / PAGE));
    const bytes = new Uint8Array(memory.buffer);
    const words = new Uint32Array(memory.buffer);
    const at = (lane, index) => BLOCKS + (lane * laneLength + index) * BLOCK;
    try {
      const h0 = blake2b(concat([le32(lanes), le32(dkLen), le32(m), le32(t), le32(VERSION), le32(ARGON2ID),
        le32(password.length), password, le32(salt.length), salt, le32(0), le32(0)]), { dkLen: 64 });
      for (let lane = 0; lane < lanes; lane++) {
        bytes.set(hashLong(BLOCK, concat([h0, le32(0), le32(lane)])), at(lane, 0));
        bytes.set(hashLong(BLOCK, concat([h0, le32(1), le32(lane)])), at(lane, 1));
      }
      bytes.fill(0, ZERO, ZERO + BLOCK);
      for (let pass = 0; pass < t; pass++) {
        for (let slice = 0; slice < SLICES; slice++) {
          // Argon2id: data-independent addressing in the first half of the first pass.
          const independent = pass === 0 && slice < 2;
          for (let lane = 0; lane < lanes; lane++) {
            const first = pass === 0 && slice === 0 ? 2 : 0;
            if (independent) {
              bytes.fill(0, ADDRESS_INPUT, ADDRESS_INPUT + BLOCK);
              const w = ADDRESS_INPUT >>> 2;
              words[w] = pass; words[w + 2] = lane; words[w + 4] = slice;
              words[w + 6] = blocks; words[w + 8] = t; words[w + 10] = ARGON2ID;
            }
            for (let index = first; index < segment; index++) {
              let pseudo;
              if (independent) {
                const k = index % 128;
                if (k === 0 || index === first) {
                  words[(ADDRESS_INPUT >>> 2) + 12] = Math.floor(index / 128) + 1;
                  G2(ZERO, ADDRESS_INPUT, ADDRESSES, SCRATCH);
                }
                pseudo = ADDRESSES + k * 8;
              }
              const j = slice * segment + index;
              const cur = at(lane, j);
              const prev = j === 0 ? at(lane, laneLength - 1) : cur - BLOCK;
              getLZ(LZ, independent ? pseudo : prev, lane, lanes, pass, slice, index, SLICES, segment);
              const ref = at(words[LZ >>> 2], words[(LZ >>> 2) + 1]);
              if (pass === 0) {
                G(prev, ref, cur, SCRATCH);
              } else {
                G(prev, ref, NEXT, SCRATCH);
                xor(cur, NEXT, cur);
              }
            }
          }
        }
      }
      const last = at(0, laneLength - 1);
      for (let lane = 1; lane < lanes; lane++) xor(last, last, at(lane, laneLength - 1));
      return hashLong(dkLen, bytes.slice(last, last + BLOCK));
    } finally {
      // The blocks are as good as the result: none stays behind.
      new Uint8Array(memory.buffer, 0, need).fill(0);
    }
  };
  return { simd, hash };
}
