// The built main page in plain Chromium against the account fixture over
// HTTPS: an address-book entry opened while the vault is locked, unlocked
// from its password field, and saved with only its quality changed; saved
// again after another window changed it meanwhile; and unlocked while the
// book cannot be read again.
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

const EMAIL = 'ola@example.org';
const openMain = (s, server) => openMainOn(s, { context, pages }, server);

// A window that registered the account (so unlocked), in the Address book.
async function registeredBook(s, server) {
  const p = await openMain(s, server);
  await signIn(s, p, EMAIL, { register: true });
  await s.waitInPage(p, () => document.querySelector('#acc-signed-in')?.textContent === 'Signed in as ola@example.org',
    { ms: 120000, what: '"Signed in as …"', describe });
  await s.wait(p.click('nav [data-view=book]'), 10000, 'Address book');
  return p;
}

// Adds the computer Shop (444 555 666) with a saved password from the form.
async function addShop(s, p, { quality = null, notes = '' } = {}) {
  await s.wait(p.click('#ab-add'), 5000, 'add');
  await s.wait(p.fill('#ab-f-alias', 'Shop'), 5000, 'alias');
  await s.wait(p.fill('#ab-f-id', '444555666'), 5000, 'id');
  await s.wait(p.fill('#ab-f-notes', notes), 5000, 'notes');
  await s.wait(p.fill('#ab-f-password', 'pw-shop-7'), 5000, 'password');
  if (quality) await s.wait(p.selectOption('#ab-f-quality', quality), 5000, 'quality');
  await s.wait(p.click('#ab-form button[type=submit]'), 5000, 'save');
  await s.waitInPage(p, () => document.querySelector('#ab-list')?.textContent.includes('password saved'), { what: 'the saved tile', describe });
}

// A second window signed in while the vault key cannot be opened (locked),
// with the form of Shop open.
async function lockedEditor(s, server) {
  const wrapped = (await dump(server, EMAIL)).account.vault_key_wrapped;
  await server.control({ cmd: 'account', email: EMAIL, wrapped: 'AQ' + 'A'.repeat(96) });
  const q = await openMain(s, server);
  await signIn(s, q, EMAIL);
  await s.waitInPage(q, () => !document.querySelector('#acc-unlock').hidden, { ms: 90000, what: 'the unlock card', describe });
  await server.control({ cmd: 'account', email: EMAIL, wrapped });
  await s.wait(q.click('nav [data-view=book]'), 5000, 'book');
  await s.waitInPage(q, () => document.querySelector('#ab-list')?.textContent.includes('Shop'), { what: 'the locked list', describe });
  await s.wait(q.click('#ab-list .tile button'), 5000, 'edit');
  assert.deepEqual(await form(q), { password: '', readOnly: true, quality: '', qualityOff: true, error: '' });
  return q;
}

const form = (p) => p.evaluate(() => ({
  password: document.querySelector('#ab-f-password').value, readOnly: document.querySelector('#ab-f-password').readOnly,
  quality: document.querySelector('#ab-f-quality').value, qualityOff: document.querySelector('#ab-f-quality').disabled,
  error: document.querySelector('#ab-f-error').textContent,
}));

// Focusing the password field asks for the unlock, which is given the account password.
async function unlockFromPassword(s, q) {
  await s.wait(q.focus('#ab-f-password'), 5000, 'focus the password');
  await s.waitInPage(q, () => !document.querySelector('#ab-unlock').hidden, { what: 'the book unlock card', describe });
  await s.wait(q.fill('#ab-unlock-pw', PASSWORD), 5000, 'unlock password');
  await s.wait(q.click('#ab-unlock button[type=submit]'), 5000, 'unlock');
}

const saveAndSettle = async (s, p) => {
  await s.wait(p.click('#ab-form button[type=submit]'), 5000, 'save');
  await s.waitInPage(p, () => document.querySelector('#ab-form').hidden || document.querySelector('#ab-f-error').textContent !== '',
    { what: 'the save to end', describe });
};

const stored = async (server) => (await dump(server, EMAIL)).entries
  .map((e) => ({ version: e.version, notes: e.notes, blob: e.vault_blob }));

test('an entry opened while locked shows its secrets once unlocked, and a save keeps them', { skip }, async (t) => {
  const s = files.scope(t);
  const server = await s.accountServer({ certs });
  const p = await registeredBook(s, server);
  await addShop(s, p, { quality: 'speed' });
  const q = await lockedEditor(s, server);
  // The password field asks for the unlock; the open form then holds the entry's secrets.
  await unlockFromPassword(s, q);
  await s.waitInPage(q, () => !document.querySelector('#ab-f-password').readOnly, { ms: 90000, what: 'the unlock', describe });
  assert.deepEqual(await form(q), { password: 'pw-shop-7', readOnly: false, quality: 'speed', qualityOff: false, error: '' });
  assert.equal(await q.evaluate(() => document.activeElement?.id), 'ab-f-password');
  // Only the quality changes: the password stays sealed beside it.
  await s.wait(q.selectOption('#ab-f-quality', 'best'), 5000, 'quality');
  await s.wait(q.click('#ab-form button[type=submit]'), 5000, 'save');
  await s.waitInPage(q, () => document.querySelector('#ab-form').hidden, { what: 'the form to close', describe });
  await s.waitInPage(q, () => document.querySelector('#ab-list')?.textContent.includes('password saved'), { what: 'the tile with its password', describe });
  await s.wait(q.click('#ab-list .tile button'), 5000, 'edit again');
  assert.deepEqual(await form(q), { password: 'pw-shop-7', readOnly: false, quality: 'best', qualityOff: false, error: '' });
});

// The reload after the unlock reads the other window's version: the save
// must still be checked against the version the form was opened with.
test('a save after an unlock meets a change made meanwhile in another window', { skip }, async (t) => {
  const s = files.scope(t);
  const server = await s.accountServer({ certs });
  const p = await registeredBook(s, server);
  await addShop(s, p, { notes: 'old notes' });
  const q = await lockedEditor(s, server);
  await s.wait(p.click('#ab-list .tile button'), 5000, 'edit in the other window');
  await s.wait(p.fill('#ab-f-notes', 'new notes'), 5000, 'notes');
  const [{ blob }] = await stored(server);
  await saveAndSettle(s, p);
  assert.deepEqual(await stored(server), [{ version: 2, notes: 'new notes', blob }]);

  await unlockFromPassword(s, q);
  await s.waitInPage(q, () => !document.querySelector('#ab-f-password').readOnly, { ms: 90000, what: 'the unlock', describe });
  assert.deepEqual(await form(q), { password: 'pw-shop-7', readOnly: false, quality: '', qualityOff: false, error: '' });
  await saveAndSettle(s, q);
  assert.deepEqual(await stored(server), [{ version: 2, notes: 'new notes', blob }]);
  assert.deepEqual(await form(q), {
    password: 'pw-shop-7', readOnly: false, quality: '', qualityOff: false,
    error: 'This entry was changed on another computer. Refresh and try again.',
  });
});

// The unlock worked, but the form did not get the entry's secrets from the
// book read after it: the password and quality stay locked, and the form
// says why (a writable field would only lead to a save that asks for the
// unlock just given).
for (const row of [
  {
    why: 'the book cannot be read again',
    prepare: (s, server) => server.control({ cmd: 'fail_next', method: 'GET', path: '/addressbook', status: 429, error: 'rate_limited' }),
    error: 'Unlocked, but the address book could not be read again, so the password and quality stay locked in this form. '
      + '(Too many attempts. Please wait a while and try again.)',
    // The other fields still save, with the sealed part as it was.
    async after(s, q, server, blob) {
      await s.wait(q.fill('#ab-f-notes', 'edited after all'), 5000, 'notes');
      await s.wait(q.click('#ab-form button[type=submit]'), 5000, 'save');
      await s.waitInPage(q, () => document.querySelector('#ab-form').hidden, { what: 'the form to close', describe });
      assert.deepEqual(await stored(server), [{ version: 2, notes: 'edited after all', blob }]);
    },
  },
  {
    why: 'another window deleted the entry',
    async prepare(s, server, p) {
      await s.wait(p.click('#ab-list .tile button'), 5000, 'edit in the other window');
      await s.wait(p.click('#ab-f-delete'), 5000, 'delete');
      await s.wait(p.click('#ab-f-delete'), 5000, 'delete again');
      await s.waitInPage(p, () => document.querySelector('#ab-form').hidden, { what: 'the deletion', describe });
    },
    error: 'Not found. It may have been deleted.',
  },
  {
    why: 'another window removed its password',
    async prepare(s, server, p) {
      await s.wait(p.click('#ab-list .tile button'), 5000, 'edit in the other window');
      await s.wait(p.fill('#ab-f-password', ''), 5000, 'clear the password');
      await saveAndSettle(s, p);
      assert.deepEqual(await stored(server), [{ version: 2, notes: 'old notes', blob: null }]);
    },
    error: 'This entry was changed on another computer. Refresh and try again.',
  },
]) {
  test(`an unlock after which ${row.why} keeps the secrets locked in the form and says why`, { skip }, async (t) => {
    const s = files.scope(t);
    const server = await s.accountServer({ certs });
    const p = await registeredBook(s, server);
    await addShop(s, p, { notes: 'old notes' });
    const q = await lockedEditor(s, server);
    const [{ blob }] = await stored(server);
    await row.prepare(s, server, p);
    await unlockFromPassword(s, q);
    await s.waitInPage(q, () => document.querySelector('#ab-f-error').textContent !== '' || !document.querySelector('#ab-f-password').readOnly,
      { ms: 90000, what: 'the unlock', describe });
    assert.deepEqual(await form(q), { password: '', readOnly: true, quality: '', qualityOff: true, error: row.error });
    await row.after?.(s, q, server, blob);
  });
}
