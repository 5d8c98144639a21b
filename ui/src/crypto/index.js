// Loaded by the viewer page only in a plain browser, at its first key
// exchange; a failed load is forgotten so that the next exchange retries.
let loading = null;

export function loadCrypto(importer = () => import('./pake.js')) {
  if (!loading) {
    loading = importer().catch((e) => {
      loading = null;
      throw new Error(`pake_unsupported: ${e && e.message ? e.message : e}`);
    });
  }
  return loading;
}
