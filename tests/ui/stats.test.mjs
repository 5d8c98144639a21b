// The viewer's stream settings and connection statistics.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  qualityMsg, initialQuality, loadView, saveView, actualSize, StatsTracker, netQuality, mergeNet, netTooltip,
} from '../../ui/src/viewer/stats.js';

test('quality message, starting settings, view mode storage and actual size', () => {
  assert.deepEqual(qualityMsg({ mode: 'speed', maxFps: 30, maxKbps: 2500, scale: null }),
    { t: 'quality', mode: 'speed', max_fps: 30, max_bitrate: 2500000 });
  assert.deepEqual(qualityMsg({ mode: 'auto', maxFps: null, maxKbps: null, scale: null }), { t: 'quality', mode: 'auto' });
  assert.deepEqual(qualityMsg({ mode: 'best', maxFps: null, maxKbps: null, scale: 0.5 }), { t: 'quality', mode: 'best', scale: 0.5 });
  const stored = () => 'balanced';
  assert.equal(initialQuality('best', stored).mode, 'best');
  assert.equal(initialQuality('fast', stored).mode, 'balanced');
  assert.deepEqual(initialQuality(null, () => { throw new Error('no storage'); }),
    { mode: 'auto', maxFps: null, maxKbps: null, scale: null });
  const map = new Map();
  const storage = { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v) };
  assert.equal(loadView(storage), 'fit');
  saveView(storage, 'actual');
  assert.equal(loadView(storage), 'actual');
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
  assert.equal(loadView(broken), 'fit');
  saveView(broken, 'actual');
  assert.deepEqual(actualSize(1920, 1080, 1.5), { w: 1280, h: 720 });
  assert.equal(actualSize(0, 0, 1), null);
});

function report({ bytes, frames, lost, recv, fps, rtt = 0.012, relay = false }) {
  return new Map(Object.entries({
    in: { id: 'in', type: 'inbound-rtp', kind: 'video', bytesReceived: bytes, framesDecoded: frames, framesReceived: frames + 1,
      packetsLost: lost, packetsReceived: recv, frameWidth: 1280, frameHeight: 720, codecId: 'c', decoderImplementation: 'libvpx',
      framesPerSecond: fps },
    c: { id: 'c', type: 'codec', mimeType: 'video/H264' },
    tr: { id: 'tr', type: 'transport', selectedCandidatePairId: 'p' },
    p: { id: 'p', type: 'candidate-pair', localCandidateId: 'l', currentRoundTripTime: rtt },
    l: { id: 'l', type: 'local-candidate', candidateType: relay ? 'relay' : 'host' },
  }));
}

test('StatsTracker: rates over two samples, the first sample, no video, a reconnection', () => {
  const tr = new StatsTracker(() => 0);
  const first = tr.update(report({ bytes: 1000, frames: 10, lost: 2, recv: 100, fps: 29.6 }), 5000);
  assert.deepEqual(first, { fps: 30, mbps: null, width: 1280, height: 720, rttMs: 12, lossPct: null, decoder: 'libvpx', codec: 'H264',
    relay: false, framesReceived: 11, framesDecoded: 10 });
  const s = tr.update(report({ bytes: 251000, frames: 40, lost: 5, recv: 397, relay: true }), 6000);
  assert.deepEqual([s.mbps, s.fps, s.lossPct, s.relay], [2, 30, 1, true]);
  // No inbound video: the previous counters stay.
  const none = tr.update(new Map([['x', { id: 'x', type: 'transport' }]]), 7000);
  assert.deepEqual([none.fps, none.width, none.rttMs], [null, null, null]);
  assert.equal(tr.prev.t, 6000);
  // A new connection starts its counters again: rates come out 0, not negative.
  const again = tr.update(report({ bytes: 500, frames: 3, lost: 0, recv: 20 }), 8000);
  assert.deepEqual([again.mbps, again.fps, again.lossPct], [0, 0, 0]);
  // The same instant again gives no rate; a pair found by its flags when no transport names one.
  const pairOnly = new Map([['in', { id: 'in', type: 'inbound-rtp', mediaType: 'video' }],
    ['p', { id: 'p', type: 'candidate-pair', nominated: true, state: 'succeeded', currentRoundTripTime: 0.2 }]]);
  const same = tr.update(pairOnly, 8000);
  assert.deepEqual([same.fps, same.rttMs], [null, 200]);
});

test('netQuality grades and the host grade first', () => {
  const cases = [
    [{ rttMs: null, fps: null }, 'unknown'],
    [{ rttMs: 120, lossPct: 0, fps: 25 }, 'fair'],
    [{ rttMs: 300, lossPct: 0, fps: 25 }, 'bad'],
    [{ rttMs: 20, lossPct: 0, fps: 30 }, 'good'],
    [{ rttMs: 20, lossPct: 1.5, fps: 30 }, 'fair'],
    [{ rttMs: 20, lossPct: 6, fps: 30 }, 'bad'],
    [{ rttMs: null, fps: 7 }, 'bad'],
    [{ rttMs: 20, fps: null }, 'good'],
    [{ rttMs: 20, fps: 17 }, 'fair'],
  ];
  for (const [s, want] of cases) assert.equal(netQuality(s), want, JSON.stringify(s));
  const good = { rttMs: 10, fps: 30, lossPct: 0 };
  assert.equal(mergeNet({ quality: 'poor' }, good).grade, 'bad');
  assert.equal(mergeNet({ quality: null }, good).grade, 'good');
  assert.equal(mergeNet(null, null).grade, 'unknown');
});

test('merged values and the tooltip rows', () => {
  const t = (k, p) => (p ? `${k}(${p.stream} ${p.source})` : k);
  const local = { fps: 28, mbps: 1.25, width: 1280, height: 720, rttMs: 15, lossPct: 0.5, decoder: 'dav1d', codec: 'H264', relay: true,
    framesReceived: 900, framesDecoded: 898 };
  const host = { fps: 29.6, bitrate: 2_340_000, w: 1280, h: 720, rtt_ms: null, loss: 0.0123, codec: null, encoder: 'x264', enc_ms: 3.25,
    lat_ms: 40, captured_total: 1000, sent_total: 990, quality: 'good' };
  const net = mergeNet(host, local);
  assert.deepEqual([net.fps, net.mbps, net.rttMs, net.lossPct, net.codec], [30, 2.34, 15, 1.2, 'H264']);
  const tip = netTooltip(net, { w: 1920, h: 1080 }, t);
  assert.equal(tip.title, 'net.desc_relay, net.q_good');
  const n = (v) => v.toLocaleString(); // the default number format of wherever this runs
  assert.deepEqual(tip.rows.map((r) => r.muted ?? `${r.label}=${r.value}`), [
    `30 fps · ${n(2.3)} Mb/s`,
    'net.res=net.res_of(1280×720 1920×1080)',
    'net.ping=15 ms',
    `net.loss=${n(1.2)}%`,
    'net.codec=H264',
    `net.encoder=x264, ${n(3.3)} ms`,
    'net.host_lat=40 ms',
    'net.decoder=dav1d',
    'net.frames=net.f_captured 1000 · net.f_sent 990 · net.f_received 900 · net.f_decoded 898',
  ]);
  const bare = netTooltip(mergeNet(null, { width: 1920, height: 1080, relay: false }), { w: 1920, h: 1080 }, t);
  assert.equal(bare.title, 'net.desc_direct, net.q_fair');
  assert.deepEqual(bare.rows, [{ label: 'net.res', value: '1920×1080' }]);
});
