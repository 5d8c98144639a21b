// scripts/setup asks apt for the packages of its lists that are missing, and
// for nothing when every one is installed. Run on a copy with lists of its
// own and an apt-get (and sudo) that only write down how they were called.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root } from '../support/harness.mjs';

function setupWith(lists) {
  const dir = mkdtempSync(join(tmpdir(), 'tqv-setup-'));
  try {
    mkdirSync(join(dir, 'scripts', 'packages'), { recursive: true });
    copyFileSync(join(root, 'scripts', 'setup'), join(dir, 'scripts', 'setup'));
    for (const [name, text] of Object.entries(lists)) writeFileSync(join(dir, 'scripts', 'packages', name), text);
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    const calls = join(dir, 'calls');
    writeFileSync(join(bin, 'apt-get'), `#!/bin/sh\necho "apt-get $*" >> '${calls}'\n`);
    writeFileSync(join(bin, 'sudo'), '#!/bin/sh\nexec "$@"\n');
    for (const f of ['apt-get', 'sudo']) chmodSync(join(bin, f), 0o755);
    const out = execFileSync('bash', [join(dir, 'scripts', 'setup')],
      { env: { ...process.env, PATH: `${bin}:${process.env.PATH}` }, encoding: 'utf8' });
    return { out, calls: existsSync(calls) ? readFileSync(calls, 'utf8').trim().split('\n') : [] };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('setup installs exactly the listed packages that are missing, and nothing when none is', () => {
  // bash and coreutils are on every Debian machine; the others on none.
  const rows = [
    [{ 'a.list': 'bash coreutils # the shell\n' }, []],
    [{ 'a.list': 'bash tqv-no-such-package\n# coreutils\n', 'b.list': 'coreutils tqv-no-such-other # one more\n' },
      ['apt-get install -y --no-install-recommends tqv-no-such-package tqv-no-such-other']],
    [{ 'a.list': 'tqv-no-such-package\n' }, ['apt-get install -y --no-install-recommends tqv-no-such-package']],
  ];
  for (const [lists, want] of rows) {
    const { out, calls } = setupWith(lists);
    assert.deepEqual(calls, want, JSON.stringify(lists));
    assert.equal(out.includes('setup: installing'), want.length > 0, out);
  }
});
