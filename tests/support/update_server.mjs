// The loopback update server (tests/fixtures/update-server) with a
// throw-away CA, for a test scope; commands wait for their ack.
import { execFileSync } from 'node:child_process';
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
