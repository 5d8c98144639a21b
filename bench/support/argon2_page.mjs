// A page expression for the benches: Argon2id alone at `t` passes and `m`
// KiB, one lane, 32 bytes, timed in the page, by the built chunk at `url`
// (`kind`: "simd" or "plain", the argon2id package's builds, one instance
// per build for all calls as the pages keep it; or "hash-wasm"). It gives
// { ms, hex }.
export const argonInPage = (url, kind, { password, salt, t, m }) => `(async () => {
  const lib = await import(${JSON.stringify(url)});
  const te = new TextEncoder();
  const pw = te.encode(${JSON.stringify(password)});
  const salt = te.encode(${JSON.stringify(salt)});
  const kind = ${JSON.stringify(kind)};
  let run;
  if (kind === 'hash-wasm') {
    run = () => lib.argon2id({ password: pw, salt, iterations: ${t}, parallelism: 1, memorySize: ${m}, hashLength: 32, outputType: 'binary' });
  } else {
    window.__benchArgon2 ??= {};
    window.__benchArgon2[kind] ??= await lib.startArgon2id({ simd: kind === 'simd' });
    const a2 = window.__benchArgon2[kind];
    if (a2.simd !== (kind === 'simd')) throw new Error('not the asked build');
    run = () => a2.hash(pw, salt, { t: ${t}, m: ${m}, p: 1, dkLen: 32 });
  }
  const t0 = performance.now();
  const out = await run();
  return { ms: performance.now() - t0, hex: Array.from(out, (x) => x.toString(16).padStart(2, '0')).join('') };
})()`;
