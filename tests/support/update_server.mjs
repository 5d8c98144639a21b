// The loopback update server (tests/fixtures/update-server) with a
// throw-away CA, for a test scope; commands wait for their ack.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { root } from './harness.mjs';

export async function updateServer(s) {
  const certs = s.temp('tqv-update-certs-');
  execFileSync('sh', [join(root, 'tests', 'fixtures', 'signal-server', 'make-certs.sh'), certs]);
  const server = s.lines('node', [join(root, 'tests', 'fixtures', 'update-server', 'server.mjs'),
    '--cert', join(certs, 'server.pem'), '--key', join(certs, 'server.key')], { name: 'update-server' });
  const listening = await server.waitFor((m) => m.ev === 'listening', 30000, '"listening"');
  let seq = 0;
  return {
    ca: join(certs, 'ca.pem'),
    keySetting: listening.key_setting,
    events: server.events,
    waitFor: (...a) => server.waitFor(...a),
    url: (path) => `https://localhost:${listening.port}${path}`,
    command: (c) => {
      const n = ++seq;
      return server.ask({ ...c, seq: n }, (m) => m.ev === 'ack' && m.seq === n, 30000, `ack of ${c.cmd}`);
    },
  };
}

// A copy of `binary` named `name` that an update may replace: in a folder of
// a fresh home folder of its own (run as root, the updater replaces only a
// copy inside the home folder), both only the user can write. { home, exe }.
export function programInHome(s, binary, name, homePrefix = 'tqv-update-home-') {
  const home = s.temp(homePrefix);
  const prefix = join(home, 'prefix');
  mkdirSync(prefix, { mode: 0o755 });
  chmodSync(prefix, 0o755);
  const exe = join(prefix, name);
  copyFileSync(binary, exe);
  chmodSync(exe, 0o755);
  return { home, exe };
}
