// The files both clipboard tests of the program copy, and the checks of
// what arrived: on the viewer's side a 100 kB file and an empty one; on the
// host's side a folder with a nested and an empty file beside a 300 kB file.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

const sha = (b) => createHash('sha256').update(b).digest('hex');

// The tree below dir as relative paths, folders with a trailing "/".
export function listTree(dir, prefix = '') {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
    d.isDirectory() ? [`${prefix}${d.name}/`, ...listTree(join(dir, d.name), `${prefix}${d.name}/`)] : [`${prefix}${d.name}`]);
}

// Two files copied on the viewer's side; check(paths) takes the paths they
// landed at, in order.
export function viewerFiles(s) {
  const dir = s.temp('tqv-viewer-files-');
  const a = randomBytes(100000);
  writeFileSync(join(dir, 'a.bin'), a);
  writeFileSync(join(dir, 'empty.txt'), '');
  return {
    paths: [join(dir, 'a.bin'), join(dir, 'empty.txt')],
    check(landed) {
      assert.deepEqual(landed.map((p) => basename(p)), ['a.bin', 'empty.txt']);
      assert.equal(sha(readFileSync(landed[0])), sha(a));
      assert.equal(readFileSync(landed[1]).length, 0);
    },
  };
}

// A folder F (F/sub/n.txt, F/empty) and big.bin copied on the host's side;
// checkSaved(folder) takes the folder the viewer saved them in.
export function hostFiles(s) {
  const dir = s.temp('tqv-host-files-');
  mkdirSync(join(dir, 'F', 'sub'), { recursive: true });
  const nested = randomBytes(1234);
  const big = randomBytes(300000);
  writeFileSync(join(dir, 'F', 'sub', 'n.txt'), nested);
  writeFileSync(join(dir, 'F', 'empty'), '');
  writeFileSync(join(dir, 'big.bin'), big);
  return {
    paths: [join(dir, 'F'), join(dir, 'big.bin')],
    checkSaved(folder) {
      assert.deepEqual(listTree(folder).sort(), ['F/', 'F/empty', 'F/sub/', 'F/sub/n.txt', 'big.bin']);
      assert.equal(sha(readFileSync(join(folder, 'F', 'sub', 'n.txt'))), sha(nested));
      assert.equal(readFileSync(join(folder, 'F', 'empty')).length, 0);
      assert.equal(sha(readFileSync(join(folder, 'big.bin'))), sha(big));
    },
  };
}
