// open_viewer and the viewer windows' hand-over through the command harness:
// which window a target opens or brings forward, its address, title and
// sizes, and the password and message its page takes once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope } from '../support/harness.mjs';
import { Commands, skip } from './command_client.mjs';

const files = fileScope('viewer-windows');
const SIZES = { size: [1280, 800], min: [480, 320] };

// Opens a target that must give a new window; answers its label.
async function opened(c, args, { url, title, label }) {
  const r = await c.call('open_viewer', args);
  assert.equal(r.ok, null, JSON.stringify(args));
  assert.equal(r.caused.length, 1, JSON.stringify(r.caused));
  const w = r.caused[0];
  assert.match(w.opened, label, args.target);
  assert.deepEqual({ ...w, opened: undefined }, { opened: undefined, url, title, ...SIZES }, args.target);
  return w.opened;
}

async function raised(c, args, label) {
  const r = await c.call('open_viewer', args);
  assert.deepEqual(r, { n: r.n, ok: null, caused: [{ raised: label }, { event: 'viewer-reopen', to: label }] }, args.target);
}

test('targets: what opens, with its address, title and sizes, and what is refused', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const name25 = 'a' + 'b'.repeat(24);
  const table = [
    [{ target: '123 456-789' }, 'viewer.html?target=123456789', '123 456 789 - Tovana', /^viewer-123456789-\d{1,5}$/],
    [{ target: 'Office-PC@FL' }, 'viewer.html?target=office-pc%40fl', 'office-pc@fl - Tovana', /^viewer-office-pcfl-\d{1,5}$/],
    [{ target: name25 + '@fl' }, `viewer.html?target=${name25}%40fl`, `${name25}@fl - Tovana`, new RegExp(`^viewer-${name25}fl-\\d+$`)],
    [{ target: '987654321', quality: 'fast' }, 'viewer.html?target=987654321', '987 654 321 - Tovana', /^viewer-987654321-/],
    [{ target: '987654322', quality: 'Best' }, 'viewer.html?target=987654322', '987 654 322 - Tovana', /^viewer-987654322-/],
    [{ target: '987654323', quality: 'speed', password: null, message: null },
      'viewer.html?target=987654323&q=speed', '987 654 323 - Tovana', /^viewer-987654323-/],
  ];
  for (const [args, url, title, label] of table) await opened(c, args, { url, title, label });
  for (const target of ['12345', 'ab', 'ab@fl', 'a'.repeat(26), 'b'.repeat(26) + '@fl', '-abc', '1234567890', '', 'zółw@fl']) {
    assert.deepEqual(await c.call('open_viewer', { target, password: 'pw' }), { n: c.n, err: 'err.id_format', caused: [] }, target);
  }
  // Without a target the call is refused before anything runs.
  assert.match((await c.call('open_viewer', { password: 'pw' })).err, /`target`.*`open_viewer`/);
  await c.stop();
});

test('the password and message are taken once, by their own window only', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const longMessage = '  ' + 'ż'.repeat(299) + 'XY' + ' '.repeat(3);
  const a = await opened(c, { target: '111111111', password: 'tajne-hasło', message: longMessage },
    { url: 'viewer.html?target=111111111', title: '111 111 111 - Tovana', label: /^viewer-111111111-/ });
  // The page address never carries the password.
  const b = await opened(c, { target: '222222222', password: '', message: '   ' },
    { url: 'viewer.html?target=222222222', title: '222 222 222 - Tovana', label: /^viewer-222222222-/ });

  assert.equal((await c.call('take_viewer_password', {}, 'viewer-other-1')).ok, null);
  assert.equal((await c.call('take_viewer_message', {}, b)).ok, null);
  assert.equal((await c.call('take_viewer_password', {}, b)).ok, null);
  assert.equal((await c.call('take_viewer_password', {}, a)).ok, 'tajne-hasło');
  assert.equal((await c.call('take_viewer_password', {}, a)).ok, null);
  assert.equal((await c.call('take_viewer_message', {}, a)).ok, 'ż'.repeat(299) + 'X');
  assert.equal((await c.call('take_viewer_message', {}, a)).ok, null);
  // Only viewer windows take them.
  assert.equal((await c.call('take_viewer_password', {}, 'main')).err, 'Command take_viewer_password not allowed by ACL');

  // A reused window gets the new password, never the message.
  await raised(c, { target: '111-111-111', password: 'drugie', message: 'nowa' }, a);
  assert.equal((await c.call('take_viewer_password', {}, a)).ok, 'drugie');
  assert.equal((await c.call('take_viewer_message', {}, a)).ok, null);
  await c.stop();
  assert.doesNotMatch(c.log(), /tajne-hasło|drugie/);
});

test('reuse: by id, by the pinned alias and back; targets sharing a label prefix stay apart', { skip }, async (t) => {
  const c = new Commands(files.scope(t));
  const w1 = await opened(c, { target: '333333333' }, { url: 'viewer.html?target=333333333', title: '333 333 333 - Tovana', label: /^viewer-333333333-/ });
  await raised(c, { target: '333 333 333' }, w1);

  // The viewer page pins the alias it reached the host by.
  assert.equal((await c.call('alias_check', { alias: 'dom@fl', id: '333333333' }, w1)).ok, 'first');
  await raised(c, { target: 'DOM@fl' }, w1);

  // And back: a window opened by alias is found by the id pinned to it.
  const w2 = await opened(c, { target: 'biuro@fl' }, { url: 'viewer.html?target=biuro%40fl', title: 'biuro@fl - Tovana', label: /^viewer-biurofl-/ });
  assert.equal((await c.call('alias_pin', { alias: 'biuro@fl', id: '555555555' }, w2)).ok, null);
  await raised(c, { target: '555555555' }, w2);

  // "viewer-123456789-" begins the label of 123456789-x@fl: still a new window.
  const x = await opened(c, { target: '123456789-x@fl' },
    { url: 'viewer.html?target=123456789-x%40fl', title: '123456789-x@fl - Tovana', label: /^viewer-123456789-xfl-/ });
  const id = await opened(c, { target: '123456789' }, { url: 'viewer.html?target=123456789', title: '123 456 789 - Tovana', label: /^viewer-123456789-\d+$/ });
  assert.notEqual(x, id);
  // ab.c@fl and abc@fl share "viewer-abcfl-".
  const dotted = await opened(c, { target: 'ab.c@fl' }, { url: 'viewer.html?target=ab.c%40fl', title: 'ab.c@fl - Tovana', label: /^viewer-abcfl-/ });
  const plain = await opened(c, { target: 'abc@fl' }, { url: 'viewer.html?target=abc%40fl', title: 'abc@fl - Tovana', label: /^viewer-abcfl-/ });
  assert.notEqual(dotted, plain);
  await raised(c, { target: 'abc@fl' }, plain);

  // A closed window is not brought forward.
  await c.ctl('close_window', { label: w1 });
  await opened(c, { target: '333333333' }, { url: 'viewer.html?target=333333333', title: '333 333 333 - Tovana', label: /^viewer-333333333-/ });
  assert.deepEqual((await c.call('active_sessions')).ok, { host: 0, viewers: 6 });
  await c.stop();
});

test('viewer_identity: the device key and the address in use, for main and viewer windows only', { skip }, async (t) => {
  const s = files.scope(t);
  const dir = s.temp('tqv-commands-');
  const config = {
    device_id: '123456789', device_key: 'ab'.repeat(32), name: 'Biuro', unattended_password_hash: null,
    signal_url: 'wss://signal.example/ws', force_relay: true, scam_warning_seen: false, autostart: false,
    allow_own_devices: true, allow_own_device_files: false,
  };
  writeFileSync(join(dir, 'config.json'), JSON.stringify(config, null, 2));
  const c = new Commands(s, { dir });
  const id = await c.call('viewer_identity', {}, 'viewer-1');
  assert.deepEqual(Object.keys(id.ok), ['id', 'key', 'name', 'signal_url', 'force_relay', 'stun_url']);
  // No host service was started here: the stored address is the one in use.
  assert.deepEqual(id.ok, { id: '123456789', key: config.device_key, name: 'Biuro', signal_url: 'wss://signal.example/ws', force_relay: true,
    stun_url: 'stun:stun.l.google.com:19302' });
  assert.deepEqual((await c.call('viewer_identity', {}, 'main')).ok, id.ok);
  assert.equal((await c.call('viewer_identity', {}, 'accept-s1')).err, 'Command viewer_identity not allowed by ACL');
  await c.stop();
  assert.equal(c.log().includes(id.ok.key), false);
});
