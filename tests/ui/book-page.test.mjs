// The built main page in plain Chromium against the account fixture over
// HTTPS: an address-book entry opened while the vault is locked, unlocked
// from its password field, and saved with only its quality changed.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope } from '../support/harness.mjs';
import { builtPages, skipWithoutPage } from '../support/built_pages.mjs';
import { PASSWORD, describe, dump, openMainOn, signIn } from './account_support.mjs';

const skip = skipWithoutPage('index.html');
const files = fileScope();
let context, pages, certs;

before(async () => {
  if (skip) return;
  ({ pages, context, certs } = await builtPages(files, { pinned: true }));
});

const openMain = (s, server) => openMainOn(s, { context, pages }, server);

test('an entry opened while locked shows its secrets once unlocked, and a save keeps them', { skip }, async (t) => {
  const s = files.scope(t);
  const server = await s.accountServer({ certs });
  const p = await openMain(s, server);
  await signIn(s, p, 'ola@example.org', { register: true });
  await s.waitInPage(p, () => document.querySelector('#acc-signed-in')?.textContent === 'Signed in as ola@example.org',
    { ms: 120000, what: '"Signed in as …"', describe });
  await s.wait(p.click('nav [data-view=book]'), 10000, 'Address book');
  await s.wait(p.click('#ab-add'), 5000, 'add');
  await s.wait(p.fill('#ab-f-alias', 'Shop'), 5000, 'alias');
  await s.wait(p.fill('#ab-f-id', '444555666'), 5000, 'id');
  await s.wait(p.fill('#ab-f-password', 'pw-shop-7'), 5000, 'password');
  await s.wait(p.selectOption('#ab-f-quality', 'speed'), 5000, 'quality');
  await s.wait(p.click('#ab-form button[type=submit]'), 5000, 'save');
  await s.waitInPage(p, () => document.querySelector('#ab-list')?.textContent.includes('password saved'), { what: 'the saved tile', describe });
  const wrapped = (await dump(server, 'ola@example.org')).account.vault_key_wrapped;

  // A second window signs in while the vault key cannot be opened: locked.
  await server.control({ cmd: 'account', email: 'ola@example.org', wrapped: 'AQ' + 'A'.repeat(96) });
  const q = await openMain(s, server);
  await signIn(s, q, 'ola@example.org');
  await s.waitInPage(q, () => !document.querySelector('#acc-unlock').hidden, { ms: 90000, what: 'the unlock card', describe });
  await server.control({ cmd: 'account', email: 'ola@example.org', wrapped });
  await s.wait(q.click('nav [data-view=book]'), 5000, 'book');
  await s.waitInPage(q, () => document.querySelector('#ab-list')?.textContent.includes('Shop'), { what: 'the locked list', describe });
  await s.wait(q.click('#ab-list .tile button'), 5000, 'edit');
  const form = () => q.evaluate(() => ({
    password: document.querySelector('#ab-f-password').value, readOnly: document.querySelector('#ab-f-password').readOnly,
    quality: document.querySelector('#ab-f-quality').value, qualityOff: document.querySelector('#ab-f-quality').disabled,
  }));
  assert.deepEqual(await form(), { password: '', readOnly: true, quality: '', qualityOff: true });
  // The password field asks for the unlock; the open form then holds the entry's secrets.
  await s.wait(q.focus('#ab-f-password'), 5000, 'focus the password');
  await s.waitInPage(q, () => !document.querySelector('#ab-unlock').hidden, { what: 'the book unlock card', describe });
  await s.wait(q.fill('#ab-unlock-pw', PASSWORD), 5000, 'unlock password');
  await s.wait(q.click('#ab-unlock button[type=submit]'), 5000, 'unlock');
  await s.waitInPage(q, () => !document.querySelector('#ab-f-password').readOnly, { ms: 90000, what: 'the unlock', describe });
  assert.deepEqual(await form(), { password: 'pw-shop-7', readOnly: false, quality: 'speed', qualityOff: false });
  assert.equal(await q.evaluate(() => document.activeElement?.id), 'ab-f-password');
  // Only the quality changes: the password stays sealed beside it.
  await s.wait(q.selectOption('#ab-f-quality', 'best'), 5000, 'quality');
  await s.wait(q.click('#ab-form button[type=submit]'), 5000, 'save');
  await s.waitInPage(q, () => document.querySelector('#ab-form').hidden, { what: 'the form to close', describe });
  await s.waitInPage(q, () => document.querySelector('#ab-list')?.textContent.includes('password saved'), { what: 'the tile with its password', describe });
  await s.wait(q.click('#ab-list .tile button'), 5000, 'edit again');
  assert.deepEqual(await form(), { password: 'pw-shop-7', readOnly: false, quality: 'best', qualityOff: false });
});
