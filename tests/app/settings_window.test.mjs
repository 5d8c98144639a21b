// The main window's Settings view and about box in the test program on a
// private display: the name and the unattended password reach the program's
// files, the about box shows the program's answer and follows a check, and
// an "update-state" event covers the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, root } from '../support/harness.mjs';
import { readJson, skip, until, updateLog } from './app_support.mjs';

const files = fileScope();

// The main page in English on its Settings view.
async function settings(s) {
  const signal = await s.signalServer();
  const app = await s.app({ signalUrl: signal.url });
  const page = await app.page();
  await app.waitInPage(page, "document.querySelector('#set-name').value !== ''", { what: 'the settings filled' });
  await page.evaluate(`(() => {
    const lang = document.querySelector('#lang');
    lang.value = 'en';
    lang.dispatchEvent(new Event('change'));
    document.querySelector('nav [data-view=settings]').click();
  })()`);
  await app.waitInPage(page, "document.documentElement.lang === 'en' && !document.querySelector('#view-settings').hidden",
    { what: 'Settings in English' });
  // The about box and the overlay start once the account is restored; the
  // about_info answer comes after the overlay's subscription was answered.
  // Until then the date reads "-" (and nothing before the box is started).
  await app.waitInPage(page, "!['', '-'].includes(document.querySelector('#about-built').textContent)", { what: 'the about_info answer' });
  return { app, page, signal };
}

const textOf = (page, sel) => page.evaluate(`document.querySelector(${JSON.stringify(sel)}).textContent`);

// Types into a field the way a user does (value and an input event).
const type = (page, sel, value) => page.evaluate(`(() => {
  const el = document.querySelector(${JSON.stringify(sel)});
  el.value = ${JSON.stringify(value)};
  el.dispatchEvent(new Event('input', { bubbles: true }));
})()`);
const click = (page, sel) => page.evaluate(`document.querySelector(${JSON.stringify(sel)}).click()`);

test('the name and the unattended password reach config.json and identity.json', { skip }, async (t) => {
  const s = files.scope(t);
  const { app, page, signal } = await settings(s);
  // Advanced names the server this run talks to (the run's own, never
  // stored) beside the stored address in the field.
  assert.deepEqual(await page.evaluate(`(() => {
    const inUse = document.querySelector('#server-in-use');
    return inUse && [inUse.hidden, document.querySelector('#server-in-use-url').textContent];
  })()`), [false, signal.url], 'the address in use is shown');
  assert.notEqual(await page.evaluate("document.querySelector('#set-server').value"), signal.url, 'the field keeps the stored one');
  const configPath = join(app.dataDir, 'config.json');
  const before = readJson(configPath)?.name;
  assert.ok(before, 'the program wrote a name');
  // A test instance offers no start at login, runs no simulation and is no Mac.
  assert.deepEqual(await page.evaluate("['#autostart-row', '#card-dev', '#card-osperm'].map((q) => document.querySelector(q).hidden)"),
    [true, true, true]);

  await type(page, '#set-name', '');
  await click(page, '#set-name-save');
  await app.waitInPage(page, "document.querySelector('#conn-error').textContent === 'The name must be 1 to 64 characters long'",
    { what: 'the name length error' });
  assert.equal(await page.evaluate("document.querySelector('#set-name').value"), '', 'the field keeps its text');
  assert.equal(readJson(configPath)?.name, before);

  await type(page, '#set-name', 'Büro 7');
  await click(page, '#set-name-save');
  await until(() => readJson(configPath)?.name === 'Büro 7', 10000, 'the name in config.json');
  await app.waitInPage(page, "document.querySelector('#conn-error').textContent === ''", { what: 'the error line emptied' });
  assert.equal(await textOf(page, '#device-name'), 'Büro 7');

  const identityPath = join(app.dataDir, 'identity.json');
  const setPassword = async (pw) => {
    await type(page, '#pw-new', pw);
    await type(page, '#pw-repeat', pw);
    await click(page, '#pw-save');
  };
  await setPassword('1234567');
  await app.waitInPage(page, "document.querySelector('#pw-error').textContent === 'The password must have at least 8 characters'",
    { what: 'the short password refused' });
  assert.equal(readJson(identityPath)?.unattended_password_hash ?? null, null);

  await setPassword('12345678');
  await app.waitInPage(page, "document.querySelector('#pw-state').textContent === 'A password is set'", { what: 'the password set' });
  const hash = readJson(identityPath)?.unattended_password_hash;
  assert.match(hash, /^\$argon2id\$/);
  assert.ok(!JSON.stringify(readJson(identityPath)).includes('12345678'), 'no password in clear');
  assert.deepEqual(await page.evaluate("[document.querySelector('#pw-save').textContent, document.querySelector('#pw-clear').hidden]"),
    ['Change password', false]);
});

test('the about box shows the program\'s answer and follows a check', { skip }, async (t) => {
  const s = files.scope(t);
  const { app, page } = await settings(s);
  assert.equal(await textOf(page, '#about-version'), '0.1.12');
  assert.equal(await textOf(page, '#about-signed'), 'Unsigned (test build)');
  assert.equal(await textOf(page, '#version-link'), 'Version 0.1.12');

  // The program checks once at start (the build's update hosts do not
  // resolve here): a click during that check would start nothing.
  const checks = () => updateLog(app.dataDir).split('\n').filter((l) => l.includes('sprawdzenie nieudane')).length;
  await until(() => checks() >= 1, 60000, 'the check at start to end');
  await app.waitInPage(page, "!document.querySelector('#about-check').disabled", { what: 'the check button enabled' });
  // Every text the state line takes from here on.
  await page.evaluate(`(() => {
    window.aboutStates = [document.querySelector('#about-updates').textContent];
    new MutationObserver(() => window.aboutStates.push(document.querySelector('#about-updates').textContent))
      .observe(document.querySelector('#about-updates'), { childList: true, characterData: true, subtree: true });
  })()`);
  await click(page, '#about-check');
  const states = await app.waitInPage(page, `(() => {
    const s = window.aboutStates;
    const at = s.indexOf('Checking...');
    return at >= 0 && s.slice(at + 1).some((x) => x === 'Up to date' || x === 'Could not check for updates') && s;
  })()`, { ms: 60000, what: 'the check to go through checking to its end' });
  // The state goes out before the log line is written.
  await until(() => checks() === 2, 10000, `the click's check in update.log (states ${JSON.stringify(states)})`);
  await app.waitInPage(page, "!document.querySelector('#about-check').disabled", { what: 'the check button enabled again' });
});

// The program's channel delivers "update-state" to the page as the update
// job would; its index among the bridge's signals is not known here, and
// the others ignore an event's arguments (no call has such an id).
const deliver = (page, name, payload) => page.evaluate(`(() => {
  const t = window.qt.webChannelTransport;
  for (let signal = 0; signal < 64; signal++) {
    t.onmessage({ data: JSON.stringify({ type: 1, object: 'bridge', signal, args: [${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(payload))}] }) });
  }
})()`);

test('an update-state countdown and download cover the window with the percentage', { skip }, async (t) => {
  const s = files.scope(t);
  const { app, page } = await settings(s);
  assert.equal(await page.evaluate("document.querySelector('#update-overlay').hidden"), true);
  const overlay = "[document.querySelector('#update-overlay').hidden, document.querySelector('#update-title').textContent, " +
    "document.querySelector('#update-text').textContent, document.querySelector('#update-bar').hidden, document.querySelector('#update-bar').value]";

  await deliver(page, 'update-state', { phase: 'countdown', version: '0.1.13', s: 9 });
  await app.waitInPage(page, "!document.querySelector('#update-overlay').hidden", { what: 'the overlay' });
  assert.deepEqual(await page.evaluate(overlay), [false, 'Updating to version 0.1.13',
    'A remote session is active. The app will update and restart in 9 s; the connection will come back on its own.', true, 0]);
  // A change of language while it shows writes it again in the new language, and back.
  const de = JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'de.json'), 'utf8'));
  const pickLanguage = (lang) => page.evaluate(`(localStorage.setItem('tqv.lang', ${JSON.stringify(lang)}),
    window.dispatchEvent(new StorageEvent('storage', { key: 'tqv.lang', newValue: ${JSON.stringify(lang)} })), true)`);
  await pickLanguage('de');
  assert.deepEqual(await page.evaluate(overlay), [false, de['upd.title'].replace('{v}', '0.1.13'), de['upd.countdown'].replace('{s}', '9'), true, 0]);
  await pickLanguage('en');

  await deliver(page, 'update-state', { phase: 'downloading', version: '0.1.13', progress: 0.456 });
  await app.waitInPage(page, "document.querySelector('#update-text').textContent === 'Downloading update... 46%'", { what: '46 %' });
  const [, , , barHidden, value] = await page.evaluate(overlay);
  assert.equal(barHidden, false);
  assert.ok(Math.abs(value - 0.456) < 1e-6, `bar ${value}`);
  // Covers the whole window, above the views.
  const box = await page.evaluate(`(() => {
    const r = document.querySelector('#update-overlay').getBoundingClientRect();
    const hit = document.elementFromPoint(innerWidth / 2, 20);
    return [r.width === innerWidth && r.height === innerHeight, document.querySelector('#update-overlay').contains(hit)];
  })()`);
  assert.deepEqual(box, [true, true]);

  await deliver(page, 'update-state', { phase: 'failed', version: '0.1.13' });
  await app.waitInPage(page, "document.querySelector('#update-text').textContent === 'The update failed. Please try again later.'",
    { what: 'the failure' });
  await app.waitInPage(page, "document.querySelector('#update-overlay').hidden", { ms: 8000, what: 'the overlay to go after 5 s' });
});
