// The pages' local lists over a memory storage and memory secrets.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  createLists, passwordSecretName, QUALITY_MODES, QUALITY_DEFAULTS, QUALITY_LIMITS, isQualityMode,
} from '../../ui/src/lists/lists.js';
import { MemoryStorage, memorySecrets } from '../support/viewer/storage.mjs';

function setup(entries = {}) {
  const storage = new MemoryStorage(entries);
  const secrets = memorySecrets();
  let clock = 1000;
  const lists = createLists({ storage, secrets, now: () => clock });
  return { storage, secrets, lists, tick: (ms = 1) => { clock += ms; return clock; } };
}

const ids = (list) => list.map((e) => e.id);
const target = (n) => String(100000000 + n);

test('recent list: newest first, moved on repeat, at most 12', () => {
  const { lists, tick } = setup();
  for (let n = 1; n <= 12; n++) { lists.addRecent(target(n)); tick(); }
  lists.addRecent(target(3));
  const moved = lists.recentList();
  assert.equal(moved.length, 12);
  assert.deepEqual(moved[0], { id: target(3), at: 1012 });
  assert.equal(ids(moved).filter((id) => id === target(3)).length, 1);
  tick();
  lists.addRecent(target(13));
  const after = ids(lists.recentList());
  assert.equal(after.length, 12);
  assert.equal(after[0], target(13));
  assert.ok(!after.includes(target(1)), 'the oldest went');
  lists.removeRecent(target(13));
  assert.equal(lists.recentList()[0].id, target(3));
});

test('stored lists that are not arrays of targets read as empty or filtered', () => {
  const cases = [
    [null, []],
    ['not json', []],
    ['{"id":"123456789"}', []],
    ['"123456789"', []],
    ['[{"id":"123456789","at":1},{"id":5},null,"x",[],{"at":2},{"id":"anna@fl","at":3}]', ['123456789', 'anna@fl']],
  ];
  for (const [stored, expected] of cases) {
    const { lists } = setup(stored === null ? {} : { 'tqv.recent': stored, 'tqv.favorites': stored });
    assert.deepEqual(ids(lists.recentList()), expected, String(stored));
    assert.deepEqual(ids(lists.favoriteList()), expected, String(stored));
  }
  const { lists, storage } = setup({ 'tqv.recent': '{"broken":true}' });
  lists.addRecent('123456789');
  assert.deepEqual(JSON.parse(storage.getItem('tqv.recent')), [{ id: '123456789', at: 1000 }], 'the next write replaces it');
});

test('favourites: toggle appends and removes, labels trimmed, blanks remove the label', () => {
  const { lists, tick } = setup();
  lists.toggleFavorite('111111111'); tick();
  lists.toggleFavorite('anna.k@fl');
  assert.deepEqual(lists.favoriteList(), [{ id: '111111111', at: 1000 }, { id: 'anna.k@fl', at: 1001 }]);
  assert.equal(lists.isFavorite('anna.k@fl'), true);
  lists.setFavoriteLabel('111111111', '  Biuro  ');
  assert.equal(lists.favoriteList()[0].label, 'Biuro');
  lists.setFavoriteLabel('111111111', '   ');
  assert.ok(!('label' in lists.favoriteList()[0]));
  lists.toggleFavorite('111111111');
  assert.deepEqual(ids(lists.favoriteList()), ['anna.k@fl']);
  assert.equal(lists.isFavorite('111111111'), false);
});

test('replaceId keeps time, label and place, or drops the old one when the new one is there', () => {
  const { lists, storage } = setup({
    'tqv.favorites': JSON.stringify([{ id: '111111111', at: 5, label: 'Dom' }, { id: '222222222', at: 6 }]),
    'tqv.recent': JSON.stringify([{ id: '333333333', at: 9 }, { id: '111111111', at: 8 }]),
  });
  lists.replaceId('111111111', '999999999');
  assert.deepEqual(lists.favoriteList(), [{ id: '999999999', at: 5, label: 'Dom' }, { id: '222222222', at: 6 }]);
  assert.deepEqual(lists.recentList(), [{ id: '333333333', at: 9 }, { id: '999999999', at: 8 }]);
  lists.replaceId('222222222', '999999999');
  assert.deepEqual(lists.favoriteList(), [{ id: '999999999', at: 5, label: 'Dom' }]);
  storage.failWrites = true;
  assert.throws(() => lists.replaceId('333333333', '444444444'), /Quota/, 'a failing write fails the operation');
  assert.throws(() => lists.addRecent('555555555'), /Quota/);
});

test('quality: modes, defaults, limits, load falls back to auto, save ignores failures', () => {
  assert.deepEqual(QUALITY_MODES, ['auto', 'best', 'balanced', 'speed']);
  assert.deepEqual(QUALITY_DEFAULTS, { mode: 'auto', maxFps: null, maxKbps: null, scale: null });
  assert.deepEqual(QUALITY_LIMITS.kbps, { min: 300, max: 20000, step: 100 });
  assert.equal(isQualityMode('speed'), true);
  assert.equal(isQualityMode('fast'), false);
  assert.equal(isQualityMode(null), false);
  const { lists, storage } = setup({ 'tqv.quality': 'ultra' });
  assert.equal(lists.loadQuality(), 'auto');
  lists.saveQuality('best');
  assert.equal(lists.loadQuality(), 'best');
  storage.failWrites = true;
  assert.doesNotThrow(() => lists.saveQuality('speed'));
  assert.equal(lists.loadQuality(), 'best');
  const broken = createLists({ storage: () => { throw new Error('SecurityError'); } });
  assert.equal(broken.loadQuality(), 'auto');
  assert.deepEqual(broken.recentList(), []);
});

test('never-remember list: appended once, unreadable means false, failures ignored', () => {
  const { lists, storage } = setup({ 'tqv.pwNever': '{"x":1}' });
  assert.equal(lists.isNeverRemember('123456789'), false);
  lists.setNeverRemember('123456789');
  lists.setNeverRemember('123456789');
  assert.deepEqual(JSON.parse(storage.getItem('tqv.pwNever')), ['123456789']);
  assert.equal(lists.isNeverRemember('123456789'), true);
  storage.failWrites = true;
  assert.doesNotThrow(() => lists.setNeverRemember('anna@fl'));
});

test('secret names: IDs keep pw_ + ID, aliases are hex and never collide', () => {
  assert.equal(passwordSecretName('123456789'), 'pw_123456789');
  const dot = passwordSecretName('anna.k@fl');
  const underscore = passwordSecretName('anna_k@fl');
  assert.equal(dot, 'pw_a_616e6e612e6b40666c');
  assert.notEqual(dot, underscore);
  assert.match(underscore, /^pw_a_[0-9a-f]+$/);
  // The longest alias (25 characters and "@fl") still fits in 61 characters.
  assert.equal(passwordSecretName(`${'a'.repeat(25)}@fl`).length, 61);
  assert.notEqual(passwordSecretName('12345678'), 'pw_12345678', 'only 9 digits are an ID');
});

test('remembered passwords through the secret commands', async () => {
  const { lists, secrets } = setup();
  assert.equal(await lists.rememberedPassword('anna.k@fl'), undefined);
  await lists.rememberPassword('anna.k@fl', 'hasło-1');
  await lists.rememberPassword('anna_k@fl', 'hasło-2');
  await lists.rememberPassword('123456789', 'hasło-3');
  assert.equal(await lists.rememberedPassword('anna.k@fl'), 'hasło-1');
  assert.equal(await lists.rememberedPassword('anna_k@fl'), 'hasło-2');
  assert.deepEqual([...secrets.map.keys()].sort(),
    ['pw_123456789', passwordSecretName('anna.k@fl'), passwordSecretName('anna_k@fl')].sort(),
    'only the credential store is written while nobody is signed in');
  secrets.fail = 'get';
  assert.equal(await lists.rememberedPassword('123456789'), undefined);
  secrets.fail = 'set';
  await assert.rejects(lists.rememberPassword('123456789', 'x'), /err.secret/);
});

test('a remembered 9-digit password goes to the address book too; its failure is silent', async () => {
  const storage = new MemoryStorage();
  const secrets = memorySecrets();
  const copies = [];
  let failBook = false;
  const addressBook = async (id, pw) => { if (failBook) throw new Error('err.network'); copies.push([id, pw]); };
  const lists = createLists({ storage, secrets, addressBook });
  await lists.rememberPassword('anna.k@fl', 'a');
  await lists.rememberPassword('123456789', 'b');
  failBook = true;
  await lists.rememberPassword('987654321', 'c');
  assert.deepEqual(copies, [['123456789', 'b']]);
  assert.equal(secrets.map.get('pw_987654321'), 'c');
  secrets.fail = 'set';
  failBook = false;
  await assert.rejects(lists.rememberPassword('111111111', 'd'), /err.secret/);
  assert.equal(copies.length, 1, 'no copy when the credential store failed');
});
