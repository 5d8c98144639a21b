// The diagnostics report end to end: a viewer granted "diag" asks the test
// host on the X11 platform of a private Xvfb over "control", and the report
// that comes back describes this machine. Quick repeats share one
// collection; a viewer without the permission gets nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpus, hostname, totalmem } from 'node:os';
import { fileScope, skipWithout, built, chromiumPath, scaled } from '../support/harness.mjs';
import { sessionRig, openViewer } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = skipWithout(hostBinary, chromiumPath, '/usr/bin/Xvfb');

const files = fileScope('e2e-session diag');
const rig = sessionRig(files, { skip, xvfb: { width: 1024, height: 768 } });

const viewerState = () => window.viewerState;

// A session with the test host on the private X server, `perm` granted;
// the viewer is authorised (caps came).
async function session(s, perm) {
  const host = s.host(hostBinary, ['--signal', rig.signal.url, '--platform', 'x11', '--perm', perm], { env: { DISPLAY: rig.display } });
  const page = await openViewer(s, { ...rig, host });
  await s.waitInPage(page, () => window.viewerState.control.some((m) => m.t === 'caps'), { ms: 20000, what: 'caps', describe: viewerState });
  return { host, page };
}

// Sends the messages back to back, in one turn of the page.
const sendAll = (s, page, msgs) => s.evaluate(page, (ms) => { for (const m of ms) window.sendControl(m); }, msgs, 5000, 'sendControl');
const reports = (s, page) => s.evaluate(page, () => window.viewerState.control.filter((m) => m.t === 'diag_report'), null, 5000, 'diag reports');
// The answer to "displays" among the control messages from index `after`
// on: the host has read every request sent before it.
const displaysAnswered = (s, page, after) => s.waitInPage(page, (n) => window.viewerState.control.slice(n).some((m) => m.t === 'displays'),
  { arg: after, ms: 10000, what: 'the answer to displays', describe: viewerState });
const delay = (ms) => new Promise((r) => setTimeout(r, ms));

test('a viewer granted diag gets one report of this machine for two quick requests', { skip, timeout: scaled(90000) }, async (t) => {
  const s = files.scope(t);
  const { page } = await session(s, 'diag');
  await sendAll(s, page, [{ t: 'diag' }, { t: 'diag' }]);
  await s.waitInPage(page, () => window.viewerState.control.some((m) => m.t === 'diag_report'),
    { ms: 30000, what: 'diag_report', describe: viewerState });
  // The second request came while the first collection ran: dropped. A
  // second collection would take about as long as the first.
  await s.wait(delay(3000), 4000, 'a second report');
  const got = await reports(s, page);
  assert.equal(got.length, 1, JSON.stringify(got.map((r) => r.data && r.data.os)));
  const { data } = got[0];
  assert.ok(data && typeof data === 'object', 'the collection succeeded');

  assert.equal(data.os.family, 'linux');
  assert.equal(data.os.kernel, execFileSync('/usr/bin/uname', ['-r'], { timeout: 5000 }).toString().trim());
  assert.equal(data.os.host, hostname());
  assert.equal(data.cpu.threads, cpus().length);
  assert.equal(data.memory.total, totalmem());
  assert.ok(data.memory.used > 0 && data.memory.used <= data.memory.total, JSON.stringify(data.memory));
});

test('without the diag permission no report comes', { skip, timeout: scaled(60000) }, async (t) => {
  const s = files.scope(t);
  const { page } = await session(s, 'input');
  const seen = await s.evaluate(page, () => window.viewerState.control.length, null, 5000, 'viewerState');
  await sendAll(s, page, [{ t: 'diag' }, { t: 'displays' }]);
  await displaysAnswered(s, page, seen);
  // Longer than a collection takes here (the first test's report comes well
  // within it).
  await s.wait(delay(3000), 4000, 'a report');
  assert.deepEqual(await reports(s, page), []);
});
