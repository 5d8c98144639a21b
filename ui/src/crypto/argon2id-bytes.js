// The argon2id package's two WebAssembly builds as bytes inside the page
// chunk (the page build's wasm-base64): no fetch, so nothing for the
// policy's connect-src or a page scheme's MIME types to refuse. Node reads
// the same files (argon2id-bytes-node.js).
import simdText from 'argon2id/dist/simd.wasm?base64';
import plainText from 'argon2id/dist/no-simd.wasm?base64';

const bytesOf = (base64) => {
  const text = atob(base64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
};

export const simdWasm = bytesOf(simdText);
export const plainWasm = bytesOf(plainText);
