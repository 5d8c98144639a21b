// The main window's rules without a page: the connect field and its submit,
// the stale-recent rule, tile texts, the throttle, the alias editor's first
// verdict, and the notification texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  rewriteConnectField, submitOutcome, favoriteCandidate, isStaleRecent, createThrottle,
  tileText, aliasCandidate, bannerList, hostNotification, updateNotification, STALE_MS,
  createNotifyGate, CHAT_NOTIFY_GAP_MS,
} from '../../ui/src/main/logic.js';
import { translate as t } from '../../ui/src/shared/index.js';

test('the connect field groups an ID as it is typed and keeps an alias', () => {
  const cases = [
    ['123456789', '123 456 789'],
    ['1234567890', '123 456 789'], // a tenth digit is dropped
    ['12', '12'],
    ['1234', '123 4'],
    ['123-456 78', '123 456 78'],
    ['  ', ''],
    ['', ''],
    ['anna', 'anna'],
    ['Anna.K@fl', 'Anna.K@fl'],
    ['12a', '12a'], // not only digits: an alias being typed
  ];
  for (const [typed, shown] of cases) assert.equal(rewriteConnectField(typed), shown, typed);
  // The star is offered for a whole ID, never for this computer's own.
  for (const [typed, own, id] of [['123 456 789', '555666777', '123456789'], ['123 456 78', '555666777', null],
    ['anna@fl', '555666777', null], ['555 666 777', '555666777', null], ['555666777', '555666777', null],
    ['123 456 789', '', '123456789'], ['123 456 789', undefined, '123456789']]) {
    assert.equal(favoriteCandidate(typed, own), id, `${typed} / ${own}`);
  }
});

test('submitting the connect field: a target, "err.id_format" or "err.own_id"', () => {
  const own = '555666777';
  const alias = 'me.pc@fl';
  const cases = [
    ['123 456 789', { target: '123456789' }],
    ['anna', { target: 'anna@fl' }],
    ['Anna@FL', { target: 'anna@fl' }],
    ['12', { error: 'err.id_format' }],
    ['', { error: 'err.id_format' }],
    ['an', { error: 'err.id_format' }], // an alias needs 3 characters
    ['555 666 777', { error: 'err.own_id' }],
    ['me.pc', { error: 'err.own_id' }],
    ['me.pc@fl', { error: 'err.own_id' }],
  ];
  for (const [text, outcome] of cases) assert.deepEqual(submitOutcome(text, own, alias), outcome, text);
  // Without an own ID or alias nothing counts as own.
  assert.deepEqual(submitOutcome('555666777', null, null), { target: '555666777' });
});

test('a recent entry older than 720 h is hidden unless presence saw it within 720 h', () => {
  const now = Date.UTC(2026, 5, 1);
  const old = { id: '123456789', at: now - 31 * 86400 * 1000 };
  const fresh = { id: '123456789', at: now - 29 * 86400 * 1000 };
  const secs = (ms) => Math.floor(ms / 1000);
  const cases = [
    [old, null, true],
    [old, { online: null, lastSeen: null }, true],
    [old, { online: true, lastSeen: null }, false],
    [old, { online: false, lastSeen: null }, true], // no last-seen time counts as 0
    [old, { online: false, lastSeen: secs(now - 31 * 86400 * 1000) }, true],
    [old, { online: false, lastSeen: secs(now - 2 * 86400 * 1000) }, false],
    [fresh, null, false],
    [{ id: 'x', at: now - STALE_MS }, null, false], // exactly 720 h is not older
    [{ id: 'x', at: now - STALE_MS - 1 }, null, true],
  ];
  for (const [entry, presence, stale] of cases) assert.equal(isStaleRecent(entry, presence, now), stale, JSON.stringify([entry.at, presence]));
});

test('the connect throttle lets one connect through per 1,000 ms', () => {
  let now = 10000;
  const go = createThrottle(() => now);
  assert.equal(go(), true);
  now += 999;
  assert.equal(go(), false);
  now += 1;
  assert.equal(go(), true);
  assert.equal(go(), false);
});

test('tile texts for favourites, suggestions and recent entries', () => {
  const now = new Date(2026, 5, 10, 15, 0).getTime();
  const today = new Date(2026, 5, 10, 9, 5).getTime();
  const base = { now, lang: 'en', t };
  assert.deepEqual(tileText({ ...base, kind: 'favorite', entry: { id: '123456789', label: 'Mum' } }),
    { first: 'Mum', second: '123 456 789' });
  assert.deepEqual(tileText({ ...base, kind: 'favorite', entry: { id: '123456789' } }),
    { first: '123 456 789', second: 'Favorite' });
  assert.deepEqual(tileText({ ...base, kind: 'suggestion', entry: { id: '123456789' }, accountName: 'Office' }),
    { first: 'Office', second: '123 456 789 · Your computer (account)' });
  assert.deepEqual(tileText({ ...base, kind: 'recent', entry: { id: 'anna@fl', at: today }, presence: { online: true } }),
    { first: 'anna@fl', second: 'today 09:05 · available' });
  const since = tileText({ ...base, kind: 'recent', entry: { id: '123456789', at: today },
    presence: { online: false, lastSeen: Math.floor(today / 1000), alias: 'anna@fl' } });
  assert.deepEqual(since, { first: 'anna@fl', second: '123 456 789 · today 09:05 · unavailable since 09:05' });
  const off = tileText({ ...base, kind: 'recent', entry: { id: '123456789', at: new Date(2026, 0, 2).getTime() }, presence: { online: false } });
  assert.equal(off.second, `${new Date(2026, 0, 2).toLocaleDateString('en')} · unavailable`);
});

test('the alias editor\'s verdict before asking the server', () => {
  const cases = [
    ['anna', 'anna@fl', 'current', 'anna'],
    [' Anna@FL ', 'anna@fl', 'current', 'anna'],
    ['ab', null, 'invalid', 'ab'],
    ['.anna', null, 'invalid', '.anna'],
    ['a'.repeat(26), null, 'invalid', 'a'.repeat(26)],
    ['anna.k_2-x', 'anna@fl', 'check', 'anna.k_2-x'],
  ];
  for (const [text, shown, state, candidate] of cases) {
    const c = aliasCandidate(text, shown);
    assert.equal(c.state, state, text);
    assert.equal(c.candidate, candidate, text);
  }
  assert.equal(aliasCandidate('ab', null).key, 'alias.err_invalid');
  assert.equal(aliasCandidate('abc', null).key, 'alias.checking');
});

test('a chat flood gives one notification per session every few seconds; other events always one', () => {
  let now = 1_000_000;
  const gate = createNotifyGate(() => now);
  const chat = (session) => ({ type: 'chat', session, text: 'hi' });
  const count = (evs) => evs.filter((ev) => gate(ev)).length;
  // [events at one instant, notifications allowed]
  const rows = [
    [Array.from({ length: 1000 }, () => chat('s1')), 1],
    [[chat('s1'), chat('s2'), chat('s2')], 1],  // s1 waits; s2 has its first
    [Array.from({ length: 5 }, () => ({ type: 'transfer', session: 's1', state: 'request' })), 5],
  ];
  for (const [evs, want] of rows) assert.equal(count(evs), want);
  now += CHAT_NOTIFY_GAP_MS - 1;
  assert.equal(gate(chat('s1')), false, 'not before the gap');
  now += 1;
  assert.equal(gate(chat('s1')), true, 'again after the gap');
  assert.equal(gate(chat('s1')), false);
  // A new session under the same id starts afresh; a clock set back does not block.
  assert.equal(gate({ type: 'session_ended', session: 's1' }), true);
  assert.equal(gate(chat('s1')), true);
  now -= 60_000;
  assert.equal(gate(chat('s1')), true);
});

test('the banner names the missing permissions', () => {
  assert.equal(bannerList(new Set(['screen_recording', 'accessibility']), t), 'Screen Recording, Accessibility');
});

test('notification texts of host events; a rejected request ends without one', () => {
  const names = new Map();
  assert.deepEqual(hostNotification({ type: 'incoming_request', session: 's1', from_name: 'Anna' }, names, t),
    { title: 'Anna wants to connect', body: 'Open Tovana to allow or decline.' });
  assert.equal(hostNotification({ type: 'session_ended', session: 's1', reason: 'rejected' }, names, t), null);
  assert.equal(names.has('s1'), false);

  assert.equal(hostNotification({ type: 'session_started', session: 's2', from_name: 'Bob' }, names, t).title, 'Bob is connected to this computer');
  const chat = hostNotification({ type: 'chat', session: 's2', text: 'x'.repeat(250) }, names, t);
  assert.equal(chat.title, 'Message from Bob');
  assert.equal(chat.body.length, 200);
  assert.deepEqual(hostNotification({ type: 'transfer', session: 's2', state: 'request', direction: 'from_host', kind: 'files', files: [['a.txt', 1], ['b.txt', 2]] }, names, t),
    { title: 'Bob wants to copy files from this computer', body: '2 files' });
  assert.deepEqual(hostNotification({ type: 'transfer', session: 's2', state: 'done', direction: 'to_host', kind: 'files', files: [['a.txt', 1]] }, names, t),
    { title: 'Files received', body: 'a.txt' });
  assert.equal(hostNotification({ type: 'transfer', session: 's2', state: 'done', direction: 'to_host', kind: 'image', files: [] }, names, t), null);
  assert.equal(hostNotification({ type: 'transfer', session: 's2', state: 'progress', direction: 'from_host', kind: 'files', files: [] }, names, t), null);
  assert.deepEqual(hostNotification({ type: 'session_ended', session: 's2', reason: 'closed' }, names, t),
    { title: 'Remote session ended', body: 'Bob' });
  assert.equal(names.size, 0);
  assert.equal(hostNotification({ type: 'registered', id: '1' }, names, t), null);

  assert.deepEqual(updateNotification({ state: 'updating', version: '1.2.3' }, t),
    { title: 'Updating Tovana to 1.2.3', body: 'The app will restart in a moment.' });
  assert.equal(updateNotification({ state: 'checking' }, t), null);
});

test('account suggestions and names: the other computers, the book\'s aliases while unlocked, nothing on failure', async () => {
  const { setAccountSessionFactory, loadAccount } = await import('../../ui/src/main/account-link.js');
  const devices = [{ id: '555666777', name: 'This one' }, { id: '111111111', name: 'Office' }, { id: '222222222', name: '' }, { id: 'x' }];
  const fake = ({ signedIn = true, unlocked = false, fail = false } = {}) => () => ({
    signedIn, unlocked,
    restore: async () => {},
    api: { devices: async (token) => { assert.equal(token, 'T'); if (fail) throw new Error('err.network'); return devices; } },
    call: async (fn) => fn('T'),
    book: async () => [{ device_id: '222222222', alias: 'Mum' }, { device_id: '333333333', alias: '' }],
  });
  setAccountSessionFactory(fake());
  let a = await loadAccount('555666777');
  assert.deepEqual(a.suggestions, [{ id: '111111111', name: 'Office' }, { id: '222222222', name: '' }]);
  assert.deepEqual([...a.names], [['555666777', 'This one'], ['111111111', 'Office']]);
  setAccountSessionFactory(fake({ unlocked: true }));
  a = await loadAccount('555666777');
  assert.equal(a.names.get('222222222'), 'Mum');
  assert.equal(a.names.has('333333333'), false);
  for (const opts of [{ signedIn: false }, { fail: true }]) {
    setAccountSessionFactory(fake(opts));
    a = await loadAccount('555666777');
    assert.deepEqual([a.suggestions, a.names.size], [[], 0], JSON.stringify(opts));
  }
  setAccountSessionFactory(null);
});
