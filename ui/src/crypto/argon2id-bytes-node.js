// The argon2id package's two WebAssembly builds for code that runs in Node
// (the tests); the pages carry them inside their chunk (argon2id-bytes.js).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const read = (file) => new Uint8Array(readFileSync(require.resolve(`argon2id/dist/${file}`)));

export const simdWasm = read('simd.wasm');
export const plainWasm = read('no-simd.wasm');
