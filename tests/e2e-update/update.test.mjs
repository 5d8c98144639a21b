// The update as a remote viewer lives it: the test host (0.1.12, run from a
// temporary prefix) streams to a Chromium viewer (the session test page,
// with a fixed viewer id and key) through the loopback signalling fixture;
// the fixture announces 0.1.13, which the update server offers (the bytes of
// tqv_update_test_host_next, signed at test time). The viewer is told "30"
// seconds, then "updating", then bye; the program replaces itself, comes back
// by execv in the same process, registers again, and the viewer that
// connects again is admitted as "reconnect" without anyone accepting it and
// decodes frames. When the installation fails, the program stays as it was,
// the host comes back online and the viewer returns the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, skipWithout, built, chromiumPath, scaled } from '../support/harness.mjs';
import { sessionRig, openViewer } from '../e2e-session/pages.mjs';
import { programInHome, updateServer } from '../support/update_server.mjs';

const hostBinary = built('tests', 'e2e-update', 'tqv_update_test_host');
const nextBinary = built('tests', 'e2e-update', 'tqv_update_test_host_next');
const skip = skipWithout(hostBinary, nextBinary, chromiumPath, '/usr/bin/minisign', '/usr/bin/openssl');

const files = fileScope('e2e-update');
const rig = sessionRig(files, { skip });

const VIEWER = { viewerId: '987654321', viewerSecret: 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8' };
const NOTICE = 'Aktualizacja za {s} s';

// The test host's lines: host events come as "host-event" page events.
const hostEvent = (type, more = () => true) => (m) =>
  m.t === 'page-event' && m.event === 'host-event' && m.payload?.type === type && more(m.payload);
const status = (state) => (m) => m.t === 'page-event' && m.event === 'update-status' && m.payload?.state === state;
const viewerState = () => window.viewerState;

// The test host with a viewer session that an announced update ends: the
// viewer gets the notice with "30", then "updating" and bye. Returns what
// the checks after it need.
async function throughTheUpdate(s, hostArgs = []) {
  const { signal, pages, context } = rig;
  const signalFrom = signal.events.length;
  const server = await updateServer(s);

  // The prefix lies in a home folder of its own: root replaces only a copy there.
  const { home, exe } = programInHome(s, hostBinary, 'farlin-remote');
  const data = s.temp('tqv-update-data-');
  const host = s.host(exe, ['--signal', signal.url, '--device-id', '123456789', '--endpoint', server.url('/download/latest.json'),
    '--key-setting', server.keySetting, '--ca', server.ca, ...hostArgs], { env: { TQV_DATA_DIR: data, TQV_UPDATE_EVERY: '100000', HOME: home } });

  const started = await host.waitFor((m) => m.t === 'started', 20000, '"started"');
  assert.equal(started.version, '0.1.12');
  const registered = await host.waitFor(hostEvent('registered'), 20000, 'registered');
  await host.waitFor(status('check_failed'), 30000, 'the first check (nothing offered yet)');
  await host.ask({ t: 'set_update_notice', text: NOTICE }, (m) => m.t === 'answer' && m.cmd === 'set_update_notice', 5000);

  // The viewer connects and the host's user accepts it.
  const first = await openViewer(s, { hostId: registered.payload.id, signal, pages, context, viewerOpts: VIEWER });
  const incoming = await host.waitFor(hostEvent('incoming_request'), 20000, 'incoming_request');
  assert.equal(incoming.payload.from_id, VIEWER.viewerId);
  host.send({ t: 'accept', session: incoming.payload.session });
  await host.waitFor(hostEvent('session_started', (p) => p.session === incoming.payload.session), 20000, 'session_started');
  await frames(s, first, 3, 'frames before the update');

  // The release appears, and the signalling server says so.
  await server.command({ cmd: 'release', version: '0.1.13', file: nextBinary });
  const announcedFrom = host.events.length;
  signal.send({ cmd: 'update_available', role: 'host', version: '0.1.13' });
  await host.waitFor(hostEvent('update_available', (p) => p.version === '0.1.13'), 10000, 'the announcement', announcedFrom);

  const notice = await s.waitInPage(first, () => window.viewerState.control.find((m) => m.t === 'chat') || null,
    { ms: 60000, what: 'the update notice', describe: viewerState });
  assert.equal(notice.text, 'Aktualizacja za 30 s');
  await host.waitFor((m) => m.t === 'page-event' && m.event === 'update-state' && m.payload.phase === 'countdown' && m.payload.s === 1,
    45000, 'the end of the countdown');
  await s.waitInPage(first, () => window.viewerState.control.some((m) => m.t === 'updating'),
    { ms: 30000, what: '"updating"', describe: viewerState });
  await s.waitInPage(first, () => window.viewerState.signalling.includes('bye'), { ms: 20000, what: 'bye', describe: viewerState });
  const st = await s.evaluate(first, viewerState, null, 5000, 'viewerState');
  const kinds = st.control.map((m) => m.t);
  assert.ok(kinds.indexOf('chat') < kinds.indexOf('updating'), JSON.stringify(kinds));
  const bye = signal.events.slice(signalFrom).filter((m) => m.ev === 'recv' && m.text.includes('"bye"')).map((m) => JSON.parse(m.text));
  assert.deepEqual(bye.map((m) => [m.session, m.reason]), [[incoming.payload.session, 'updating']]);
  return { host, exe, data, started, registered, incoming, first };
}

const frames = (s, page, n, what) => s.waitInPage(page, async (k) => {
  const v = await window.videoStats();
  return v && v.framesDecoded >= k ? v : null;
}, { arg: n, ms: 30000, what, describe: viewerState });

// The viewer comes back to the host that registered again (its lines from
// `from` on): nobody accepts, the grace list admits it, and frames come.
async function comesBack(s, { host, registered, incoming, first }, from) {
  const { signal, pages, context } = rig;
  await s.evaluate(first, () => window.closeViewer(), null, 5000, 'closeViewer');
  const second = await openViewer(s, { hostId: registered.payload.id, signal, pages, context, viewerOpts: VIEWER });
  const back = await host.waitFor(hostEvent('session_started', (p) => p.access === 'reconnect'), 30000, 'a "reconnect" session', from);
  assert.equal(host.events.slice(from).filter(hostEvent('incoming_request')).length, 0, 'no one was asked');
  await s.waitInPage(second, () => window.viewerState.control.some((m) => m.t === 'auth_ok'), { ms: 20000, what: 'auth_ok', describe: viewerState });
  await frames(s, second, 3, 'frames after the update');
  assert.notEqual(back.payload.session, incoming.payload.session);
}

test('a viewer sees the countdown, is let go, and comes back to the updated host as "reconnect"', { skip, timeout: scaled(240000) }, async (t) => {
  const s = files.scope(t);
  const run = await throughTheUpdate(s);
  const { host, exe, data, started } = run;

  // The same process comes back as 0.1.13 and registers again.
  const again = await host.waitFor((m) => m.t === 'started' && m.version === '0.1.13', 90000, '0.1.13 started');
  assert.equal(again.pid, started.pid);
  assert.deepEqual(again.argv, started.argv);
  assert.deepEqual(again.inherited_fds, []);
  assert.deepEqual(readFileSync(exe), readFileSync(nextBinary));
  const from = host.events.indexOf(again);
  await host.waitFor(hostEvent('registered'), 30000, 'registered again', from);
  assert.match(readFileSync(join(data, 'logs', 'update.log'), 'utf8'), / v0\.1\.13 start 0\.1\.13 - po aktualizacji z 0\.1\.12\n/);
  await comesBack(s, run, from);
});

test('an installation that fails: the program stays, the host comes back and so does the viewer', { skip, timeout: scaled(240000) }, async (t) => {
  const s = files.scope(t);
  const run = await throughTheUpdate(s, ['--fail-install', 'brak miejsca']);
  const { host, exe, data } = run;
  const failed = await host.waitFor((m) => m.t === 'page-event' && m.event === 'update-state' && m.payload.phase === 'failed',
    60000, 'the failed installation');
  const again = await host.waitFor(hostEvent('registered'), 60000, 'the host back online', host.events.indexOf(run.registered) + 1);
  assert.ok(host.events.indexOf(failed) < host.events.indexOf(again), 'the host comes back after the failure');
  assert.equal(host.events.filter((m) => m.t === 'started').length, 1, 'no restart');
  assert.deepEqual(readFileSync(exe), readFileSync(hostBinary));
  assert.match(readFileSync(join(data, 'logs', 'update.log'), 'utf8'), /instalacja nieudana: brak miejsca\n/);
  await comesBack(s, run, host.events.indexOf(again));
});
