// The desktop program as the viewer: a test instance started with
// TQV_DEMO_CONNECT=<id>:<password> opens its viewer window, which connects
// to the test host with the native trust commands and the native key
// exchange and shows the host's screen; it registers as "linux".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, skipWithout, built, chromiumPath, scaled } from '../support/harness.mjs';
import { viewerConnected, viewerFrames } from '../app/app_support.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const appBinary = built('src', 'farlin-remote-test');
const skip = skipWithout(hostBinary, appBinary, chromiumPath, '/usr/bin/Xvfb', '/usr/bin/dbus-daemon');
const PASSWORD = 'correct horse 42';
const files = fileScope('app-viewer');

test('TQV_DEMO_CONNECT with a password: the viewer window shows the host\'s screen', { skip, timeout: scaled(180000) }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const host = s.host(hostBinary, ['--signal', signal.url, '--width', '320', '--height', '240', '--password', PASSWORD, '--no-accept']);
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const app = await s.app({ signalUrl: signal.url, env: { TQV_DEMO_CONNECT: `${id}:${PASSWORD}` } });
  const viewer = await app.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${id}`), { what: 'the viewer page', ms: 60000 });
  await app.waitInPage(viewer, viewerConnected, { ms: 60000, what: 'connected' });
  await app.waitInPage(viewer, `${viewerFrames}.then((n) => n >= 3)`, { ms: 30000, what: '3 decoded frames' });
  await host.waitFor((m) => m.t === 'session_started' && m.access === 'unattended', 10000, 'an unattended session');

  const sent = signal.events.filter((m) => m.ev === 'recv' && typeof m.text === 'string').map((m) => m.text);
  const reg = sent.map((x) => JSON.parse(x)).filter((m) => m.t === 'register_viewer');
  assert.ok(reg.length >= 1);
  for (const m of reg) {
    assert.equal(m.os, 'linux');
    assert.equal(typeof m.pub, 'string');
  }
  for (const x of sent) assert.ok(!x.includes(PASSWORD), 'no password in a signalling frame');
});
