// What the Makefile's targets do, read from make itself: make run builds
// the program it starts and nothing else (its dry run), and make bench fails
// when a benchmark program fails (on a build folder of stand-in programs,
// its build step taken as done).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root } from '../support/harness.mjs';

const make = (args) => spawnSync('make', ['--no-print-directory', '-C', root, ...args], { encoding: 'utf8', timeout: 60000 });

test('make run builds the program it starts, not every target of the build', () => {
  const r = make(['-n', 'run', 'BUILD=/nonexistent/tqv-build']);
  assert.equal(r.status, 0, r.stderr);
  const builds = r.stdout.split('\n').filter((l) => /cmake --build/.test(l));
  assert.equal(builds.length, 1, r.stdout);
  assert.match(builds[0], /--target farlin-remote( |$)/, builds[0]);
});

test('make bench fails when a benchmark program fails, after running the others', () => {
  const build = mkdtempSync(join(tmpdir(), 'tqv-bench-build-'));
  try {
    mkdirSync(join(build, 'bench'));
    const ran = join(build, 'ran');
    const rows = [['bench_a_ok', 0], ['bench_b_fails', 3], ['bench_c_ok', 0]];
    for (const [name, status] of rows) {
      writeFileSync(join(build, 'bench', name), `#!/bin/sh\necho ${name} >> '${ran}'\nexit ${status}\n`);
      chmodSync(join(build, 'bench', name), 0o755);
    }
    const cases = [
      // [the programs, whether the target succeeds]
      [['bench_a_ok', 'bench_c_ok'], true],
      [['bench_a_ok', 'bench_b_fails', 'bench_c_ok'], false],
    ];
    for (const [present, ok] of cases) {
      for (const [name] of rows) chmodSync(join(build, 'bench', name), present.includes(name) ? 0o755 : 0o644);
      rmSync(ran, { force: true });
      const r = make(['-o', 'build', 'bench', `BUILD=${build}`, 'NODE_BENCH=']);
      assert.equal(r.status === 0, ok, `${present}: status ${r.status}\n${r.stdout}${r.stderr}`);
      if (!ok) assert.match(r.stdout + r.stderr, /failed:.*bench_b_fails/);
      assert.deepEqual(spawnSync('cat', [ran], { encoding: 'utf8' }).stdout.trim().split('\n'), present);
    }
  } finally {
    rmSync(build, { recursive: true, force: true });
  }
});
