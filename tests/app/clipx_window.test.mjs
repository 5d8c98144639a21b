// File transfer through a viewer window's real web channel: the page's
// native module sends 64 KiB chunks as raw bodies, the received file lands
// below the private HOME's Downloads/Tovana with its SHA-256, goes onto the
// display's clipboard (the Qt provider), comes back as the local offer and
// is read again in 64 KiB pieces as bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope } from '../support/harness.mjs';
import { skip } from './app_support.mjs';

const files = fileScope();
const SIZE = 1 << 20;

// The same bytes in the page and here.
const fill = `(n) => { const d = new Uint8Array(n); for (let k = 0; k < n; k++) d[k] = (k * 31 + (k >> 11)) & 255; return d; }`;
const data = eval(fill)(SIZE); // eslint-disable-line no-eval
const digest = createHash('sha256').update(data).digest('hex');

test('a viewer page receives 1 MiB in 64 KiB chunks and reads it back from the clipboard offer', { skip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const app = await s.app({ signalUrl: signal.url, env: { TQV_DEMO_CONNECT: '123 456 789' } });
  const viewer = await app.page((x) => x.url.startsWith('farlin://app/viewer.html'), { what: 'the viewer page' });
  await app.waitInPage(viewer, '!!window.farlin', { what: 'the native module in the viewer page' });

  const received = await s.wait(viewer.evaluate(`(async () => {
    const data = (${fill})(${SIZE});
    const call = window.farlin.invoke;
    await call('clipx_recv_begin', { id: 42, files: [{ i: 0, path: 'in/big.bin', size: ${SIZE}, dir: false }] });
    for (let at = 0; at < data.length; at += 65536) {
      await call('clipx_recv_chunk', data.subarray(at, at + 65536), { headers: { 'x-id': '42', 'x-i': '0' } });
    }
    await call('clipx_recv_file_end', { id: 42, i: 0, sha256: '${digest}' });
    const folder = await call('clipx_recv_done', { id: 42 });
    const items = await call('clipx_files');
    const pieces = [];
    let mismatched = 0;
    for (let at = 0; ; at += 65536) {
      const bytes = await call('clipx_read', { i: 1, offset: at });
      if (!(bytes instanceof Uint8Array)) return { error: 'not bytes: ' + typeof bytes };
      if (bytes.length === 0) break;
      pieces.push(bytes.length);
      for (let k = 0; k < bytes.length; k++) if (bytes[k] !== data[at + k]) mismatched++;
    }
    const sha = await call('clipx_read_sha', { i: 1 });
    return { folder, items, pieces, mismatched, sha };
  })()`, 60000), 65000, 'the transfer in the page');

  assert.equal(received.error, undefined);
  assert.ok(received.folder.startsWith(join(app.home, 'Downloads', 'Tovana') + '/'), received.folder);
  const onDisk = readFileSync(join(received.folder, 'in', 'big.bin'));
  assert.equal(createHash('sha256').update(onDisk).digest('hex'), digest);
  assert.deepEqual(received.items, [
    { i: 0, path: 'in', size: 0, dir: true },
    { i: 1, path: 'in/big.bin', size: SIZE, dir: false },
  ]);
  assert.deepEqual(received.pieces, new Array(16).fill(65536));
  assert.equal(received.mismatched, 0);
  assert.equal(received.sha, digest);
});
