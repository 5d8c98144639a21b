// The built main page in plain Chromium against the account fixture over
// HTTPS: registration through the Account view, an address-book entry whose
// password the server only ever holds sealed, a tampered entry shown as
// broken, notes edited while locked, and a server asking for parameters out
// of bounds getting no sign-in at all.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, root } from '../support/harness.mjs';
import { builtPages, skipWithoutPage } from '../support/built_pages.mjs';
import { PASSWORD, describe, dump, openMainOn, signIn } from './account_support.mjs';
import { totpCode, TEST_TOTP_SECRET } from '../fixtures/account-server/totp.mjs';

const skip = skipWithoutPage('index.html');
const files = fileScope();
const en = JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'en.json'), 'utf8'));
let context, pages, certs;

before(async () => {
  if (skip) return;
  ({ pages, context, certs } = await builtPages(files, { pinned: true }));
});

const openMain = (s, server) => openMainOn(s, { context, pages }, server);
const text = (p, sel) => p.evaluate((q) => document.querySelector(q)?.textContent ?? null, sel);

test('register, a sealed entry, a tampered one, notes edited while locked', { skip }, async (t) => {
  const s = files.scope(t);
  const server = await s.accountServer({ certs });
  const p = await openMain(s, server);
  await signIn(s, p, 'anna@example.org', { register: true });
  // Two derivations of 64 MiB run in the page's worker meanwhile.
  await s.waitInPage(p, () => document.querySelector('#acc-signed-in')?.textContent === 'Signed in as anna@example.org',
    { ms: 120000, what: '"Signed in as …"', describe });
  const requests = await server.requests();
  for (const r of requests) {
    const all = JSON.stringify([r.headers, r.query, r.body]);
    assert.ok(!all.includes(PASSWORD), `${r.method} ${r.path} carries no password`);
  }
  const keys = requests.filter((r) => ['/auth/register', '/auth/login'].includes(r.path)).map((r) => JSON.parse(r.body).auth_key);
  assert.equal(keys.length, 2);
  assert.ok(keys.every((k) => /^[A-Za-z0-9_-]{43}$/.test(k)), 'authentication keys of 43 characters');
  assert.equal(keys[0], keys[1]);
  // This computer was assigned to the account.
  await s.waitInPage(p, () => document.querySelector('#acc-devices-list')?.textContent.includes('123 456 789'), { ms: 60000, what: 'this computer listed', describe });

  // An entry with a password.
  await s.wait(p.click('nav [data-view=book]'), 10000, 'Address book');
  await s.wait(p.click('#ab-add'), 5000, 'add');
  await s.wait(p.fill('#ab-f-alias', 'Office'), 5000, 'alias');
  await s.wait(p.fill('#ab-f-id', '111222333'), 5000, 'id');
  await s.wait(p.fill('#ab-f-notes', 'first'), 5000, 'notes');
  await s.wait(p.fill('#ab-f-password', 'secret-pw-42'), 5000, 'password');
  await s.wait(p.click('#ab-form button[type=submit]'), 5000, 'save');
  await s.waitInPage(p, () => document.querySelector('#ab-list')?.textContent.includes('password saved'), { what: 'the saved tile', describe });
  let d = await dump(server, 'anna@example.org');
  const blob = d.entries[0].vault_blob;
  assert.match(blob, /^[A-Za-z0-9_-]+$/);
  assert.ok(!Buffer.from(blob, 'base64url').toString('latin1').includes('secret-pw-42'), 'the server holds only the sealed form');
  assert.ok(!JSON.stringify((await server.requests()).map((r) => r.body)).includes('secret-pw-42'));

  // A tampered sealed part: that entry shows as broken.
  await server.control({ cmd: 'alter_blob', email: 'anna@example.org', device_id: '111222333' });
  await s.wait(p.click('nav [data-view=home]'), 5000, 'home');
  await s.wait(p.click('nav [data-view=book]'), 5000, 'book again');
  await s.waitInPage(p, () => document.querySelector('#ab-list')?.textContent.includes('entry could not be decrypted'), { what: 'the broken tile', describe });

  // Locked: a vault key that no longer opens signs in without keys; notes still save.
  d = await dump(server, 'anna@example.org');
  const tampered = d.entries[0].vault_blob;
  await server.control({ cmd: 'account', email: 'anna@example.org', wrapped: 'AQ' + 'A'.repeat(96) });
  const q = await openMain(s, server);
  await signIn(s, q, 'anna@example.org');
  await s.waitInPage(q, () => !document.querySelector('#acc-unlock').hidden, { ms: 90000, what: 'the unlock card', describe });
  assert.equal(await text(q, '#acc-unlock-error'), en['err.vault']);
  await s.wait(q.click('nav [data-view=book]'), 5000, 'book');
  await s.waitInPage(q, () => document.querySelector('#ab-list')?.textContent.includes('Office'), { what: 'the locked list', describe });
  await s.wait(q.click('#ab-list .tile button'), 5000, 'edit');
  assert.equal(await q.evaluate(() => document.querySelector('#ab-f-password').readOnly), true);
  await s.wait(q.fill('#ab-f-notes', 'edited while locked'), 5000, 'notes');
  await s.wait(q.click('#ab-form button[type=submit]'), 5000, 'save');
  await s.waitInPage(q, () => document.querySelector('#ab-form').hidden, { what: 'the form to close', describe });
  d = await dump(server, 'anna@example.org');
  assert.equal(d.entries[0].notes, 'edited while locked');
  assert.equal(d.entries[0].vault_blob, tampered, 'the sealed part went back unchanged');
  assert.equal(d.entries[0].version, 3);
});

test('parameters out of bounds: the sign-in fails and no login request is sent', { skip }, async (t) => {
  const s = files.scope(t);
  const server = await s.accountServer({ certs });
  await server.control({ cmd: 'kdf', email: 'cheap@example.org', kdf: { alg: 'argon2id', m: 8, t: 1, p: 1, salt: 'AAAAAAAAAAAAAAAAAAAAAA' } });
  const p = await openMain(s, server);
  await signIn(s, p, 'cheap@example.org');
  await s.waitInPage(p, () => !!document.querySelector('#acc-error')?.textContent, { what: 'the error line', describe });
  assert.equal(await text(p, '#acc-error'), en['err.unknown']);
  const paths = (await server.requests()).map((r) => r.path);
  assert.ok(paths.includes('/auth/prelogin'));
  assert.ok(!paths.includes('/auth/login'), 'no authentication key left the page');
  assert.equal(await p.evaluate(() => document.querySelector('#acc-panel').hidden), true);
});

test('second factor: turned on with the QR code, then a sign-in asks for the code', { skip }, async (t) => {
  const s = files.scope(t);
  const server = await s.accountServer({ certs });
  const p = await openMain(s, server);
  // Register mode with two different passwords asks nothing of the server.
  await s.wait(p.click('nav [data-view=account]'), 10000, 'Account');
  await s.wait(p.click('#acc-mode'), 5000, 'register mode');
  await s.wait(p.fill('#acc-email', 'tom@example.org'), 5000, 'e-mail');
  await s.wait(p.fill('#acc-password', PASSWORD), 5000, 'password');
  await s.wait(p.fill('#acc-password2', PASSWORD + '!'), 5000, 'repeat');
  await s.wait(p.click('#acc-submit'), 5000, 'submit');
  assert.equal(await text(p, '#acc-error'), en['unatt.mismatch']);
  assert.equal((await server.requests()).length, 0);
  await s.wait(p.fill('#acc-password2', PASSWORD), 5000, 'repeat');
  await s.wait(p.click('#acc-submit'), 5000, 'submit');
  await s.waitInPage(p, () => document.querySelector('#acc-signed-in')?.textContent.startsWith('Signed in as'), { ms: 120000, what: 'signed in', describe });
  await s.wait(p.click('#acc-twofa-btn'), 5000, 'turn on');
  await s.waitInPage(p, () => !document.querySelector('#acc-qr-block').hidden, { what: 'the QR block', describe });
  const qr = await p.evaluate(() => {
    const svg = document.querySelector('#acc-qr svg');
    return { path: svg?.querySelector('path')?.getAttribute('d')?.length ?? 0, scripts: document.querySelectorAll('#acc-qr script').length, secret: document.querySelector('#acc-twofa-secret').textContent };
  });
  assert.ok(qr.path > 100, 'the code is drawn');
  assert.equal(qr.scripts, 0);
  assert.equal(qr.secret, TEST_TOTP_SECRET.replace(/(.{4})(?=.)/g, '$1 '));
  await s.wait(p.fill('#acc-twofa-code', totpCode(TEST_TOTP_SECRET, Date.now() / 1000)), 5000, 'code');
  await s.wait(p.click('#acc-twofa-form button[type=submit]'), 5000, 'confirm');
  await s.waitInPage(p, () => document.querySelector('#acc-twofa-badge').textContent === 'on' && !document.querySelector('#acc-trusted').hidden,
    { what: '2FA on', describe });
  await s.wait(p.click('#acc-signout'), 5000, 'sign out');
  await s.waitInPage(p, () => !document.querySelector('#acc-signin').hidden, { what: 'the sign-in card' });
  await s.wait(p.fill('#acc-email', 'tom@example.org'), 5000, 'e-mail');
  await s.wait(p.fill('#acc-password', PASSWORD), 5000, 'password');
  await s.wait(p.click('#acc-submit'), 5000, 'submit');
  await s.waitInPage(p, () => !document.querySelector('#acc-totp-row').hidden, { ms: 90000, what: 'the code row', describe });
  await s.wait(p.fill('#acc-password', PASSWORD), 5000, 'password again');
  await s.wait(p.fill('#acc-totp', totpCode(TEST_TOTP_SECRET, Date.now() / 1000)), 5000, 'code');
  await s.wait(p.click('#acc-submit'), 5000, 'submit with code');
  await s.waitInPage(p, () => document.querySelector('#acc-trusted-list')?.textContent.includes('Desk'), { ms: 120000, what: 'the remembered device', describe });
});

test('computers: reclaim on the second click, list again 4 s later; 2FA while locked only asks to unlock', { skip }, async (t) => {
  const s = files.scope(t);
  const server = await s.accountServer({ certs });
  const p = await openMain(s, server);
  await signIn(s, p, 'rita@example.org', { register: true });
  await s.waitInPage(p, () => document.querySelector('#acc-devices-list')?.textContent.includes('this computer'),
    { ms: 120000, what: 'this computer listed', describe });
  await server.control({ cmd: 'device', email: 'rita@example.org', id: '555444333', name: 'Old laptop', online: false });
  await s.wait(p.click('nav [data-view=home]'), 5000, 'home');
  await s.wait(p.click('nav [data-view=account]'), 5000, 'account again');
  await s.waitInPage(p, () => document.querySelector('#acc-devices-list')?.textContent.includes('Old laptop'), { what: 'the old computer', describe });
  // The tile's first button: reclaim (an offline computer other than this one).
  const reclaim = p.locator('#acc-devices-list .tile', { hasText: 'Old laptop' }).locator('button').first();
  assert.equal(await reclaim.textContent(), en['acc.reclaim']);
  await s.wait(reclaim.click(), 5000, 'reclaim, first click');
  assert.equal(await reclaim.textContent(), 'Give this computer the ID 555 444 333? Click again');
  assert.ok(!(await server.requests()).some((r) => r.path.endsWith('/reclaim')), 'the first click only asks');
  await s.wait(reclaim.click(), 5000, 'reclaim, second click');
  const asked = Date.now();
  const req = await s.wait(server.waitFor((e) => e.ev === 'request' && e.method === 'POST' && e.path === '/devices/555444333/reclaim', 20000, 'the reclaim'), 25000, 'the reclaim');
  assert.deepEqual(JSON.parse(req.body), { temp_id: '123456789', device_key: 'ab'.repeat(32) });
  // The list is read again 4 s later: the temporary ID has left the account.
  await s.waitInPage(p, () => !document.querySelector('#acc-devices-list')?.textContent.includes('this computer'), { ms: 30000, what: 'the list again', describe });
  assert.ok(Date.now() - asked >= 3500, 'not before about 4 s');

  // Locked (the vault key does not open): turning on 2FA only shows the unlock card.
  await server.control({ cmd: 'account', email: 'rita@example.org', wrapped: 'AQ' + 'A'.repeat(96) });
  const q = await openMain(s, server);
  await signIn(s, q, 'rita@example.org');
  await s.waitInPage(q, () => !document.querySelector('#acc-unlock').hidden, { ms: 90000, what: 'the unlock card', describe });
  await q.evaluate(() => { document.querySelector('#acc-unlock').hidden = true; });
  const before = (await server.requests()).length;
  await s.wait(q.click('#acc-twofa-btn'), 5000, 'turn on 2FA');
  assert.equal(await q.evaluate(() => document.querySelector('#acc-unlock').hidden), false);
  assert.equal(await q.evaluate(() => document.activeElement?.id), 'acc-unlock-pw');
  assert.ok(!(await server.requests()).slice(before).some((r) => r.path === '/account/2fa/setup'));
});
