// When a test may skip: under make test, which builds every program and
// page and whose set-up installs every tool, a missing one is a fault to
// see, not a skip; only what a machine may lack by its nature (Xvfb) skips,
// with the reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { netnsSkipReason, root, skipReason } from './harness.mjs';

test('a missing program fails a strict run; only a missing Xvfb skips it, saying so', () => {
  const built = join('/b', 'tests', 'commands', 'command_harness');
  const have = new Set(['/usr/bin/chromium', built]);
  const exists = (p) => have.has(p);
  const rows = [
    [[built, '/usr/bin/chromium'], false, false],
    [[built, '/usr/bin/chromium'], true, false],
    [[join('/b', 'ui', 'dist', 'index.html')], false, 'no /b/ui/dist/index.html'],
    [[join('/b', 'ui', 'dist', 'index.html')], true, /\/b\/ui\/dist\/index\.html is missing/],
    [['/usr/bin/xdotool'], true, /\/usr\/bin\/xdotool is missing/],
    [[built, '/usr/bin/Xvfb'], true, 'this machine has no Xvfb (/usr/bin/Xvfb)'],
    [[built, '/usr/bin/Xvfb'], false, 'this machine has no Xvfb (/usr/bin/Xvfb)'],
    // The first missing one decides.
    [['/usr/bin/Xvfb', '/missing/program'], true, 'this machine has no Xvfb (/usr/bin/Xvfb)'],
    [['/missing/program', '/usr/bin/Xvfb'], true, /\/missing\/program is missing/],
  ];
  for (const [paths, strict, want] of rows) {
    const name = `${paths.join(' ')} ${strict ? 'strict' : 'lenient'}`;
    if (want instanceof RegExp) assert.throws(() => skipReason(paths, { strict, exists }), want, name);
    else assert.equal(skipReason(paths, { strict, exists }), want, name);
  }
});

test('without ip a strict run fails the network-namespace tests; a lenient one skips them, saying so', () => {
  const exists = (p) => p !== '/usr/sbin/ip';
  assert.throws(() => netnsSkipReason({ strict: true, exists }), /\/usr\/sbin\/ip is missing/);
  assert.equal(netnsSkipReason({ strict: false, exists }), 'no /usr/sbin/ip');
});

test('make test runs the node tests strictly', () => {
  const plan = execFileSync('make', ['-n', '--no-print-directory', 'test-node'], { cwd: root, encoding: 'utf8' });
  assert.match(plan, /TQV_TESTS_STRICT=1 /);
});

test('a node test\'s own limit grows with the wait scale', () => {
  const rows = [[undefined, 300000], ['1', 300000], ['4', 1200000]];
  for (const [scale, want] of rows) {
    const env = { ...process.env, TQV_WAIT_SCALE: scale };
    if (scale === undefined) delete env.TQV_WAIT_SCALE;
    const plan = execFileSync('make', ['-n', '--no-print-directory', 'test-node'], { cwd: root, encoding: 'utf8', env });
    assert.match(plan, new RegExp(` --test-timeout=${want} `), `TQV_WAIT_SCALE=${scale}`);
  }
});
