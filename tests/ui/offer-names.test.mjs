// The names an offer's items are made under: a repeated top-level name
// gets a file manager's copy name, a name the other system cannot hold
// leaves its item (and what is below it) out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyName, nameProblem, prepareNames } from '../../ui/src/viewer/offer-names.js';

test('copy names', () => {
  for (const [name, n, dir, want] of [
    ['same.txt', 2, false, 'same (2).txt'], ['a.tar.gz', 3, false, 'a.tar (3).gz'], ['README', 2, false, 'README (2)'],
    ['.bashrc', 2, false, '.bashrc (2)'], ['photos.2024', 2, true, 'photos.2024 (2)'],
  ]) assert.equal(copyName(name, n, dir), want, name);
  for (const [path, want] of [['a/b.txt', null], ['10:30.txt', 'bad_name'], ['a\\b', 'bad_name'], ['d/x:y/z', 'bad_name']]) {
    assert.equal(nameProblem(path), want, path);
  }
});

test('an offer as it will be made: copies renamed with their contents, odd names left out', () => {
  const rows = [
    ['two files of one name, and a third', ['same.txt', 'same.txt', 'same.txt'], ['same.txt', 'same (2).txt', 'same (3).txt'], []],
    ['a copy name already taken', ['a.txt', 'a (2).txt', 'a.txt'], ['a.txt', 'a (2).txt', 'a (3).txt'], []],
    ['two folders of one name', ['d/', 'd/x', 'd/', 'd/x', 'd/sub/', 'd/sub/y'], ['d/', 'd/x', 'd (2)/', 'd (2)/x', 'd (2)/sub/', 'd (2)/sub/y'], []],
    ['odd names inside a folder', ['d/', 'd/ok', 'd/t 10:30', 'd/b\\s/', 'd/b\\s/in', 'd/last'], ['d/', 'd/ok', 'd/last'], ['d/t 10:30', 'd/b\\s']],
    ['an odd top-level folder with its contents', ['c:d/', 'c:d/x', 'e'], ['e'], ['c:d']],
    ['no names clash once one is left out', ['x:1', 'same', 'same'], ['same', 'same (2)'], ['x:1']],
  ];
  for (const [what, paths, want, skippedWant] of rows) {
    const entries = paths.map((p, i) => ({ i, path: p.replace(/\/$/, ''), dir: p.endsWith('/'), size: 1 }));
    const { kept, skipped } = prepareNames(entries);
    assert.deepEqual(kept.map((e) => (e.dir ? `${e.path}/` : e.path)), want, what);
    assert.deepEqual(skipped, skippedWant, what);
    // Every other field as it came.
    for (const e of kept) assert.equal(e.size, 1, what);
    assert.deepEqual(kept.map((e) => entries[e.i].dir), kept.map((e) => e.dir), what);
  }
});
