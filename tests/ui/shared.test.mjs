// The shared page layer outside a browser: ID and alias rules,
// translation, language choice, error texts, the toast's timing and the
// simulated native side of a plain browser.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';

// What a plain browser page has: storage, a window to raise events on and a
// toast element. Set before the layer is loaded.
class MemoryStorage {
  constructor() { this.map = new Map(); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}
const toastEl = {
  textContent: '',
  classes: new Set(),
  classList: { add: (c) => toastEl.classes.add(c), remove: (c) => toastEl.classes.delete(c) },
};
globalThis.localStorage = new MemoryStorage();
globalThis.window = new EventTarget();
globalThis.document = { getElementById: (id) => (id === 'toast' ? toastEl : null) };

const ui = await import('../../ui/src/shared/index.js');
const { formatId, parseId, parseTarget, displayTarget, translate, pickLanguage, errText, toast, invokeNative, isDesktopApp } = ui;

test('device IDs and aliases', () => {
  const cases = [
    [parseTarget, '123-456-789', '123456789'],
    [parseTarget, '123 456-789', '123456789'],
    [parseTarget, '1234567890', null],
    [parseTarget, '12345', null],
    [parseTarget, '12345@fl', '12345@fl'],
    [parseTarget, 'Name@fl', 'name@fl'],
    [parseTarget, '  Anna.K@FL ', 'anna.k@fl'],
    [parseTarget, 'anna.k', 'anna.k@fl'],
    [parseTarget, 'name@other', null],
    [parseTarget, 'a.b', 'a.b@fl'],
    [parseTarget, 'ab', null],
    [parseTarget, '_abc', null],
    [parseTarget, 'a'.repeat(25), 'a'.repeat(25) + '@fl'],
    [parseTarget, 'a'.repeat(26), null],
    [parseTarget, '', null],
    [parseTarget, '12 34', null],
    [parseId, '123 456-789', '123456789'],
    [parseId, '12345678', null],
    [formatId, '123456789', '123 456 789'],
    [formatId, '1234', '123 4'],
    [formatId, '', ''],
    [formatId, undefined, ''],
    [formatId, 'ab12-3', '123'],
    [displayTarget, '123456789', '123 456 789'],
    [displayTarget, 'anna@fl', 'anna@fl'],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${JSON.stringify(input)})`);
});

test('translation: fall-backs and placeholders', () => {
  assert.equal(translate('no.such_key'), 'no.such_key');
  assert.equal(translate('accept.id', { id: 5 }), 'ID 5');
  assert.equal(translate('accept.id'), 'ID {id}');
  assert.equal(translate('accept.id', { other: 1 }), 'ID {id}');
  assert.equal(translate('pw.remember_q', { id: formatId('123456789') }), 'Remember the password for 123 456 789?');
  assert.equal(translate('pw.remember_q'), 'Remember the password for {id}?');
  assert.equal(translate('diag.free', { free: '1 GB', total: '{used}' }), '1 GB free of {used}');
});

test('language choice', () => {
  const cases = [
    ['de', ['pl-PL'], 'de'],
    [null, ['fr-FR', 'uk-UA'], 'uk'],
    [null, ['fr'], 'en'],
    ['auto', ['PL'], 'pl'],
    ['xx', [], 'en'],
    [null, ['de-AT', 'pl'], 'de'],
  ];
  for (const [choice, langs, want] of cases) assert.equal(pickLanguage(choice, langs), want, `${choice} ${langs}`);
});

test('error texts', () => {
  assert.equal(errText('perm.remote_input'), translate('err.unknown'));
  assert.equal(errText(new Error('err.network')), 'No connection to the server');
  assert.equal(errText('err.password_short'), 'The password must have at least 8 characters');
  assert.equal(errText('err.not_a_key'), 'err.not_a_key');
  assert.equal(errText(42), translate('err.unknown'));
  assert.equal(errText(undefined), translate('err.unknown'));
});

// A settings file that could not be written: the native side's word names
// the file and the cause; the pages say both. The notices of a settings copy
// say what is only temporary and why.
test('texts of files that were not written', () => {
  const { noticeText } = ui;
  const words = [
    ['err.not_saved|nospace|config.json|No space left on device',
      'Not saved: config.json could not be written (no room left on the device). The setting stays as it was.'],
    [new Error('err.not_saved|readonly|identity.json|Read-only file system'),
      'Not saved: identity.json could not be written (the folder is read-only). The setting stays as it was.'],
    ['err.not_saved|denied|config.json|Permission denied',
      'Not saved: config.json could not be written (access denied). The setting stays as it was.'],
    // An unknown cause shows the system's text, a "|" in it included.
    ['err.not_saved|other|config.json|Input/output error | twice',
      'Not saved: config.json could not be written (Input/output error | twice). The setting stays as it was.'],
    ['err.not_saved|<b>x</b>|config.json|Odd', 'Not saved: config.json could not be written (Odd). The setting stays as it was.'],
  ];
  for (const [word, want] of words) assert.equal(errText(word), want, String(word));
  const notices = [
    [{ kind: 'id', file: 'identity.json', reason: 'nospace', detail: 'No space left on device' },
      "This device's ID is temporary: identity.json could not be saved (no room left on the device). It changes at the next start unless it can be saved; the program keeps trying."],
    [{ kind: 'key', file: 'identity.key', reason: 'set_aside', detail: 'identity.key.bad-1765965600' },
      "This device's identity key is temporary (identity.key: it was damaged and has been set aside as identity.key.bad-1765965600). Viewers who knew this computer will see a changed key."],
    [{ kind: 'key', file: 'identity.key', reason: 'damaged', detail: 'uszkodzony identity.key' },
      "This device's identity key is temporary (identity.key: the file is damaged). Viewers who knew this computer will see a changed key."],
    [{ kind: 'settings', file: 'config.json', reason: 'readonly', detail: 'Read-only file system' },
      'The last settings change was not saved: config.json (the folder is read-only).'],
  ];
  for (const [n, want] of notices) assert.equal(noticeText(n), want, JSON.stringify(n));
});

test('a new toast replaces the text and restarts the 1800 ms', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    toast('first');
    assert.ok(toastEl.classes.has('show'));
    mock.timers.tick(1000);
    toast('second');
    assert.equal(toastEl.textContent, 'second');
    mock.timers.tick(1799);
    assert.ok(toastEl.classes.has('show'), 'still shown 1799 ms after the second toast');
    mock.timers.tick(1);
    assert.ok(!toastEl.classes.has('show'));
  } finally {
    mock.timers.reset();
  }
});

const nextEvent = () => new Promise((resolve) => {
  window.addEventListener('tqv-host-event', (e) => resolve(e.detail), { once: true });
});

test('the simulated native side', async () => {
  assert.equal(isDesktopApp, false);
  const config = await invokeNative('get_config');
  assert.equal(config.key, undefined, 'the device key never leaves the simulation');
  assert.equal(config.name, 'Web');
  assert.equal(config.mock, true);
  assert.match(JSON.parse(localStorage.getItem('tqv.dev.config')).key, /^[0-9a-f]{64}$/);

  await assert.rejects(invokeNative('set_password', { password: '1234567' }), (e) => e === 'err.password_short');
  await invokeNative('set_password', { password: '12345678' });
  assert.equal((await invokeNative('get_config')).has_password, true);
  await invokeNative('set_password', { password: '' });
  assert.equal((await invokeNative('get_config')).has_password, false);
  assert.ok(!localStorage.getItem('tqv.dev.config').includes('12345678'), 'no password is stored');

  assert.deepEqual(await invokeNative('get_status'), { state: 'connecting' });
  await invokeNative('save_viewer_id', { id: '111222333' });
  assert.deepEqual(await invokeNative('get_status'), { state: 'online', id: '111222333' });
  const identity = await invokeNative('viewer_identity');
  assert.equal(identity.id, '111222333');
  assert.match(identity.key, /^[0-9a-f]{64}$/);

  await invokeNative('secret_set', { name: 'pw_1', value: 's' });
  assert.equal(await invokeNative('secret_get', { name: 'pw_1' }), 's');
  await invokeNative('secret_del', { name: 'pw_1' });
  assert.equal(await invokeNative('secret_get', { name: 'pw_1' }), null);
  assert.ok(!localStorage.getItem('tqv.dev.config').includes('pw_1'));

  // Host events come later than the call, never inside it.
  let seen = null;
  const got = nextEvent().then((e) => { seen = e; return e; });
  await invokeNative('reject', { session: 's1' });
  assert.equal(seen, null);
  assert.deepEqual(await got, { type: 'session_ended', session: 's1', reason: 'rejected' });

  // A config that cannot be read is replaced by fresh defaults with a new key.
  const before = JSON.parse(localStorage.getItem('tqv.dev.config')).key;
  localStorage.setItem('tqv.dev.config', '{broken');
  assert.equal((await invokeNative('get_config')).device_id, null);
  assert.notEqual(JSON.parse(localStorage.getItem('tqv.dev.config')).key, before);
  assert.equal(await invokeNative('no_such_command', {}), undefined);
});

test('the chat echo arrives 600 ms after the send', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const events = [];
    const fn = (e) => events.push(e.detail);
    window.addEventListener('tqv-host-event', fn);
    await invokeNative('send_chat', { session: 's2', text: 'hej' });
    mock.timers.tick(599);
    assert.equal(events.length, 0);
    mock.timers.tick(1);
    mock.timers.tick(0);
    assert.deepEqual(events, [{ type: 'chat', session: 's2', text: 'Odebrano: hej' }]);
    window.removeEventListener('tqv-host-event', fn);
  } finally {
    mock.timers.reset();
  }
});
