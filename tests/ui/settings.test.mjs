// The main window's Settings view, about box and update overlay outside a
// browser: what each control sends, what the fields, the box and the overlay
// show for a record.
import { test } from 'node:test';
import assert from 'node:assert/strict';

class MemoryStorage {
  constructor() { this.map = new Map(); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}
globalThis.localStorage = new MemoryStorage();
globalThis.localStorage.setItem('tqv.lang', 'en');

const { configChange, passwordSave, fieldsOf, permissionRows, isMacAgent } = await import('../../ui/src/main/settings.js');
const { aboutView, versionDetails, notesText, defaultAbout } = await import('../../ui/src/main/about.js');
const { overlayView, noticeText } = await import('../../ui/src/main/update-overlay.js');
const { defaultSignalUrl, TRANSLATIONS, setLanguage } = await import('../../ui/src/shared/index.js');

test('each settings control sends a patch of its one field', () => {
  const cases = [
    ['name', '', { name: '' }, 'settings.saved_name'],
    ['name', ' Büro 1 ', { name: ' Büro 1 ' }, 'settings.saved_name'],
    ['server', 'https://x', { signal_url: 'https://x' }, 'conn.saved_server'],
    ['server_reset', undefined, { signal_url: defaultSignalUrl() }, 'conn.saved_server'],
    ['own_devices', false, { allow_own_devices: false }, 'common.saved'],
    ['own_files', true, { allow_own_device_files: true }, 'common.saved'],
    ['relay', true, { force_relay: true }, 'common.saved'],
  ];
  for (const [control, value, patch, toast] of cases) {
    assert.deepEqual(configChange(control, value), { patch, toast }, control);
  }
  assert.match(defaultSignalUrl(), /^wss:\/\/[^/]+\/ws$/);
});

test('the password card refuses two different texts and leaves the length to the native side', () => {
  assert.deepEqual(passwordSave('abcdefgh', 'abcdefgi'), { error: 'unatt.mismatch' });
  assert.deepEqual(passwordSave('abcdefg', 'abcdefg'), { password: 'abcdefg' });
  // Saving two empty fields is no removal.
  assert.deepEqual(passwordSave('', ''), { error: 'err.password_short' });
});

test('fields from the settings copy', () => {
  const unset = fieldsOf({ name: 'Web', signal_url: 'wss://a/ws', has_password: false, mock: true,
    autostart: true, autostart_available: false, allow_own_devices: true, allow_own_device_files: false, force_relay: false });
  assert.deepEqual(unset, {
    name: 'Web', server: 'wss://a/ws', serverInUse: '', relay: false, pwDot: 'dot', pwState: 'unatt.unset', pwSave: 'unatt.set_btn',
    pwClearShown: false, mockShown: true, autostartShown: false, autostart: true, ownDevices: true, ownFiles: false,
  });
  // The address in use is named only where it is another than the stored one.
  for (const [inUse, shown] of [[undefined, ''], ['', ''], ['wss://a/ws', ''], ['ws://127.0.0.1:4000/ws', 'ws://127.0.0.1:4000/ws']]) {
    assert.equal(fieldsOf({ signal_url: 'wss://a/ws', signal_url_in_use: inUse }).serverInUse, shown, String(inUse));
  }
  const set = fieldsOf({ has_password: true, autostart_available: true, mock: false, allow_own_devices: false, allow_own_device_files: true });
  assert.equal(set.pwDot, 'dot ok');
  assert.equal(set.pwState, 'unatt.set');
  assert.equal(set.pwSave, 'unatt.change_btn');
  assert.equal(set.pwClearShown, true);
  assert.equal(set.mockShown, false);
  assert.equal(set.autostartShown, true);
  assert.equal(set.ownDevices, false);
  assert.equal(set.ownFiles, true);
  // Only an explicit false turns the own-devices box off, only true ticks own files.
  const absent = fieldsOf({});
  assert.equal(absent.ownDevices, true);
  assert.equal(absent.ownFiles, false);
  assert.equal(absent.mockShown, false);
});

test('OS permission rows and the Mac user agent', () => {
  assert.deepEqual(permissionRows({ screen_recording: false, accessibility: true }), [
    { kind: 'screen_recording', dot: 'dot bad', text: 'osperm.missing' },
    { kind: 'accessibility', dot: 'dot ok', text: 'osperm.granted' },
  ]);
  assert.equal(isMacAgent('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)'), true);
  assert.equal(isMacAgent('Mozilla/5.0 (X11; Linux x86_64)'), false);
  assert.equal(isMacAgent(undefined), false);
});

test('the about box for each update state', () => {
  const info = { version: '0.1.12', built: '2026-10-22', target: 'linux-x86_64', os: 'Debian 12', signed_by: null };
  const cases = [
    [{ state: 'unknown' }, true, 'Not checked yet', false],
    [{ state: 'checking' }, true, 'Checking...', true],
    [{ state: 'up_to_date', at: 1 }, true, 'Up to date', false],
    [{ state: 'updating', version: '0.1.13' }, true, 'Downloading 0.1.13...', true],
    [{ state: 'check_failed' }, true, 'Could not check for updates', false],
    [{ state: 'something_new' }, true, 'Not checked yet', false],
    [{ state: 'up_to_date', at: 1 }, false, 'Up to date', true],
  ];
  for (const [status, desktop, text, disabled] of cases) {
    const v = aboutView(info, status, desktop);
    assert.equal(v.updates, text, status.state);
    assert.equal(v.checkDisabled, disabled, `${status.state} desktop=${desktop}`);
  }
  const v = aboutView(info, { state: 'unknown' }, true);
  assert.deepEqual([v.link, v.version, v.built, v.signed], ['Version 0.1.12', '0.1.12', '2026-10-22', 'Unsigned (test build)']);
  assert.equal(aboutView({ ...info, signed_by: 'Farlin Ltd', built: '' }, null, true).signed, 'Signed by Farlin Ltd');
  assert.equal(aboutView({ ...info, built: '' }, null, true).built, '-');
});

test('version details and release notes', () => {
  assert.equal(versionDetails(defaultAbout('UA/1')), 'Tovana 0.1.12 (build -, web) - UA/1');
  assert.equal(versionDetails({ version: '0.1.12', built: '2026-10-22', target: 'linux-x86_64', os: 'Debian', signed_by: 'Farlin' }),
    'Tovana 0.1.12 (build 2026-10-22, linux-x86_64) - Debian, Farlin');
  assert.equal(notesText({ version: '0.1.13', notes: 'Fixes.' }), '0.1.13\nFixes.');
  assert.equal(notesText({ version: '0.1.13', notes: '' }), '0.1.13\n');
  for (const bad of [undefined, null, 'err.unknown', {}]) assert.equal(notesText(bad), null, JSON.stringify(bad));
});

test('the update overlay for each phase', () => {
  assert.deepEqual(overlayView({ phase: 'countdown', version: '0.1.13', s: 9 }), {
    title: 'Updating to version 0.1.13',
    text: 'A remote session is active. The app will update and restart in 9 s; the connection will come back on its own.',
    bar: null, hides: false,
  });
  const cases = [
    [0.456, 'Downloading update... 46%', 0.456],
    [0, 'Downloading update... 0%', 0],
    [1, 'Downloading update... 100%', 1],
    [null, 'Downloading update... 0%', 0],
    [1.7, 'Downloading update... 100%', 1],
  ];
  for (const [progress, text, bar] of cases) {
    const v = overlayView({ phase: 'downloading', version: '0.1.13', progress });
    assert.deepEqual([v.text, v.bar, v.hides], [text, bar, false], String(progress));
  }
  assert.deepEqual(overlayView({ phase: 'installing', version: '0.1.13' }).bar, 1);
  const failed = overlayView({ phase: 'failed', version: '0.1.13' });
  assert.deepEqual([failed.text, failed.bar, failed.hides], ['The update failed. Please try again later.', null, true]);
});

test('the session notice keeps "{s}" for the native side in every language', () => {
  for (const lang of Object.keys(TRANSLATIONS)) {
    setLanguage(lang);
    const text = noticeText();
    assert.equal(text, TRANSLATIONS[lang]['upd.remote_notice'], lang);
    assert.ok(text.includes('{s}'), `${lang}: ${text}`);
  }
  setLanguage('en');
});
