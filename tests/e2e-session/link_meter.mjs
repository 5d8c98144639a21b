// Once-a-second readings of a shaped link (Scope.netLink) and of the viewer
// page across it, shared by the slow-link tests and bench/session.
//   offered: bit/s that reached the link's entry in that second, what the
//            token bucket sent and what it dropped (each dropped packet
//            taken at the second's mean packet size);
//   fps:     frames the viewer decoded in that second.

// The counters of the host end's root qdisc ("Sent B bytes P pkt (dropped D").
export function qdiscCounters(text) {
  const m = /Sent (\d+) bytes (\d+) pkt \(dropped (\d+)/.exec(text);
  return m ? { bytes: Number(m[1]), pkts: Number(m[2]), dropped: Number(m[3]) } : { bytes: 0, pkts: 0, dropped: 0 };
}

// The offered bit/s between two readings `dt` seconds apart.
export function offeredRate(a, b, dt) {
  const bytes = Math.max(0, b.bytes - a.bytes);
  const pkts = Math.max(0, b.pkts - a.pkts);
  const dropped = Math.max(0, b.dropped - a.dropped);
  const size = pkts > 0 ? bytes / pkts : 1200;
  return ((bytes + dropped * size) * 8) / dt;
}

// `frames()` gives the viewer's decoded frames so far.
export function linkMeter(s, net, frames) {
  let t = 0;
  const read = async () => ({ at: Date.now(), q: qdiscCounters(net.shaping()), frames: await frames() });
  let last = null;
  return {
    // `n` rows, one a second; t counts seconds from the meter's first row.
    async seconds(n) {
      if (!last) last = await read();
      const rows = [];
      for (let i = 0; i < n; i++) {
        const due = last.at + 1000;
        await s.wait(new Promise((r) => setTimeout(r, Math.max(0, due - Date.now()))), 3000, 'the next second');
        const now = await read();
        const dt = (now.at - last.at) / 1000;
        rows.push({ t: t++, offered: offeredRate(last.q, now.q, dt), fps: Math.round((now.frames - last.frames) / dt) });
        last = now;
      }
      return rows;
    },
  };
}
