// The diagnostics report as text sections, the byte and uptime formats and
// the resolution loop guard.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { formatBytes, formatUptime, diagSections, diagText, fitAllowed } from '../../ui/src/viewer/diag.js';

const t = (k, p) => (p ? `${k}(${Object.values(p).join('|')})` : k);

test('formatBytes and formatUptime', () => {
  const cases = [[1536, '1.5 KB'], [123456789, '123 MB'], [999, '999 B'], [0, '0 B'], [5e15, '5,000 TB'], [undefined, '-'], [NaN, '-'], ['12', '-']];
  for (const [v, want] of cases) assert.equal(formatBytes(v, 'en'), want, String(v));
  assert.equal(formatBytes(1536, 'pl'), '1,5 KB');
  assert.equal(formatBytes(1536, 'not a language!'), formatBytes(1536));
  for (const [s, want] of [[90061, '1 d 1 h'], [3700, '1 h 1 min'], [59, '0 min'], [undefined, '-']]) assert.equal(formatUptime(s), want);
});

test('diagSections: order, no battery, 12 errors shown as 10, long messages cut to 160', () => {
  const errors = Array.from({ length: 12 }, (_, i) => ({ source: `src${i}`, msg: i === 0 ? `  ${'x'.repeat(300)}` : `e${i}`, kind: 'k' }));
  errors[1] = { ts: null, kind: 'only kind' };
  const report = {
    os: { name: 'Linux', version: 'Debian 12', arch: 'x86_64', host: 'pc-1' }, uptime_s: 3700,
    cpu: { brand: 'Ryzen', cores: 8, usage_pct: 12.6 }, memory: { total: 16e9, used: 4.5e9 },
    disks: [{ mount: '/', fs: 'ext4', kind: 'unknown', free: 1536, total: 123456789 }],
    smart: [{ device: '/dev/sda' }], battery: null, temps: Array.from({ length: 9 }, (_, i) => ({ label: `t${i}`, c: 40.6 })),
    errors,
  };
  const s = diagSections(report, t, 'en');
  assert.deepEqual(s.map((x) => x.title), ['diag.system', 'diag.cpu', 'diag.memory', 'diag.disks', 'diag.smart', 'diag.battery', 'diag.temps', 'diag.errors']);
  assert.deepEqual(s[0].rows, ['Debian 12, x86_64', 'pc-1', 'diag.uptime(1 h 1 min)']);
  assert.deepEqual(s[1].rows, ['Ryzen, 8C/8T, 13%']);
  assert.deepEqual(s[2].rows, ['diag.used(4.5 GB|16 GB)']);
  assert.deepEqual(s[3].rows, ['/ (ext4): diag.free(1.5 KB|123 MB)']);
  assert.deepEqual(s[4].rows, ['/dev/sda: -']);
  assert.deepEqual(s[5].rows, ['diag.no_battery']);
  assert.equal(s[6].rows.length, 8);
  assert.equal(s[6].rows[0], 't0: 41 °C');
  assert.equal(s[7].rows.length, 10);
  assert.equal(s[7].rows[0], `src0:   ${'x'.repeat(158)}`);
  assert.equal(s[7].rows[1], ': only kind');
  // A nearly empty report still has its three fixed sections.
  assert.deepEqual(diagSections({ battery: { percent: 80, charging: true, cycles: 3 } }, t, 'en'), [
    { title: 'diag.system', rows: [] }, { title: 'diag.battery', rows: ['80%, diag.charging, diag.cycles(3)'] },
    { title: 'diag.errors', rows: ['diag.none'] }]);
  assert.equal(diagText({}, 'Tovana - 123 456 789', t, 'en'),
    'Tovana - 123 456 789\n\ndiag.system\n\ndiag.battery\n  diag.no_battery\n\ndiag.errors\n  diag.none\n');
});

test('resolution loop guard: the fifth request within 10 s is refused', () => {
  const times = [];
  assert.deepEqual([0, 1000, 2000, 3000, 4000].map((n) => fitAllowed(times, n)), [true, true, true, true, false]);
  // A request 10 s old no longer counts.
  const later = [];
  assert.deepEqual([0, 3000, 6000, 9000, 10000, 12000].map((n) => fitAllowed(later, n)), [true, true, true, true, true, false]);
});
