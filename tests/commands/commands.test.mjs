// The command table through its JSON-lines harness: the real dispatch,
// window check and command bodies over a real application state in a
// temporary data folder, with the host handle, launcher, D-Bus and host
// restart printed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope } from '../support/harness.mjs';
import { Commands, skip, strip } from './command_client.mjs';

const files = fileScope('commands');

const ok = (value) => ({ ok: value, caused: [] });
const PERM = { input: true, clipboard: true, files: false, files_from_host: false, audio: false, restart: false, diag: true, recording: false };

test('unknown names stay unknown in every window; only exact names run', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  for (const window of ['main', 'accept-s1', 'viewer-1', 'settings']) {
    for (const name of ['End', 'end ', 'en', 'save_viewer_id', 'get_config\u0000', '']) {
      const r = await c.call(name, { session: 's1' }, window);
      assert.deepEqual(r, { n: r.n, unhandled: true, caused: [] }, `${JSON.stringify(name)} in ${window}`);
    }
  }
  const end = await c.call('end', { session: 's1' }, 'accept-s1');
  assert.deepEqual(end.caused, [{ posted: 'End', session: 's1' }]);
  assert.equal(end.ok, null);
});

test('each window gets only the commands its pages use', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const before = (await c.call('get_config')).ok;
  const refusals = [
    ['set_password', { password: 'abcdefgh' }, 'viewer-123456789-1'],
    ['accept', { session: 's1', perm: PERM }, 'main'],
    ['set_config', { patch: { name: 'x' } }, 'accept-s1'],
    ['get_config', {}, 'settings'],
    ['debug_log', { msg: 'x' }, 'mainx'],
    ['prepare_update', {}, 'main'],
    ['open_page', { page: 'trust', lang: 'en' }, 'viewer-1'],
    ['secret_get', { name: 'pw' }, 'accept-s1'],
  ];
  for (const [name, args, window] of refusals) {
    const r = await c.call(name, args, window);
    assert.deepEqual(r, { n: r.n, err: `Command ${name} not allowed by ACL`, caused: [] }, `${name} in ${window}`);
  }
  assert.deepEqual((await c.call('get_config')).ok, before);
  assert.doesNotMatch(c.log(), /mainx/);
  // Allowed where the pages use them.
  assert.equal((await c.call('get_config', {}, 'accept-s1')).ok.name, before.name);
  assert.equal((await c.call('debug_log', { msg: 'x' }, 'viewer-1')).ok, null);
});

test('arguments: the first bad one is refused naming key and command', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  for (const id of ['5.0', '1e3', '"5"', '-1', '4294967296', 'null', 'true']) {
    const r = await c.callText('cancel_transfer', `{"session":"s1","id":${id}}`, 'accept-s1');
    assert.match(r.err, /`id`/, id);
    assert.match(r.err, /`cancel_transfer`/, id);
    assert.deepEqual(r.caused, [], id);
  }
  const max = await c.callText('cancel_transfer', '{"session":"s1","id":4294967295}', 'accept-s1');
  assert.deepEqual(max, { n: max.n, ok: null, caused: [{ posted: 'CancelTransfer', session: 's1', id: 4294967295 }] });
  assert.match(c.log(), /sesja s1: transfer 4294967295 przerwany przez użytkownika/);

  // In parameter order: session is refused before id.
  const both = await c.callText('cancel_transfer', '{"id":"x"}', 'accept-s1');
  assert.match(both.err, /`session`/);

  // accept without perm: refused before anything runs.
  const bare = await c.call('accept', { session: 's1' }, 'accept-s1');
  assert.match(bare.err, /`perm`.*`accept`/);
  assert.deepEqual(bare.caused, []);
  assert.doesNotMatch(c.log(), /akceptacja/);
  assert.equal((await c.call('get_config')).ok.scam_warning_seen, false);

  // mock_incoming: its two keys, then its own error.
  assert.equal((await c.call('mock_incoming', { fromId: '1', fromName: 'a' })).err, 'err.mock_only');
  assert.match((await c.call('mock_incoming', { fromId: '1' })).err, /`fromName`.*`mock_incoming`/);

  // Members named like injected values are ignored; the native ones count.
  await c.call('debug_log', { msg: 'who', window: 'forged', st: 1 }, 'viewer-7');
  assert.match(c.log(), /\[viewer-7\] who/);
  assert.doesNotMatch(c.log(), /forged/);

  // A raw body where named arguments are expected; a command without
  // arguments never looks.
  const n = ++c.n;
  const raw = await c.line(JSON.stringify({ n, call: 'get_session', window: 'accept-s1', raw: 'AAEC' }), n);
  assert.match(raw.err, /`session`.*`get_session`/);
  const m = ++c.n;
  const cfg = await c.line(JSON.stringify({ n: m, call: 'get_config', window: 'main', raw: 'AAEC' }), m);
  assert.equal(typeof cfg.ok, 'object');
});

test('accept: remote input 2,500 ms ago refuses, 2,501 ms ago accepts', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  await c.ctl('session', { session: 's1', active: false, perm: null, access: null });
  await c.ctl('remote_input_ms_ago', { ms: 2500 });
  const refused = await c.call('accept', { session: 's1', perm: { input: true, clipboard: false } }, 'accept-s1');
  assert.deepEqual(refused, { n: refused.n, err: 'perm.remote_input', caused: [] });
  assert.equal(c.log().match(/sesja s1: akceptacja odrzucona - zdalne wejście/g).length, 1);
  assert.equal((await c.call('get_config')).ok.scam_warning_seen, false);
  assert.equal((await c.call('get_session', { session: 's1' }, 'accept-s1')).ok.access, null);
  const config = readFileSync(join(c.dir, 'config.json'), 'utf8');
  assert.match(config, /"scam_warning_seen": false/);

  await c.ctl('remote_input_ms_ago', { ms: 2501 });
  const accepted = await c.call('accept', { session: 's1', perm: { input: true, clipboard: false } }, 'accept-s1');
  const perm = { ...PERM, clipboard: false };
  assert.deepEqual(accepted, { n: accepted.n, ok: null, caused: [{ posted: 'Accept', session: 's1', perm }] });
  assert.equal((await c.call('get_config')).ok.scam_warning_seen, true);
  assert.match(readFileSync(join(c.dir, 'config.json'), 'utf8'), /"scam_warning_seen": true/);
  const info = (await c.call('get_session', { session: 's1' }, 'accept-s1')).ok;
  assert.deepEqual([info.active, info.perm, info.access], [false, perm, 'attended']);

  // Never any remote input: accepted; an unknown session still reaches the host.
  await c.ctl('remote_input_ms_ago', { ms: null });
  const other = await c.call('accept', { session: 'nope', perm: [true, true] }, 'accept-nope');
  assert.deepEqual(other.caused, [{ posted: 'Accept', session: 'nope', perm: PERM }]);
  assert.equal((await c.call('get_session', { session: 'nope' }, 'accept-nope')).ok, null);
});

test('set_permission: checks in order, then the whole set', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const granted = { ...PERM, input: false };
  await c.ctl('session', { session: 's1', active: true, perm: granted, access: 'attended' });
  await c.ctl('session', { session: 'w1', active: false, perm: null, access: null });
  const w = 'accept-s1';
  const cases = [
    [null, ['nope', 'input', true, false], 'perm.need_confirm'],
    [1000, ['nope', 'input', true, true], 'perm.remote_input'],
    [1000, ['nope', 'input', false, false], 'err.not_found'],
    [null, ['w1', 'clipboard', true, true], 'perm.unknown'],
    [null, ['s1', 'audio', true, true], 'perm.unknown'],
    [null, ['s1', 'diag', false, true], 'perm.unknown'],
    [null, ['s1', 'Input', true, true], 'perm.unknown'],
  ];
  for (const [ms, [session, name, value, confirmed], err] of cases) {
    await c.ctl('remote_input_ms_ago', { ms });
    const r = await c.call('set_permission', { session, name, value, confirmed }, w);
    assert.deepEqual(r, { n: r.n, err, caused: [] }, `${session} ${name} ${value} ${confirmed}`);
  }
  assert.equal(c.log().match(/sesja nope: nadanie input odrzucone - zdalne wejście/g).length, 1);
  assert.equal((await c.call('get_session', { session: 's1' }, w)).ok.perm.audio, false);

  // Withdrawing during remote input is never blocked.
  await c.ctl('remote_input_ms_ago', { ms: 10 });
  const off = await c.call('set_permission', { session: 's1', name: 'clipboard', value: false, confirmed: false }, w);
  const afterOff = { ...granted, clipboard: false };
  assert.deepEqual(off, { n: off.n, ok: afterOff, caused: [{ posted: 'SetPermission', session: 's1', perm: afterOff }] });

  await c.ctl('remote_input_ms_ago', { ms: null });
  const r = await c.call('set_permission', { session: 's1', name: 'files_from_host', value: true, confirmed: true }, w);
  const expected = { ...afterOff, files_from_host: true };
  assert.deepEqual(r, { n: r.n, ok: expected, caused: [{ posted: 'SetPermission', session: 's1', perm: expected }] });
  assert.match(c.log(), /sesja s1: uprawnienie files_from_host = true/);

  // Without a host the set is still stored and answered.
  await c.ctl('host', { running: false });
  const alone = await c.call('set_permission', { session: 's1', name: 'files', value: true, confirmed: true }, w);
  assert.deepEqual(alone, { n: alone.n, ok: { ...expected, files: true }, caused: [] });
});

test('remote-input guards of the other session commands', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const w = 'accept-s1';
  await c.ctl('remote_input_ms_ago', { ms: 100 });
  assert.equal((await c.call('disable_input_guard', { session: 's1' }, w)).err, 'perm.remote_input');
  assert.doesNotMatch(c.log(), /ochrona okien/);
  assert.equal((await c.call('answer_file_request', { session: 's1', id: 3, allow: true }, w)).err, 'perm.remote_input');
  const deny = await c.call('answer_file_request', { session: 's1', id: 3, allow: false }, w);
  assert.deepEqual(deny.caused, [{ posted: 'AnswerFileRequest', session: 's1', id: 3, allow: false }]);
  assert.match(c.log(), /sesja s1: kopiowanie z tego komputera 3 - odmowa/);
  await c.ctl('remote_input_ms_ago', { ms: null });
  const guard = await c.call('disable_input_guard', { session: 's1' }, w);
  assert.deepEqual(guard.caused, [{ posted: 'DisableInputGuard', session: 's1' }]);
  assert.match(c.log(), /WARN .*sesja s1: ochrona okien wyłączona przez użytkownika/);

  const chat = await c.call('send_chat', { session: 's1', text: 'a\nb' }, w);
  assert.deepEqual(chat.caused, [{ posted: 'Chat', session: 's1', text: 'a\nb' }]);
  assert.deepEqual((await c.call('reject', { session: 's1' }, w)).caused, [{ posted: 'Reject', session: 's1' }]);

  // With the host stopped nothing is posted and every answer is null.
  await c.ctl('host', { running: false });
  for (const [name, args] of [['end', { session: 's1' }], ['reject', { session: 's1' }],
    ['send_chat', { session: 's1', text: 'x' }], ['cancel_transfer', { session: 's1', id: 1 }]]) {
    assert.deepEqual(await c.call(name, args, w), { n: c.n, ok: null, caused: [] }, name);
  }
});

test('sessions: counts, notices to active sessions only', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  assert.deepEqual((await c.call('active_sessions')).ok, { host: 0, viewers: 0 });
  await c.ctl('open_window', { label: 'viewer-123456789-1' });
  await c.ctl('open_window', { label: 'viewer-abc-2' });
  await c.ctl('open_window', { label: 'accept-s1' });
  assert.deepEqual((await c.call('active_sessions')).ok, { host: 0, viewers: 2 });
  await c.ctl('session', { session: 'a1', active: true, perm: PERM, access: 'attended' });
  await c.ctl('session', { session: 'a2', active: true, perm: PERM, access: 'trusted' });
  await c.ctl('session', { session: 'w1', active: false, perm: null, access: null });
  await c.ctl('close_window', { label: 'viewer-abc-2' });
  assert.deepEqual((await c.call('active_sessions')).ok, { host: 2, viewers: 1 });
  const notice = await c.call('notify_sessions', { text: 'update' });
  assert.deepEqual(notice.caused, [{ posted: 'Chat', session: 'a1', text: 'update' }, { posted: 'Chat', session: 'a2', text: 'update' }]);
});

test('debug_log: 500 characters, cut between characters, no forged lines', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  await c.call('debug_log', { msg: 'x'.repeat(499) + 'YZ' + 'q'.repeat(99) }, 'viewer-1');
  await c.call('debug_log', { msg: '😀'.repeat(501) }, 'viewer-1');
  await c.call('debug_log', { msg: 'ok\n1700000000.000 ERROR app: forged\r\nx' }, 'main');
  const log = c.log();
  assert.match(log, new RegExp(`\\[viewer-1\\] ${'x'.repeat(499)}Y\n`));
  assert.match(log, new RegExp(`\\[viewer-1\\] (?:😀){500}\n`));
  assert.match(log, /\[main\] ok\\n1700000000\.000 ERROR app: forged\\r\\nx\n/);
  assert.ok(!log.split('\n').some((l) => l.startsWith('1700000000.000')));
});

test('set_config: names, addresses, restarts only for name, address and relay', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const set = (patch) => c.call('set_config', { patch });
  const start = (await c.call('get_config')).ok;

  for (const [patch, err] of [[{ name: 'n'.repeat(65) }, 'err.name_length'], [{ name: ' \t\u3000 ' }, 'err.name_length'],
    [{ name: '' }, 'err.name_length'], [{ signal_url: 'https://x/ws' }, 'err.server_url'],
    [{ name: 'ok', signal_url: 'http://x' }, 'err.server_url']]) {
    const r = await set(patch);
    assert.deepEqual(r, { n: r.n, err, caused: [] }, JSON.stringify(patch));
  }
  assert.deepEqual((await c.call('get_config')).ok, start);

  const long = await set({ name: `  ${'ż'.repeat(64)} ` });
  assert.equal(long.ok.name, 'ż'.repeat(64));
  assert.deepEqual(long.caused, [{ restart: true }]);
  const url = await set({ signal_url: '  wss://example.test/ws \n' });
  assert.equal(url.ok.signal_url, 'wss://example.test/ws');
  assert.deepEqual(url.caused, [{ restart: true }]);
  assert.equal((await set({ signal_url: 'ws://' })).ok.signal_url, 'ws://');
  assert.match(readFileSync(join(c.dir, 'config.json'), 'utf8'), /"signal_url": "ws:\/\/"/);

  const own = await set({ allow_own_devices: false });
  assert.deepEqual(own.caused, [{ posted: 'SetOwnDevices', allow: false }]);
  assert.equal(own.ok.allow_own_devices, false);
  assert.match(c.log(), /dostęp z moich urządzeń bez hasła: false/);
  const files2 = await set({ allow_own_device_files: true });
  assert.deepEqual(files2.caused, [{ posted: 'SetOwnDeviceFiles', allow: true }]);
  assert.match(c.log(), /kopiowanie plików przez moje urządzenia bez pytania: true/);

  assert.deepEqual((await set({ force_relay: true })).caused, [{ restart: true }]);
  // The same value again is no change: no restart.
  assert.deepEqual((await set({ force_relay: true, name: 'ż'.repeat(64) })).caused, []);
  const empty = await set({});
  assert.deepEqual(empty.caused, []);
  assert.deepEqual(empty.ok, (await c.call('get_config')).ok);
  assert.match((await c.callText('set_config', '{"patch":{"force_relay":"yes"}}')).err, /`patch`.*`set_config`/);
});

test('set_password: eight characters, non-ASCII counted as characters; none clears', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const identity = () => readFileSync(join(c.dir, 'identity.json'), 'utf8');
  const short = await c.call('set_password', { password: 'ąęółśżź' });
  assert.deepEqual(short, { n: short.n, err: 'err.password_short', caused: [] });
  assert.equal((await c.call('get_config')).ok.has_password, false);

  const set = await c.call('set_password', { password: 'ąęółśżźć' });
  assert.deepEqual(set, { n: set.n, ok: null, caused: [{ posted: 'SetPasswordHash', hash_set: true }] });
  assert.equal((await c.call('get_config')).ok.has_password, true);
  assert.match(identity(), /"unattended_password_hash": "\$argon2id\$/);
  assert.equal((await c.call('set_password', { password: 'short' })).err, 'err.password_short');
  assert.equal((await c.call('get_config')).ok.has_password, true);

  for (const args of [{ password: null }, {}, { password: '' }]) {
    await c.call('set_password', { password: 'ąęółśżźć' });
    const cleared = await c.call('set_password', args);
    assert.deepEqual(cleared, { n: cleared.n, ok: null, caused: [{ posted: 'SetPasswordHash', hash_set: false }] });
    assert.equal((await c.call('get_config')).ok.has_password, false);
  }
  assert.doesNotMatch(identity(), /argon2/);
  assert.doesNotMatch(c.log(), /ąęółśżźć/);
});

test('secrets: names, a missing entry is null, deleting it succeeds', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const w = 'viewer-1';
  assert.equal((await c.call('secret_get', { name: 'pw_123456789' }, w)).ok, null);
  assert.equal((await c.call('secret_del', { name: 'pw_123456789' }, w)).ok, null);
  assert.equal((await c.call('secret_set', { name: 'pw_123456789', value: 'tajne "x"\n' }, w)).ok, null);
  assert.equal((await c.call('secret_get', { name: 'pw_123456789' }, 'main')).ok, 'tajne "x"\n');
  assert.equal((await c.call('secret_del', { name: 'pw_123456789' }, w)).ok, null);
  assert.equal((await c.call('secret_get', { name: 'pw_123456789' }, w)).ok, null);
  const long = 'a'.repeat(64);
  assert.equal((await c.call('secret_set', { name: long, value: 'v' }, w)).ok, null);
  for (const name of ['a'.repeat(65), '', 'pw-1', 'pw.1', 'ż']) {
    assert.equal((await c.call('secret_set', { name, value: 'v' }, w)).err, 'err.unknown', name);
    assert.equal((await c.call('secret_get', { name }, w)).err, 'err.unknown', name);
  }
  assert.doesNotMatch(c.log(), /tajne/);
});

test('open_page, open_logs and the fixed answers', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const open = async (page, lang) => {
    const r = await c.call('open_page', { page, lang });
    assert.equal(r.ok, null, `${page} ${lang}`);
    assert.equal(r.caused.length, 1);
    const [tool, address, ...rest] = r.caused[0].launched;
    assert.match(tool, /^\/.*\/xdg-open$/);
    assert.deepEqual(rest, []);
    return address;
  };
  assert.match(await open('trust', 'en'), /^https:\/\/[a-z0-9.-]+\/trust\/$/);
  assert.match(await open('trust', 'uk'), /^https:\/\/[a-z0-9.-]+\/uk\/trust\/$/);
  assert.match(await open('trust', 'UK'), /^https:\/\/[a-z0-9.-]+\/trust\/$/);
  assert.match(await open('privacy', 'pl'), /^https:\/\/[a-z0-9.-]+\/pl\/privacy\/$/);
  assert.match(await open('status', 'de'), /^https:\/\/[a-z0-9.-]+\/status\/$/);
  assert.match(await open('support', 'pl'), /^mailto:support@[a-z0-9.-]+\?subject=Tovana%200\.1\.12$/);
  for (const page of ['Trust', 'file:///etc/passwd', '--help', 'trust/../x']) {
    assert.deepEqual(await c.call('open_page', { page, lang: 'en' }), { n: c.n, err: 'nieznana strona', caused: [] });
  }

  const logs = await c.call('open_logs');
  assert.equal(logs.ok, null);
  assert.deepEqual(logs.caused, [{ dbus: 'ShowFolders', uris: [`file://${encodeURI(join(c.dir, 'logs'))}`] }]);

  assert.deepEqual((await c.call('os_permissions')).ok, { screen_recording: true, accessibility: true });
  assert.equal((await c.call('open_os_settings', { kind: 'accessibility' })).ok, null);
  assert.equal((await c.call('open_os_settings', { kind: 'camera' })).err, 'nieznane uprawnienie');
  assert.equal((await c.call('demo_retry', {}, 'viewer-1')).ok, false);
  assert.deepEqual((await c.call('get_status')).ok, { state: 'connecting' });
  assert.equal((await c.call('set_autostart', { enabled: false })).ok, null);
  assert.equal((await c.call('get_config')).ok.autostart, false);
  assert.equal((await c.call('get_config')).ok.autostart_available, false);
});

test('demo_retry with its variable in a test instance', { skip }, async (t) => {
  const c = new Commands(files.scope(t), { env: { TQV_DEMO_RETRY: '1' } });
  assert.equal((await c.call('demo_retry', {}, 'viewer-1')).ok, true);
});

test('one answer per call, the asynchronous ones too', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const sent = [];
  // Sent without waiting: later answers may overtake earlier ones.
  for (const [call, window] of [['about_info', 'main'], ['release_notes', 'main'], ['secret_get', 'main'],
    ['clipx_files', 'viewer-1'], ['get_config', 'main'], ['update_check_now', 'viewer-1'], ['open_logs', 'main']]) {
    const n = ++c.n;
    sent.push(n);
    c.h.send({ n, call, window, args: { name: 'pw' } });
  }
  for (const n of sent) await c.h.waitFor((m) => m.n === n, 10000, `the answer to ${n}`);
  await c.stop();
  const answers = c.h.events.filter((m) => m.n !== undefined);
  assert.deepEqual(answers.map((m) => m.n).sort((a, b) => a - b), sent);
  const answerTo = (i) => strip(answers.find((m) => m.n === sent[i]));
  assert.equal(answerTo(0).ok.target, 'linux-x86_64');
  // The harness's updater knows no server.
  assert.equal(answerTo(1).err, 'brak adresów aktualizacji');
  assert.deepEqual(answerTo(5), { n: sent[5], ok: null });
});

test('update rows: the status, the notice, a check; each in its windows', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  assert.deepEqual(await c.call('update_status'), { n: c.n, ...ok({ state: 'unknown' }) });
  assert.equal((await c.call('set_update_notice', { text: 'Aktualizacja za {s} s' })).ok, null);
  assert.match((await c.call('set_update_notice', {})).err, /`text`.*`set_update_notice`/);
  // The notice's text goes to every remote viewer: only the main window sets it.
  for (const window of ['viewer-123456789-1', 'accept-s1']) {
    assert.equal((await c.call('set_update_notice', { text: 'x' }, window)).err, 'Command set_update_notice not allowed by ACL');
  }
  // A viewer page asks for a check when the server requires an update.
  for (const window of ['main', 'viewer-123456789-1']) {
    assert.deepEqual(await c.call('update_check_now', {}, window), { n: c.n, ...ok(null) }, window);
  }
  assert.equal((await c.call('update_check_now', {}, 'accept-s1')).err, 'Command update_check_now not allowed by ACL');
  // A cycle that found nothing leaves the status as it was.
  assert.deepEqual((await c.call('update_status', {}, 'main')).ok, { state: 'unknown' });
  assert.equal((await c.call('prepare_update', {}, 'main')).err, 'Command prepare_update not allowed by ACL');
});

test('every settings write failing: errors, and nothing changes', { skip }, async (t) => {
  const s = files.scope(t);
  const first = new Commands(s);
  await first.call('set_password', { password: 'hasło-123' });
  await first.stop();
  const dir = first.dir;
  const snapshot = () => ['config.json', 'identity.json'].map((f) => readFileSync(join(dir, f), 'utf8'));
  const files0 = snapshot();

  const c = new Commands(s, { dir, fsizeZero: true });
  const before = (await c.call('get_config')).ok;
  assert.equal(before.has_password, true);
  for (const [name, args] of [['set_config', { patch: { name: 'Nowa nazwa' } }], ['set_config', { patch: {} }],
    ['set_config', { patch: { allow_own_devices: false } }], ['set_password', { password: 'inne-hasło' }],
    ['set_password', { password: null }], ['set_autostart', { enabled: !before.autostart }]]) {
    const r = await c.call(name, args);
    assert.equal(typeof r.err, 'string', `${name} ${JSON.stringify(args)}`);
    assert.notEqual(r.err, '');
    assert.deepEqual(r.caused, [], name);
  }
  assert.deepEqual((await c.call('get_config')).ok, before);
  // Consent is not undone by a file that cannot be written.
  const accepted = await c.call('accept', { session: 's1', perm: PERM }, 'accept-s1');
  assert.equal(accepted.ok, null);
  await c.stop();
  assert.deepEqual(snapshot(), files0);
});
