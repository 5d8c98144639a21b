// The three Argon2 functions of hash-wasm and nothing else of it, so the
// page build keeps only their WebAssembly (loaded by argon2.js on demand).
export { argon2id, argon2i, argon2d } from 'hash-wasm';
