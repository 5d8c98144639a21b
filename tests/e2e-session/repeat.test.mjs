// One host serving sessions one after another, as a host left running for
// unattended access does: each viewer gets in with the password, decodes
// frames and says bye. Once a session's task has ended, the host holds
// exactly the descriptors and threads it held after the first (warm) one:
// every session's WebRTC pipeline, its ICE agent and their sockets are gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readlinkSync, readFileSync } from 'node:fs';
import { fileScope, skipWithout, built, chromiumPath } from '../support/harness.mjs';
import { sessionRig, openViewer } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = skipWithout(hostBinary, chromiumPath);

const SESSIONS = Number(process.env.TQV_REPEAT_SESSIONS || 4);
const PASSWORD = 'haslo bez pytania 7';

const files = fileScope('e2e-session repeat');
const rig = sessionRig(files, { skip });
const viewerState = () => window.viewerState;

// The kinds of a process's descriptors: "socket:[…]" by its protocol where
// /proc/net lists it, "anon_inode:[eventfd]" as "eventfd", files as "file".
function socketKinds(pid) {
  const kinds = new Map();
  for (const proto of ['udp', 'udp6', 'tcp', 'tcp6', 'unix', 'netlink']) {
    let text = '';
    try { text = readFileSync(`/proc/${pid}/net/${proto}`, 'utf8'); } catch { continue; }
    const lines = text.trim().split('\n').slice(1);
    for (const line of lines) {
      const f = line.trim().split(/\s+/);
      // The inode column: 7th for unix, 10th for the others.
      const inode = proto === 'unix' ? f[6] : f[9];
      kinds.set(inode, proto);
    }
  }
  return kinds;
}

function descriptors(pid) {
  const sockets = socketKinds(pid);
  const counts = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try { target = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    let kind = 'file';
    const socket = /^socket:\[(\d+)\]$/.exec(target);
    const anon = /^anon_inode:\[?([^\]]+)\]?$/.exec(target);
    if (socket) kind = sockets.get(socket[1]) || 'socket';
    else if (anon) kind = anon[1];
    else if (target.startsWith('pipe:')) kind = 'pipe';
    counts[kind] = (counts[kind] || 0) + 1;
  }
  return counts;
}

// GStreamer runs its streaming tasks on GLib's shared thread pool: a worker
// takes the name of the task it last ran ("nicesrc3:src") and idles on
// GLib's own schedule, so those are counted together and only shown. Every
// other thread (the runtime's, GStreamer's clock, webrtcbin's "webrtc:pc"
// and its ICE agent's "webrtc:ice") is counted by name.
const pooled = (name) => /^pool-/.test(name) || /:(src|sink)(_\d+)?$/.test(name);

function threads(pid) {
  const named = {};
  let pool = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    let name;
    try { name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim(); } catch { continue; }
    if (pooled(name)) pool += 1;
    else named[name] = (named[name] || 0) + 1;
  }
  return { named, pool };
}

test('sessions in a row leave no descriptors and no threads behind', { skip, timeout: 180000 }, async (t) => {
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
      await run.evaluate(page, () => window.sendBye(), null, 5000, 'sendBye');
      await host.waitFor((m) => m.t === 'session_ended' && m.session === started.session, 10000, 'session_ended', from);
      await host.waitFor((m) => m.t === 'log' && m.message === `sesja ${started.session}: zakonczona`, 20000, 'the session task\'s end', from);
    });
    const th = threads(host.pid);
    after.push({ fds: descriptors(host.pid), threads: th.named });
    console.log(`after session ${i + 1}: ${JSON.stringify(after[i])}, pooled streaming threads ${th.pool}`);
  }
  for (let i = 1; i < after.length; i++) {
    assert.deepEqual(after[i], after[0], `after session ${i + 1} against the first`);
  }
  // A bye is a deliberate end: nothing of it reads as a broken connection.
  assert.doesNotMatch(host.stderr, /SCTP association went into error state|stan WebRTC failed|nieudane/);
});
