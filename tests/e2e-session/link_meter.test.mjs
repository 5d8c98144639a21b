// The link meter's reading of tc's counters and the rate it makes of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { qdiscCounters, offeredRate } from './link_meter.mjs';

test('the root qdisc counters and the offered rate', () => {
  const text = `qdisc tbf 8001: root refcnt 2 rate 1Mbit burst 2Kb lat 150ms
 Sent 1250000 bytes 1000 pkt (dropped 250, overlimits 900 requeues 0)
 backlog 0b 0p requeues 0`;
  assert.deepEqual(qdiscCounters(text), { bytes: 1250000, pkts: 1000, dropped: 250 });
  assert.deepEqual(qdiscCounters('qdisc noqueue 0: root refcnt 2'), { bytes: 0, pkts: 0, dropped: 0 });
  const a = { bytes: 0, pkts: 0, dropped: 0 };
  // What was sent, and each drop at the mean packet size of the interval.
  const cases = [
    [{ bytes: 125000, pkts: 100, dropped: 0 }, 1, 1e6],
    [{ bytes: 125000, pkts: 100, dropped: 100 }, 1, 2e6],
    [{ bytes: 125000, pkts: 100, dropped: 100 }, 2, 1e6],
    [{ bytes: 0, pkts: 0, dropped: 10 }, 1, 10 * 1200 * 8],
  ];
  for (const [b, dt, want] of cases) assert.equal(offeredRate(a, b, dt), want, JSON.stringify({ b, dt }));
  // Counters that went back (a qdisc replaced) count as nothing.
  assert.equal(offeredRate({ bytes: 500, pkts: 5, dropped: 5 }, a, 1), 0);
});
