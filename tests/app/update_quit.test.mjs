// Quitting while an update downloads: the test program (run from a prefix in
// its own home folder, so that it may replace itself) finds 0.1.13 on the
// loopback update server at start and downloads it slowly; SIGTERM ends the
// process within 3 s instead of waiting for the download, and the next start
// shows its window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, scaled } from '../support/harness.mjs';
import { programInHome, updateServer } from '../support/update_server.mjs';
import { skip, testProgram, until, updateLog } from './app_support.mjs';

const files = fileScope();

test('a quit during an update download ends the program within 3 s, and a new start shows its window', { skip, timeout: scaled(180000) }, async (t) => {
  const s = files.scope(t);
  const server = await updateServer(s);
  // 4 MiB in 2000 pieces 200 ms apart: about 400 s, far past the test.
  await server.command({ cmd: 'release', version: '0.1.13', bytes: 4 << 20 });
  await server.command({ cmd: 'faults', faults: { package: { kind: 'drip', pieces: 2000, delay_ms: 200 } } });

  const { home, exe } = programInHome(s, testProgram, 'farlin-remote-test', 'tqv-app-home-');
  const env = {
    TQV_DEMO_UPDATE_ENDPOINT: server.url('/download/latest.json'),
    TQV_DEMO_UPDATE_KEY: server.keySetting,
    TQV_DEMO_UPDATE_CA: server.ca,
  };
  const signal = await s.signalServer();
  const app = await s.app({ binary: exe, home, env, signalUrl: signal.url, name: 'downloading' });
  await app.waitWindows('^Tovana \\(TEST\\)$', { ms: 60000 });
  await server.waitFor((m) => m.ev === 'request' && m.path.startsWith('/pkg/'), 60000, 'the package download');
  await until(() => /znaleziono 0\.1\.13, pobieram/.test(updateLog(app.dataDir) ?? ''), 10000, 'the download in update.log');

  const end = await app.terminate('SIGTERM', 10000);
  assert.equal(end.code, 0, `ended with ${JSON.stringify(end)}`);
  assert.ok(end.ms < scaled(3000), `the process took ${end.ms} ms to end after SIGTERM`);
  t.diagnostic(`ended ${end.ms} ms after SIGTERM`);

  const again = await s.app({ binary: exe, home, env, dataDir: app.dataDir, signalUrl: signal.url, name: 'again' });
  await again.waitWindows('^Tovana \\(TEST\\)$', { ms: 60000 });
});
