// One host serving sessions one after another, as a host left running for
// unattended access does: each viewer gets in with the password, decodes
// frames and says bye, and every other one closes its connection at once. Once a session's task has ended, the host holds
// exactly the descriptors and threads it held after the first (warm) one:
// every session's WebRTC pipeline, its ICE agent and their sockets are gone;
// and its threads share a few heap arenas.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, skipWithout, built, chromiumPath, scaled } from '../support/harness.mjs';
import { sessionRig, openViewer } from './pages.mjs';
import { arenaHeaps, descriptors, threads } from '../support/proc_counts.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = skipWithout(hostBinary, chromiumPath);

const SESSIONS = Number(process.env.TQV_REPEAT_SESSIONS || 4);
const PASSWORD = 'haslo bez pytania 7';

const files = fileScope('e2e-session repeat');
const rig = sessionRig(files, { skip });
const viewerState = () => window.viewerState;

test('sessions in a row leave no descriptors and no threads behind', { skip, timeout: scaled(180000) }, async (t) => {
  const s = files.scope(t);
  const host = s.host(hostBinary, ['--signal', rig.signal.url, '--width', '320', '--height', '240', '--password', PASSWORD, '--no-accept']);
  await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const after = [];
  for (let i = 0; i < SESSIONS; i++) {
    await s.within(async (run) => {
      const from = host.events.length;
      const page = await openViewer(run, { ...rig, host, viewerOpts: { viewerId: '333333333', password: PASSWORD } });
      await run.waitInPage(page, async () => {
        const v = await window.videoStats();
        return v && v.framesDecoded > 0;
      }, { ms: 30000, what: `session ${i + 1}: a decoded frame`, describe: viewerState });
      const started = await host.waitFor((m) => m.t === 'session_started', 10000, 'session_started', from);
      // Every other viewer closes its connection right after its bye, as the
      // app's viewer page does; the others leave it to the host.
      const closeAtOnce = i % 2 === 1;
      await run.evaluate(page, (close) => { window.sendBye(); if (close) window.closeViewer(); }, closeAtOnce, 5000, 'bye');
      const ended = await host.waitFor((m) => m.t === 'session_ended' && m.session === started.session, 10000, 'session_ended', from);
      assert.equal(ended.reason, 'closed', `session ${i + 1}${closeAtOnce ? ', closed at once' : ''}`);
      await host.waitFor((m) => m.t === 'log' && m.message === `sesja ${started.session}: zakonczona`, 20000, 'the session task\'s end', from);
    });
    const th = threads(host.pid);
    after.push({ fds: descriptors(host.pid), threads: th.named });
    console.log(`after session ${i + 1}: ${JSON.stringify(after[i])}, pooled streaming threads ${th.pool}`);
  }
  for (let i = 1; i < after.length; i++) {
    assert.deepEqual(after[i], after[0], `after session ${i + 1} against the first`);
  }
  // Each session's threads share the host's few heap arenas (the main one
  // aside, an arena past 64 MiB has two heaps): with arenas of their own,
  // one session after another left its frames and encoders resident in
  // another arena.
  const heaps = arenaHeaps(host.pid);
  assert.ok(heaps <= 2, `the host's thread arenas have ${heaps} heaps`);
  // A bye is a deliberate end: nothing of it reads as a broken connection.
  assert.doesNotMatch(host.stderr, /stan WebRTC failed|nieudane|blad potoku|SCTP_COMM_LOST|SCTP association went into error state/);
});
