// The page build: three pages, hashed asset names, the shared layer and the
// translations in one chunk. The build folder and the server host names come
// from CMake (TQV_UI_DIST, TQV_SERVER_HOST, TQV_SERVER2_HOST).
import { defineConfig } from 'vite';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// `import text from 'x.wasm?base64'`: the module's bytes as base64 text in the
// chunk that imports them, so a page never fetches WebAssembly.
const wasmAsText = {
  name: 'wasm-base64',
  enforce: 'pre',
  load(id) {
    if (!id.endsWith('.wasm?base64')) return null;
    const file = id.slice(0, -'?base64'.length);
    this.addWatchFile(file);
    return `export default ${JSON.stringify(readFileSync(file).toString('base64'))};`;
  },
};

export default defineConfig({
  root: here,
  base: '/',
  logLevel: 'warn',
  publicDir: resolve(here, 'public'),
  define: {
    __TQV_SERVER_HOST__: JSON.stringify(process.env.TQV_SERVER_HOST || 'remote.farlin.invalid'),
    __TQV_SERVER2_HOST__: JSON.stringify(process.env.TQV_SERVER2_HOST || 'remote2.farlin.invalid'),
  },
  plugins: [wasmAsText],
  // The Argon2 worker is a module worker and loads its WebAssembly on demand.
  worker: { format: 'es', plugins: () => [wasmAsText] },
  build: {
    outDir: process.env.TQV_UI_DIST || resolve(here, '..', 'build', 'ui', 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    // Every file is a file of its own: the policy admits no data: scripts.
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(here, 'index.html'),
        accept: resolve(here, 'accept.html'),
        viewer: resolve(here, 'viewer.html'),
      },
      output: {
        manualChunks(id) {
          if (id.includes('/ui/src/shared/') || id.includes('/ui/src/i18n/')) return 'ui';
          return undefined;
        },
      },
    },
  },
});
