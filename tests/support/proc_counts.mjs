// What a process holds, read from /proc: its descriptors by kind and its
// threads by name, for the tests and benches that look for leaks.
import { readdirSync, readlinkSync, readFileSync } from 'node:fs';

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

// Descriptors of a process by kind.
export function descriptors(pid) {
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
const pooled = (name) => /^pool-/.test(name) || (name.includes(":") && !name.startsWith("webrtc:"));

export function threads(pid) {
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

// The resident set size of a process in KiB.
export function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

// The heaps of glibc's thread arenas in a process, read from its maps: each
// is a mapping aligned to, and reserved as, 64 MiB (its used part
// read-write, the rest without access), while the main arena lives in
// [heap]. An arena has one heap unless it outgrew 64 MiB.
const ARENA_HEAP = 64 * 1024 * 1024;
export function arenaHeaps(pid) {
  const maps = readFileSync(`/proc/${pid}/maps`, 'utf8').trim().split('\n').map((line) => {
    const [range, perms, , , inode, name] = line.split(/\s+/);
    const [from, to] = range.split('-').map((x) => BigInt(`0x${x}`));
    return { from, to, perms, anon: inode === '0' && !name };
  });
  let heaps = 0;
  for (let k = 0; k < maps.length; k++) {
    const m = maps[k];
    if (!m.anon || !m.perms.startsWith('rw') || m.from % BigInt(ARENA_HEAP) !== 0n) continue;
    const next = maps[k + 1];
    const end = next && next.anon && next.perms === '---p' && next.from === m.to ? next.to : m.to;
    if (end - m.from === BigInt(ARENA_HEAP)) heaps += 1;
  }
  return heaps;
}
