// The account client under Node: request rules, error words, keys and sealed
// values, the presence poll and the alias requests, and the session against
// the loopback account fixture over HTTPS (sign-in, second factor, trusted
// devices, the address book and groups, presence, aliases, the reason an own
// computer still asks).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, hkdfSync } from 'node:crypto';

import { fileScope, skipWithout } from '../support/harness.mjs';
import { httpsFetch } from '../support/https_fetch.mjs';
import { MemoryStorage, memorySecrets } from '../support/viewer/storage.mjs';
import { totpCode, TEST_TOTP_SECRET } from '../fixtures/account-server/totp.mjs';
import { createRequester, AccountApi } from '../../ui/src/account/api.js';
import { ApiError, API_ERRORS } from '../../ui/src/account/errors.js';
import {
  deriveKeys, kdfSalt, KDF_LOG, LABELS, seal, openSealed, wrapVaultKey, unwrapVaultKey, sealEntry, openEntry, randomBytes,
} from '../../ui/src/account/keys.js';
import { AccountSession, checkEmail } from '../../ui/src/account/session.js';
import { MockAccountApi, MOCK_SETTINGS } from '../../ui/src/account/mock.js';
import { chooseApi, serviceBase } from '../../ui/src/account/choose.js';
import { groupOf, plainTags, parseTags, groupName, knownGroups, addGroup, renameGroup, deleteGroup } from '../../ui/src/account/groups.js';
import { createPresence, watchedIds, presenceTable } from '../../ui/src/account/presence.js';
import { createAliasService } from '../../ui/src/account/alias.js';
import { ownDeviceReason } from '../../ui/src/account/own-device.js';
import { rememberInBook } from '../../ui/src/account/remember.js';
import { filterItems, idField, sealedPart } from '../../ui/src/main/book-logic.js';

const files = fileScope();
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const code = (e) => (e instanceof ApiError ? e.code : `not an ApiError: ${e}`);
const rejectsWith = (p, c) => assert.rejects(p, (e) => { assert.equal(code(e), c); return true; });

// A stand-in for the 64 MiB derivation in the session tests (deriveKeys
// itself is checked against the argon2 program below); the bounds on the
// parameters are still those of deriveKeys.
const quickArgon2 = async (pw, salt, { m, t, p }) =>
  new Uint8Array(createHash('sha256').update(pw).update(salt).update(`${m}/${t}/${p}`).digest());
const quickDerive = (password, kdf, opts) => deriveKeys(password, kdf, { ...opts, argon2: quickArgon2 });

// ---- pure rules

test('error words become their codes; without JSON, 404 and 5xx mean no service', async () => {
  const answer = (status, text) => async () => ({ status, text: async () => text });
  const cases = [
    ...Object.entries(API_ERRORS).map(([word, c]) => [401, JSON.stringify({ error: word }), c]),
    [500, '<html>', 'err.api_unavailable'],
    [503, '', 'err.api_unavailable'],
    [404, 'Not Found', 'err.api_unavailable'],
    [404, JSON.stringify({ error: 'nope' }), 'err.unknown'],
    [500, JSON.stringify({ detail: 'x' }), 'err.unknown'],
    [400, 'oops', 'err.unknown'],
    [409, JSON.stringify({ error: 7 }), 'err.unknown'],
    [403, JSON.stringify({ error: 'toString' }), 'err.unknown'],
  ];
  for (const [status, text, c] of cases) {
    await rejectsWith(createRequester({ base: 'x', fetch: answer(status, text) })('GET', '/a'), c);
  }
  assert.equal(await createRequester({ base: 'x', fetch: answer(204, '') })('DELETE', '/a'), undefined);
  assert.equal(await createRequester({ base: 'x', fetch: answer(200, 'not json') })('GET', '/a'), undefined);
  assert.deepEqual(await createRequester({ base: 'x', fetch: answer(201, '{"a":1}') })('POST', '/a'), { a: 1 });
  assert.equal(API_ERRORS.totp_required, 'totp_required');
});

test('the e-mail rule', () => {
  for (const [input, out] of [[' Anna@Example.ORG ', 'anna@example.org'], ['a@b.c', 'a@b.c'], ['a.b@c.d.e', 'a.b@c.d.e']]) {
    assert.equal(checkEmail(input), out);
  }
  for (const bad of ['anna@example', 'anna', '@b.c', 'a@.c', 'a@b.', 'a b@c.d', 'a@b@c.d', '', null]) {
    assert.throws(() => checkEmail(bad), (e) => code(e) === 'err.email', String(bad));
  }
});

test('the four labels differ and each carries a version', () => {
  const values = Object.values(LABELS);
  assert.equal(values.length, 4);
  assert.equal(new Set(values).size, 4);
  for (const v of values) assert.match(v, /^[\x20-\x7e]+\/v1$/);
});

test('sealed values: layout, round trip, bad_format, wrong key, label and device ID', () => {
  const key = randomBytes(32);
  const text = seal(key, new TextEncoder().encode('hello'), 'label-a/v1');
  const bytes = Buffer.from(text, 'base64url');
  assert.doesNotMatch(text, /[=+/]/);
  assert.equal(bytes.length, 1 + 24 + 5 + 16);
  assert.equal(bytes[0], 1);
  assert.equal(new TextDecoder().decode(openSealed(key, text, 'label-a/v1')), 'hello');
  assert.equal(new TextDecoder().decode(openSealed(key, text + '==', 'label-a/v1')), 'hello', 'padding is accepted');
  const v2 = Buffer.from(bytes);
  v2[0] = 2;
  const empty = Buffer.from(seal(key, new Uint8Array(0), 'l'), 'base64url');
  assert.equal(empty.length, 41, 'an empty plaintext is the shortest sealed value');
  assert.ok(openSealed(key, b64(empty), 'l').length === 0);
  for (const bad of [b64(v2), b64(empty.subarray(0, 40)), '', 'not base64!', null]) {
    assert.throws(() => openSealed(key, bad, 'label-a/v1'), /bad_format/, String(bad).slice(0, 20));
  }
  const flipped = Buffer.from(bytes);
  flipped[30] ^= 1;
  for (const [k, t, l] of [[randomBytes(32), text, 'label-a/v1'], [key, text, 'label-b/v1'], [key, b64(flipped), 'label-a/v1']]) {
    assert.throws(() => openSealed(k, t, l), (e) => e.message !== 'bad_format');
  }

  const kek = randomBytes(32);
  const vault = randomBytes(32);
  const wrapped = wrapVaultKey(kek, vault);
  assert.equal(wrapped.length, 98);
  assert.deepEqual(unwrapVaultKey(kek, wrapped), vault);
  assert.throws(() => unwrapVaultKey(kek, seal(kek, randomBytes(31), LABELS.vaultKey)), /bad_format/);
  assert.throws(() => unwrapVaultKey(kek, sealEntry(kek, '123456789', { password: 'x' })));

  const blob = sealEntry(vault, '123456789', { password: 'pw', quality: 'best' });
  assert.deepEqual(openEntry(vault, '123456789', blob), { password: 'pw', quality: 'best' });
  assert.deepEqual(openEntry(vault, '123456789', sealEntry(vault, '123456789', { quality: 'speed' })), { quality: 'speed' });
  assert.throws(() => openEntry(vault, '987654321', blob), 'another device ID');
});

test('KDF parameters out of bounds are refused before any derivation', async () => {
  const salt16 = b64(new Uint8Array(16));
  const ok = { alg: 'argon2id', m: 65536, t: 3, p: 1, salt: salt16 };
  const cases = [
    [{}, true], [{ m: 65535 }, false], [{ m: 262144 }, true], [{ m: 262145 }, false],
    [{ t: 2 }, false], [{ t: 16 }, true], [{ t: 17 }, false],
    [{ p: 0 }, false], [{ p: 8 }, true], [{ p: 9 }, false],
    [{ salt: b64(new Uint8Array(15)) }, false], [{ salt: b64(new Uint8Array(32)) }, true],
    [{ m: 65536.5 }, false], [{ t: '3' }, false], [{ salt: 'not*base64' }, false], [{ salt: undefined }, false],
    [{ alg: 'argon2i' }, true], // the client always runs Argon2id
  ];
  for (const [change, accepted] of cases) {
    assert.equal(kdfSalt({ ...ok, ...change }) !== null, accepted, JSON.stringify(change));
  }
  assert.equal(kdfSalt(null), null);
  const lines = [];
  let ran = false;
  await rejectsWith(deriveKeys('password12', { ...ok, m: 1024 }, { log: (l) => lines.push(l), argon2: async () => { ran = true; } }), 'err.unknown');
  assert.deepEqual(lines, [KDF_LOG]);
  assert.equal(ran, false);
});

test('deriveKeys matches the argon2 program and node\'s HKDF (64 MiB, 3 passes, NFC)', { skip: skipWithout('/usr/bin/argon2') }, async () => {
  const salt = 'tqv-salt-16bytes';
  // "é" typed as e + combining accent: NFC makes it one code point.
  const typed = 'Pa\u0073s-cafe\u0301-\u{1F511}';
  const raw = execFileSync('/usr/bin/argon2', [salt, '-id', '-v', '13', '-t', '3', '-m', '16', '-p', '1', '-l', '32', '-r'],
    { input: Buffer.from(typed.normalize('NFC'), 'utf8'), timeout: 60000 }).toString().trim();
  const master = Buffer.from(raw, 'hex');
  const expect = (label) => Buffer.from(hkdfSync('sha256', master, Buffer.alloc(0), Buffer.from(label), 32));
  const { authKey, kek } = await deriveKeys(typed, { alg: 'argon2id', m: 65536, t: 3, p: 1, salt: b64(Buffer.from(salt)) });
  assert.equal(authKey, b64(expect(LABELS.authKey)));
  assert.equal(authKey.length, 43);
  assert.deepEqual(Buffer.from(kek), expect(LABELS.keyEncryptionKey));
});

test('base choice: default with fallback, memory, a set base alone; presence never falls back', () => {
  const bases = ['https://one/api', 'https://two/remote/api'];
  const mock = new MockAccountApi();
  const fetch = async () => {};
  assert.equal(chooseApi({ setting: 'memory', bases, fetch, mock: () => mock }), mock);
  assert.equal(chooseApi({ setting: '', bases, fetch, mock: () => mock }).base, 'https://one/api');
  assert.equal(chooseApi({ setting: 'https://x:1/api', bases, fetch, mock: () => mock }).base, 'https://x:1/api');
  assert.equal(serviceBase('', bases), 'https://one/api');
  assert.equal(serviceBase('memory', bases), 'https://one/api');
  assert.equal(serviceBase('https://x:1/api', bases), 'https://x:1/api');
  assert.equal(serviceBase('https://x:1/api//', bases), 'https://x:1/api');
});

test('watched IDs: union in order of first appearance, without repeats, first 200', () => {
  const lists = new Map([['home', ['1', '2', '3']], ['book', ['3', '4', '1', '5']]]);
  assert.deepEqual(watchedIds(lists), ['1', '2', '3', '4', '5']);
  const many = Array.from({ length: 150 }, (_, i) => String(100000000 + i));
  const more = Array.from({ length: 150 }, (_, i) => String(200000000 + i));
  const cut = watchedIds(new Map([['home', many], ['book', [...many.slice(0, 10), ...more]]]));
  assert.equal(cut.length, 200);
  assert.deepEqual(cut, [...many, ...more.slice(0, 50)]);
});

// An answer for a stand-in fetch: an Error is a request that got none; a
// reply without a body has one that is not JSON.
function answerOf(r) {
  if (r instanceof Error) throw r;
  return { status: r.status, ok: r.status >= 200 && r.status < 300, json: async () => { if (r.body === undefined) throw new SyntaxError('x'); return r.body; } };
}

function presenceFixture({ id = '555666777' } = {}) {
  const asked = [];
  const timers = [];
  let answer = { status: 200, body: { results: [] } };
  const p = createPresence({
    fetch: async (url, init) => {
      asked.push({ url, method: init.method, ...JSON.parse(init.body) });
      return answerOf(answer);
    },
    base: () => 'https://api.test/api',
    identity: async () => ({ id, key: 'k'.repeat(64) }),
    every: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
  });
  const settle = () => new Promise((r) => setImmediate(r));
  return { p, asked, timers, settle, answer: (a) => { answer = a; } };
}

test('presence polls at once when the watched IDs change, on a 30 s timer, at most 200', async () => {
  const f = presenceFixture();
  let told = 0;
  f.p.subscribe(() => { told++; });
  f.answer({ status: 200, body: { results: [{ target: '111111111', online: true, last_seen: null, alias: 'anna@fl' }] } });
  assert.equal(await f.p.register('home', ['111111111', '222222222']), true);
  assert.equal(f.asked.length, 1);
  assert.deepEqual(f.asked[0], {
    url: 'https://api.test/api/presence', method: 'POST', targets: ['111111111', '222222222'], device_id: '555666777', device_key: 'k'.repeat(64),
  });
  assert.equal(told, 1);
  assert.deepEqual(f.p.get('111111111'), { online: true, lastSeen: null, alias: 'anna@fl', mergedInto: null });
  assert.equal(f.p.get('222222222'), null);
  assert.equal(f.timers.length, 1);
  assert.equal(f.timers[0].ms, 30000);

  // The same IDs again: no extra poll; the timer is the only one.
  assert.equal(await f.p.register('home', ['111111111', '222222222']), false);
  assert.equal(await f.p.register('book', ['222222222']), false);
  assert.equal(f.asked.length, 1);
  assert.equal(f.timers.length, 1);

  f.timers[0].fn();
  await f.settle();
  assert.equal(f.asked.length, 2);

  // No answer, or one that is not 2xx, keeps the table and tells nobody.
  f.answer(new TypeError('down'));
  assert.equal(await f.p.register('book', ['333333333']), false);
  f.answer({ status: 503, body: { results: [{ target: '111111111', online: false }] } });
  assert.equal(await f.p.poll(), false);
  assert.equal(f.asked.length, 4);
  assert.equal(told, 2);
  assert.equal(f.p.get('111111111').online, true);

  const many = Array.from({ length: 250 }, (_, i) => String(300000000 + i));
  f.answer({ status: 200, body: { results: [] } });
  await f.p.register('book', many);
  assert.equal(f.asked.at(-1).targets.length, 200);
  assert.deepEqual(f.asked.at(-1).targets.slice(0, 2), ['111111111', '222222222']);
  assert.equal(f.p.get('111111111'), null, 'a success replaces the whole table');
});

test('presence does nothing without watched IDs or without this computer\'s ID', async () => {
  const f = presenceFixture({ id: null });
  await f.p.register('home', []);
  assert.equal(await f.p.poll(), false);
  assert.equal(f.asked.length, 0);
  await f.p.register('home', ['111111111']);
  assert.equal(f.asked.length, 0);
  assert.equal(f.timers.length, 1);
});

test('presence answers: unknown online is null, merged_into counts only with 9 digits', () => {
  const table = presenceTable({ results: [
    { target: 'a', online: false, last_seen: 1700000000, merged_into: '12345' },
    { target: 'b', merged_into: '987654321', alias: 7 },
    { online: true },
    null,
  ] });
  assert.deepEqual([...table.keys()], ['a', 'b']);
  assert.deepEqual(table.get('a'), { online: false, lastSeen: 1700000000, alias: null, mergedInto: null });
  assert.deepEqual(table.get('b'), { online: null, lastSeen: null, alias: null, mergedInto: '987654321' });
  assert.equal(presenceTable({ results: 'x' }).size, 0);
  assert.equal(presenceTable(null).size, 0);
});

test('alias requests and what their answers mean', async () => {
  const base = () => 'https://api.test/api';
  const service = (reply) => {
    const calls = [];
    const fetch = async (url, options) => { calls.push({ url, ...options }); return answerOf(reply); };
    return { api: createAliasService({ fetch, base }), calls };
  };
  const check = async (reply, name = 'anna', id = null) => {
    const { api, calls } = service(reply);
    try { return { key: await api.checkAlias(name, id), calls }; } catch (e) { return { err: code(e), calls }; }
  };
  const r = await check({ status: 200, body: { available: true } }, 'anna.k', '555666777');
  assert.equal(r.key, 'alias.available');
  assert.equal(r.calls[0].url, 'https://api.test/api/aliases/check?name=anna.k&device_id=555666777');
  assert.equal((await check({ status: 200, body: { available: false, reason: 'reserved_word' } })).key, 'alias.err_reserved_word');
  assert.equal((await check({ status: 200, body: { available: false } })).key, 'alias.err_taken');
  assert.equal((await check({ status: 200, body: { available: false, reason: 'x<b>' } })).key, 'alias.err_taken', 'a reason that is no key word');
  assert.equal((await check({ status: 429 })).err, 'err.rate_limited');
  assert.equal((await check({ status: 500 })).err, 'err.network');
  assert.equal((await check(new TypeError('down'))).err, 'err.network');
  assert.equal((await check({ status: 200, body: {} }, 'anna')).calls[0].url, 'https://api.test/api/aliases/check?name=anna');

  const save = async (reply, alias = 'anna') => {
    const { api, calls } = service(reply);
    try { return { alias: await api.saveAlias('555666777', 'KEY', alias), calls }; } catch (e) { return { err: code(e), calls }; }
  };
  const ok = await save({ status: 200, body: { alias: 'anna@fl' } }, ' anna ');
  assert.equal(ok.alias, 'anna@fl');
  assert.equal(ok.calls[0].url, 'https://api.test/api/devices/555666777/alias');
  assert.equal(ok.calls[0].method, 'PUT');
  assert.deepEqual(JSON.parse(ok.calls[0].body), { device_key: 'KEY', alias: 'anna' });
  assert.equal((await save({ status: 200, body: {} })).err, 'err.unknown', 'a 2xx answer without the alias');
  assert.equal((await save({ status: 409, body: { error: 'alias_change_limit' } })).err, 'alias.err_change_limit');
  assert.equal((await save({ status: 429, body: { error: 'slow_down' } })).err, 'err.rate_limited');
  assert.equal((await save({ status: 400 })).err, 'err.unknown');
  assert.equal((await save(new TypeError('down'))).err, 'err.network');
});

test('groups: the first grp: tag counts, names are checked, free tags parsed', () => {
  assert.equal(groupOf(['a', 'grp:Work', 'grp:Home']), 'Work');
  assert.equal(groupOf(['a']), null);
  assert.deepEqual(plainTags(['a', 'grp:Work', 'b']), ['a', 'b']);
  assert.deepEqual(parseTags(' a, ,grp:x, b ,'), ['a', 'b']);
  for (const [input, out] of [[' Work ', 'Work'], ['', null], ['  ', null], ['a,b', null], ['x'.repeat(40), 'x'.repeat(40)], ['x'.repeat(41), null]]) {
    assert.equal(groupName(input), out, JSON.stringify(input));
  }
  const storage = new MemoryStorage({ 'tqv.groups': '["Home","Home",3]' });
  assert.equal(addGroup(storage, 'a,b'), null);
  assert.equal(addGroup(storage, ' Lab '), 'Lab');
  assert.deepEqual(knownGroups(storage, [{ tags: ['grp:Work'] }, { tags: ['grp:Home'] }]), ['Home', 'Lab', 'Work']);
  assert.deepEqual(knownGroups(new MemoryStorage({ 'tqv.groups': '{' }), []), []);
});

test('address-book search and group filter; the ID field keeps nine grouped digits', () => {
  const items = [
    { alias: 'Office', device_id: '123456789', notes: 'Front desk', tags: ['grp:Work', 'blue'] },
    { alias: '', device_id: '987654321', notes: '', tags: ['lab'] },
    { alias: 'Home PC', device_id: '555000111', notes: '', tags: ['grp:Home'] },
  ];
  const ids = (group, q) => filterItems(items, group, q).map((i) => i.device_id);
  assert.deepEqual(ids('all', '123 456'), ['123456789'], 'blanks of the query are ignored against the ID');
  assert.deepEqual(ids('all', 'home pc'), ['555000111'], 'the query as typed matches too');
  assert.deepEqual(ids('all', 'FRONT'), ['123456789']);
  assert.deepEqual(ids('all', 'lab'), ['987654321']);
  assert.deepEqual(ids('all', 'work'), [], 'the group tag is not a free tag');
  assert.deepEqual(ids('none', ''), ['987654321']);
  assert.deepEqual(ids('Work', ''), ['123456789']);
  assert.deepEqual(ids('all', '  '), ['123456789', '987654321', '555000111']);
  for (const [input, out] of [['1234', '123 4'], ['12a3-45 6789 99', '123 456 789'], ['', '']]) assert.equal(idField(input), out);
});

test('a save never drops a sealed part the form could not show', () => {
  const locked = { id: 1, device_id: '123456789', blob: 'SEALED' };
  const opened = { ...locked, password: 'pw', quality: 'speed' };
  const form = (over = {}) => ({ deviceId: '123456789', password: '', quality: '', passwordTouched: false, ...over });
  const rows = [
    ['new entry', null, form({ password: 'x' }), { keepBlob: false }],
    ['locked, only other fields edited', locked, form(), { keepBlob: true }],
    ['locked, the quality set', locked, form({ quality: 'best' }), { error: 'err.vault_locked' }],
    ['locked, a password typed', locked, form({ password: 'new', passwordTouched: true }), { error: 'err.vault_locked' }],
    ['locked, another device ID', locked, form({ deviceId: '987654321' }), { error: 'err.vault_locked' }],
    ['opened, nothing secret changed', opened, form({ password: 'pw', quality: 'speed' }), { keepBlob: true }],
    ['opened, quality changed', opened, form({ password: 'pw', quality: 'best' }), { keepBlob: false }],
    ['opened, password cleared by the user', opened, form({ quality: 'speed', passwordTouched: true }), { keepBlob: false }],
    ['opened, another device ID', opened, form({ deviceId: '987654321', password: 'pw', quality: 'speed' }), { keepBlob: false }],
    ['broken, left alone', { ...locked, broken: true }, form(), { keepBlob: true }],
    ['no sealed part', { id: 2, device_id: '123456789', blob: null }, form(), { keepBlob: true }],
    ['quality only, opened', { ...locked, quality: 'best' }, form({ quality: 'best' }), { keepBlob: true }],
  ];
  for (const [name, old, f, want] of rows) assert.deepEqual(sealedPart(old, f), want, name);
});

// ---- against the fixture

async function fixture(t) {
  const s = files.scope(t);
  const server = await s.accountServer();
  const fetch = httpsFetch(server.ca);
  const api = new AccountApi({ base: `${server.url}/api`, fetch });
  const lines = [];
  const newSession = (secrets = memorySecrets()) => {
    const session = new AccountSession({ api, secrets, log: (l) => lines.push(l), derive: quickDerive });
    session.deviceName = 'Desk';
    session.deviceId = '123456789';
    return session;
  };
  return { s, server, fetch, api, lines, newSession };
}

test('requests: one fallback only when no answer comes, never after an HTTP status', async (t) => {
  const { server, fetch } = await fixture(t);
  const dead = 'https://127.0.0.1:1/api'; // nothing listens on port 1
  const second = `${server.url}/remote/api`;
  const withFallback = createRequester({ base: dead, fallback: second, fetch });
  const kdf = await withFallback('POST', '/auth/prelogin', { body: { email: 'a@example.org' }, headers: { 'if-match': '"3"' } });
  assert.equal(kdf.kdf.m, 65536);
  const seen = (await server.requests()).at(-1);
  assert.equal(seen.prefix, '/remote/api');
  assert.equal(seen.method, 'POST');
  assert.equal(seen.body, '{"email":"a@example.org"}');
  assert.equal(seen.headers['content-type'], 'application/json');
  assert.equal(seen.headers['if-match'], '"3"');

  await rejectsWith(createRequester({ base: dead, fetch })('GET', '/account'), 'err.network');
  await rejectsWith(createRequester({ base: dead, fallback: 'https://127.0.0.1:2/remote/api', fetch })('GET', '/account'), 'err.network');

  // An answer with any status is final, whether or not it is JSON.
  const primary = createRequester({ base: `${server.url}/api`, fallback: second, fetch });
  const before = (await server.requests()).length;
  await server.control({ cmd: 'fail_next', path: '/auth/prelogin', status: 500, raw: '<h1>Bad gateway</h1>' });
  await rejectsWith(primary('POST', '/auth/prelogin', { body: { email: 'a@example.org' } }), 'err.api_unavailable');
  await server.control({ cmd: 'fail_next', path: '/auth/prelogin', status: 500, body: { detail: 'x' } });
  await rejectsWith(primary('POST', '/auth/prelogin', { body: { email: 'a@example.org' } }), 'err.unknown');
  await server.control({ cmd: 'fail_next', path: '/auth/prelogin', status: 429, error: 'rate_limited' });
  await rejectsWith(primary('POST', '/auth/prelogin', { body: { email: 'a@example.org' } }), 'err.rate_limited');
  assert.equal((await server.requests()).length - before, 3, 'no request was sent twice');
  assert.ok((await server.requests()).slice(before).every((r) => r.prefix === '/api'));
  // A connection cut mid-request to the default base goes to the second.
  await server.control({ cmd: 'drop_next', path: '/auth/prelogin' });
  assert.equal((await primary('POST', '/auth/prelogin', { body: { email: 'b@example.org' } })).kdf.p, 1);
  assert.equal((await server.requests()).at(-1).prefix, '/remote/api');
});

test('register, sign in, unlock: only a 43-character key reaches the server', async (t) => {
  const { server, newSession } = await fixture(t);
  const secrets = memorySecrets();
  const a = newSession(secrets);
  await rejectsWith(a.register('anna@example.org', 'nine-char'), 'err.password_weak');
  await rejectsWith(a.register('anna@example', 'long enough pw'), 'err.email');
  assert.equal((await server.requests()).length, 0, 'no request before the checks pass');
  await a.register(' Anna@Example.org ', 'long enough pw');
  assert.ok(a.signedIn && a.unlocked);
  assert.equal(a.email, 'anna@example.org');
  const reg = JSON.parse((await server.requests()).find((r) => r.path === '/auth/register').body);
  assert.equal(reg.auth_key.length, 43);
  assert.equal(reg.vault_key_wrapped.length, 98);
  assert.deepEqual(Object.keys(reg.kdf), ['alg', 'm', 't', 'p', 'salt']);
  assert.equal(reg.kdf.salt.length, 22);
  for (const r of (await server.requests())) assert.ok(!r.body.includes('long enough pw'), `${r.path} carries no password`);
  const stored = JSON.parse(secrets.map.get('account'));
  assert.deepEqual(Object.keys(stored), ['token', 'email', 'dataKey', 'authKey']);

  // A restarted page resumes unlocked from the entry alone.
  const b = newSession(secrets);
  await b.restore();
  assert.ok(b.signedIn && b.unlocked);
  await b.saveEntry({ device_id: '111222333', alias: 'Office', tags: [], notes: '', password: 'p1', quality: 'best' }, false);
  assert.deepEqual((await b.book()).map((i) => [i.alias, i.password, i.quality, i.broken]), [['Office', 'p1', 'best', undefined]]);

  // Signed in but locked (the entry lost its keys): unlock with the password.
  secrets.map.set('account', JSON.stringify({ token: stored.token, email: stored.email }));
  const c = newSession(secrets);
  await c.restore();
  assert.ok(c.signedIn && !c.unlocked);
  assert.throws(() => c.key, (e) => code(e) === 'err.vault_locked');
  assert.equal((await c.book())[0].password, undefined, 'blobs stay closed while locked');
  await rejectsWith(c.saveEntry({ device_id: '222333444', alias: '', tags: [], notes: '', password: 'x' }, false), 'err.vault_locked');
  await rejectsWith(c.unlock('wrong password'), 'err.vault');
  assert.ok(!c.unlocked);
  await c.unlock('long enough pw');
  assert.ok(c.unlocked);
  assert.equal((await c.book())[0].password, 'p1');

  // Another password for the same address: the account exists already.
  await rejectsWith(newSession().register('anna@example.org', 'another password'), 'err.register_login');
  await rejectsWith(newSession().login('anna@example.org', 'another password'), 'err.bad_credentials');

  // A wrapped vault key that does not open: signed in, locked, "err.vault".
  await server.control({ cmd: 'account', email: 'anna@example.org', wrapped: 'AQ' + 'A'.repeat(96) });
  const d = newSession();
  await rejectsWith(d.login('anna@example.org', 'long enough pw'), 'err.vault');
  assert.ok(d.signedIn && !d.unlocked);
});

test('parameters out of bounds from the server: no key is sent, the sign-in fails', async (t) => {
  const { server, newSession, lines } = await fixture(t);
  await newSession().register('kdf@example.org', 'long enough pw');
  for (const kdf of [{ alg: 'argon2id', m: 1024, t: 3, p: 1, salt: 'AAAAAAAAAAAAAAAAAAAAAA' },
    { alg: 'argon2id', m: 65536, t: 1, p: 1, salt: 'AAAAAAAAAAAAAAAAAAAAAA' },
    { alg: 'argon2id', m: 4194304, t: 3, p: 1, salt: 'AAAAAAAAAAAAAAAAAAAAAA' },
    { alg: 'argon2id', m: 65536, t: 3, p: 1, salt: 'AAAA' }]) {
    await server.control({ cmd: 'kdf', email: 'kdf@example.org', kdf });
    const before = (await server.requests()).length;
    const s = newSession();
    await rejectsWith(s.login('kdf@example.org', 'long enough pw'), 'err.unknown');
    assert.deepEqual((await server.requests()).slice(before).map((r) => r.path), ['/auth/prelogin']);
    assert.ok(!s.signedIn);
  }
  assert.deepEqual([...new Set(lines)], [KDF_LOG]);
});

test('second factor: code asked, trusted device remembered, revoked token deleted', async (t) => {
  const { server, newSession } = await fixture(t);
  const secrets = memorySecrets();
  const a = newSession(secrets);
  await a.register('tom@example.org', 'long enough pw');
  const setup = await a.call((tok) => a.api.totpSetup(tok, a.key));
  assert.equal(setup.secret, TEST_TOTP_SECRET);
  const now = () => totpCode(TEST_TOTP_SECRET, Date.now() / 1000);
  await rejectsWith(a.call((tok) => a.api.totpEnable(tok, '000000')), 'err.totp');
  await a.call((tok) => a.api.totpEnable(tok, now()));
  assert.equal((await a.refresh()).totp_enabled, true);

  const other = memorySecrets(); // another browser: no trusted token yet
  const b = newSession(other);
  await rejectsWith(b.login('tom@example.org', 'long enough pw'), 'totp_required');
  await rejectsWith(b.login('tom@example.org', 'long enough pw', '111111'), 'err.totp');
  await b.login('tom@example.org', 'long enough pw', ` ${now()} `, true);
  const login = JSON.parse((await server.requests()).filter((r) => r.path === '/auth/login').at(-1).body);
  assert.equal(login.remember_device, true);
  assert.equal(login.device_name, 'Desk');
  assert.equal(login.device_id, '123456789');
  assert.ok(await b.isTrusted('TOM@example.org'));

  // Later sign-ins of this browser need no code.
  const c = newSession(other);
  await c.login('tom@example.org', 'long enough pw');
  assert.ok(c.signedIn && c.unlocked);
  const list = await c.call((tok) => c.api.trustedDevices(tok));
  assert.equal(list.length, 1);
  assert.equal(list[0].name, 'Desk');

  // Without remember no trusted device is made.
  const d = newSession();
  await d.login('tom@example.org', 'long enough pw', now(), false);
  assert.equal(await d.isTrusted('tom@example.org'), false);

  await c.call((tok) => c.api.revokeTrusted(tok, list[0].id));
  await rejectsWith(c.call((tok) => c.api.revokeTrusted(tok, list[0].id)), 'err.not_found');
  const e = newSession(other);
  await rejectsWith(e.login('tom@example.org', 'long enough pw'), 'totp_required');
  assert.equal(await e.isTrusted('tom@example.org'), false, 'the revoked token is gone');
  assert.deepEqual(JSON.parse(other.map.get('trusted')), {});
  // The trusted tokens outlive a sign-out.
  await c.logout();
  assert.ok(!c.signedIn);
  assert.ok(other.map.has('trusted'));
  assert.ok(!other.map.has('account'));

  await a.call((tok) => a.api.totpDisable(tok, a.key, now()));
  assert.equal((await a.refresh()).totp_enabled, false);
});

test('an expired sign-in is forgotten by call; a stale version is a conflict', async (t) => {
  const { server, newSession } = await fixture(t);
  const secrets = memorySecrets();
  const a = newSession(secrets);
  await a.register('eve@example.org', 'long enough pw');
  const e1 = await a.saveEntry({ device_id: '111222333', alias: 'A', tags: [], notes: '', password: 'x' }, false);
  const v2 = await a.saveEntry({ ...a.item(e1), notes: 'first' }, true);
  assert.equal(v2.version, 2);
  assert.equal(v2.vault_blob, e1.vault_blob, 'keepBlob sends the sealed part unchanged');
  await rejectsWith(a.saveEntry({ ...a.item(e1), notes: 'stale' }, true), 'err.conflict');
  const none = await a.saveEntry({ ...a.item(v2), password: undefined }, false);
  assert.equal(none.vault_blob, null, 'neither password nor quality: no sealed part');
  await a.deleteEntry(v2.id);
  assert.deepEqual(await a.book(), [], 'deleted entries are dropped');
  await rejectsWith(a.deleteEntry(v2.id), 'err.not_found');

  await server.control({ cmd: 'expire_sessions', email: 'eve@example.org' });
  await rejectsWith(a.book(), 'err.session_expired');
  assert.equal(a.signedIn, false);
  assert.equal(a.unlocked, false);
  assert.ok(!secrets.map.has('account'), 'the account entry is gone');
  assert.throws(() => a.token, (e) => code(e) === 'err.session_expired');
});

test('address book: broken blobs, sorting, and groups renamed and deleted while locked', async (t) => {
  const { server, newSession } = await fixture(t);
  const secrets = memorySecrets();
  const a = newSession(secrets);
  await a.register('gus@example.org', 'long enough pw');
  const add = (device_id, alias, tags, password) => a.saveEntry({ device_id, alias, tags, notes: '', password }, false);
  await add('333333333', 'zed', ['grp:Work', 'x'], 'p3');
  await add('111111111', '', ['grp:Work'], 'p1');
  await add('222222222', 'Ælf', ['grp:Home'], 'p2');
  await server.control({ cmd: 'alter_blob', email: 'gus@example.org', device_id: '111111111', from_device_id: '333333333' });
  const items = await a.book();
  assert.deepEqual(items.map((i) => i.alias || i.device_id), ['111111111', 'Ælf', 'zed']);
  assert.deepEqual(items.map((i) => [i.password, i.broken]), [[undefined, true], ['p2', undefined], ['p3', undefined]]);
  await server.control({ cmd: 'alter_blob', email: 'gus@example.org', device_id: '222222222' });
  assert.deepEqual((await a.book()).map((i) => Boolean(i.broken)), [true, true, false], 'one altered byte breaks only that entry');

  // Locked from here: group changes keep the sealed parts as they are.
  secrets.map.set('account', JSON.stringify({ token: a.token, email: a.email }));
  const locked = newSession(secrets);
  await locked.restore();
  const storage = new MemoryStorage({ 'tqv.groups': '["Work","Empty"]' });
  await server.control({ cmd: 'dump', email: 'gus@example.org' });
  const before = server.events.findLast((e) => e.ev === 'dump');
  const blobs = Object.fromEntries(before.entries.map((e) => [e.device_id, e.vault_blob]));
  assert.equal(await renameGroup(locked, storage, await locked.book(), 'Work', ' Office '), 'Office');
  assert.deepEqual(JSON.parse(storage.getItem('tqv.groups')), ['Office', 'Empty']);
  let now = await locked.book();
  assert.deepEqual(now.map((i) => i.tags), [['grp:Office'], ['grp:Home'], ['x', 'grp:Office']]);
  await deleteGroup(locked, storage, now, 'Office');
  now = await locked.book();
  assert.deepEqual(now.map((i) => groupOf(i.tags)), [null, 'Home', null]);
  assert.deepEqual(now.map((i) => i.tags), [[], ['grp:Home'], ['x']]);
  assert.deepEqual(JSON.parse(storage.getItem('tqv.groups')), ['Empty']);
  for (const i of now) assert.equal(i.blob, blobs[i.device_id], `${i.device_id} keeps its sealed part`);
});

test('presence: one query for the union, five-digit merged_into ignored, failures keep results', async (t) => {
  const { server, fetch } = await fixture(t);
  await server.control({ cmd: 'device', id: '999999999', key: 'k'.repeat(43) });
  await server.control({ cmd: 'presence', targets: {
    111111111: { online: true, last_seen: null, merged_into: '12345' },
    222222222: { online: false, last_seen: 1700000000, alias: 'anna@fl', merged_into: '333333333' },
  } });
  let identity = { id: null, key: 'k'.repeat(43) };
  const presence = createPresence({ fetch, base: () => `${server.url}/api`, identity: async () => identity, every: () => 1 });
  const changes = [];
  presence.subscribe((r) => changes.push(r.size));
  assert.equal(await presence.register('home', ['111111111', '222222222']), false, 'no ID yet: no query');
  identity = { id: '999999999', key: 'k'.repeat(43) };
  assert.equal(await presence.register('book', ['222222222', '444444444']), true);
  const sent = JSON.parse((await server.requests()).filter((r) => r.path === '/presence').at(-1).body);
  assert.deepEqual(sent.targets, ['111111111', '222222222', '444444444']);
  assert.equal(sent.device_id, '999999999');
  assert.deepEqual(presence.get('111111111'), { online: true, lastSeen: null, alias: null, mergedInto: null });
  assert.deepEqual(presence.get('222222222'), { online: false, lastSeen: 1700000000, alias: 'anna@fl', mergedInto: '333333333' });
  assert.deepEqual(presence.get('444444444'), { online: null, lastSeen: null, alias: null, mergedInto: null });
  assert.equal(await presence.register('book', ['444444444', '222222222']), false, 'the same set: no new query');
  await server.control({ cmd: 'fail_next', path: '/presence', status: 500 });
  assert.equal(await presence.poll(), false);
  assert.equal(presence.get('111111111').online, true, 'a failure keeps the last results');
  assert.deepEqual(changes, [3]);
  const many = Array.from({ length: 250 }, (_, i) => String(500000000 + i));
  await presence.register('book', many);
  assert.equal(JSON.parse((await server.requests()).filter((r) => r.path === '/presence').at(-1).body).targets.length, 200);
});

test('alias service: check and save answers become keys', async (t) => {
  const { server, fetch } = await fixture(t);
  const { checkAlias, saveAlias } = createAliasService({ fetch, base: () => `${server.url}/api` });
  const key = 'k'.repeat(43);
  await server.control({ cmd: 'device', id: '999999999', key });
  assert.equal(await checkAlias('anna.k', '999999999'), 'alias.available');
  assert.equal(await saveAlias('999999999', key, ' anna.k '), 'anna.k@fl');
  assert.equal((await server.requests()).at(-2).query, '?name=anna.k&device_id=999999999');
  assert.equal(await checkAlias('anna.k'), 'alias.err_taken');
  assert.equal(await checkAlias('admin'), 'alias.err_reserved_word');
  await rejectsWith(saveAlias('999999999', key, 'support'), 'alias.err_reserved_word');
  await server.control({ cmd: 'alias', id: '999999999', name: 'anna.k', change_limit: 1 });
  await rejectsWith(saveAlias('999999999', key, 'other'), 'alias.err_change_limit');
  await server.control({ cmd: 'fail_next', path: '/aliases/check', status: 429 });
  await rejectsWith(checkAlias('x12'), 'err.rate_limited');
  await server.control({ cmd: 'fail_next', path: '/aliases/check', status: 503 });
  await rejectsWith(checkAlias('x12'), 'err.network');
  await server.control({ cmd: 'fail_next', path: '/devices/999999999/alias', status: 429, error: 'rate_limited' });
  await rejectsWith(saveAlias('999999999', key, 'x12'), 'err.rate_limited');
  await rejectsWith(saveAlias('999999999', 'z'.repeat(43), 'x12'), 'err.unknown');
  await rejectsWith(createAliasService({ fetch, base: () => 'https://127.0.0.1:1/api' }).checkAlias('x12'), 'err.network');
});

test('why an own computer still asks, and a remembered password copied into the book', async (t) => {
  const { server, newSession } = await fixture(t);
  const secrets = memorySecrets();
  const a = newSession(secrets);
  assert.equal(await ownDeviceReason(a, '555555555', '123456789'), null, 'signed out');
  await a.register('own@example.org', 'long enough pw');
  const reason = () => ownDeviceReason(newSession(secrets), '555555555', '123456789');
  assert.equal(await reason(), null, 'not an account computer');
  await server.control({ cmd: 'device', email: 'own@example.org', id: '555555555', online: true });
  assert.equal(await reason(), 'no_2fa');
  await a.call((tok) => a.api.totpSetup(tok, a.key));
  await a.call((tok) => a.api.totpEnable(tok, totpCode(TEST_TOTP_SECRET, Date.now() / 1000)));
  assert.equal(await reason(), 'this_not_pinned');
  await server.control({ cmd: 'device', email: 'own@example.org', id: '123456789', online: true, trusted_for_owner: false });
  assert.equal(await reason(), 'repin');
  await server.control({ cmd: 'device', email: 'own@example.org', id: '123456789', trusted_for_owner: true });
  assert.equal(await reason(), 'host_setting');

  // rememberInBook: an alias target never, a new ID as a new entry, a known one re-sealed.
  await rememberInBook(newSession(secrets), 'anna@fl', 'pw-a');
  assert.deepEqual(await a.book(), []);
  await rememberInBook(newSession(secrets), '555555555', 'pw-1');
  await a.saveEntry({ device_id: '666666666', alias: 'Six', tags: ['t'], notes: 'n', quality: 'speed' }, false);
  await rememberInBook(newSession(secrets), '666666666', 'pw-6');
  assert.deepEqual((await a.book()).map((i) => [i.device_id, i.alias, i.tags, i.notes, i.password, i.quality]), [
    ['555555555', '', [], '', 'pw-1', undefined], ['666666666', 'Six', ['t'], 'n', 'pw-6', 'speed']]);
  // Signed out: nothing is written, nothing fails.
  await rememberInBook(newSession(memorySecrets()), '777777777', 'pw-7');
  assert.equal((await a.book()).length, 2);
});

test('the in-page mock answers as the server does', async () => {
  const api = new MockAccountApi();
  const secrets = memorySecrets();
  const s = new AccountSession({ api, secrets, derive: quickDerive });
  assert.equal((await api.prelogin('x@example.org')).salt, b64(MOCK_SETTINGS.testSalt));
  await s.register('mock@example.org', 'long enough pw');
  assert.ok(s.unlocked);
  await rejectsWith(s.call((t) => s.api.totpSetup(t, 'wrong')), 'err.bad_credentials');
  const setup = await s.call((t) => s.api.totpSetup(t, s.key));
  assert.equal(setup.secret.length, 16);
  assert.match(setup.otpauth_uri, /^otpauth:\/\/totp\/Farlin%20Remote%3Amock%40example\.org\?secret=\w{16}&issuer=Farlin%20Remote$/);
  await s.call((t) => s.api.totpEnable(t, MOCK_SETTINGS.testCode));
  const other = new AccountSession({ api, secrets: memorySecrets(), derive: quickDerive });
  await rejectsWith(other.login('mock@example.org', 'long enough pw'), 'totp_required');
  await rejectsWith(other.login('mock@example.org', 'long enough pw', '000000'), 'err.totp');
  await other.login('mock@example.org', 'long enough pw', MOCK_SETTINGS.testCode);
  const [td] = await other.call((t) => other.api.trustedDevices(t));
  assert.equal(td.expires_at - td.created_at, 30 * 86400);
  assert.match(JSON.parse((await other.secrets.secretGet('trusted')))['mock@example.org'], /^mock-td-/);
  const e = await s.saveEntry({ device_id: '123456789', alias: '', tags: [], notes: '', password: 'p' }, false);
  await s.saveEntry({ ...s.item(e), notes: 'n' }, true);
  await rejectsWith(s.saveEntry({ ...s.item(e), notes: 'stale' }, true), 'err.conflict');
  await rejectsWith(s.deleteEntry('nope'), 'err.not_found');
  await s.call((t) => s.api.addDevice(t, '111111111', 'k'));
  await rejectsWith(s.call((t) => s.api.reclaimDevice(t, '111111111', '222222222', 'k')), 'err.device_online');
  await rejectsWith(s.call((t) => s.api.reclaimDevice(t, '999999999', '222222222', 'k')), 'err.not_found');
  await rejectsWith(s.call((t) => s.api.account('mock-st-unknown')), 'err.session_expired');
  await rejectsWith(s.call(() => api.account('unknown')), 'err.session_expired');
  assert.equal(s.signedIn, false, 'an unknown token signs the session out');
});
