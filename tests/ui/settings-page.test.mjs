// The built main page's Settings view and about box in plain Chromium,
// against the simulated native side: what each control sends and shows,
// the Mac-only permission card, and the parts that need the program.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, root } from '../support/harness.mjs';
import { builtPages, openMainPage, skipWithoutPage } from '../support/built_pages.mjs';

const skip = skipWithoutPage('index.html');
const de = JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'de.json'), 'utf8'));

const files = fileScope();
let context, pages;
before(async () => {
  if (skip) return;
  ({ pages, context } = await builtPages(files));
});

const devConfig = () => JSON.parse(localStorage.getItem('tqv.dev.config'));

// The main page in English with a fresh simulated side, on its Settings view.
async function settingsPage(s, { before } = {}) {
  const p = await openMainPage(s, { context, pages }, {
    'tqv.dev.config': {
      device_id: '123456789', name: 'Web', has_password: false, signal_url: 'wss://elsewhere.test/ws', force_relay: false,
      scam_warning_seen: false, mock: true, autostart: false, autostart_available: false, allow_own_devices: true,
      allow_own_device_files: false, key: 'ab'.repeat(32),
    },
  });
  await s.waitInPage(p, () => document.querySelector('#set-name').value === 'Web', { what: 'the name field filled' });
  if (before) await before(p);
  await s.wait(p.click('nav [data-view=settings]'), 10000, 'opening Settings');
  return p;
}

const text = (p, s, sel) => s.evaluate(p, (q) => document.querySelector(q).textContent, sel);
const toastShows = (s, p, want) => s.waitInPage(p, (w) => {
  const t = document.querySelector('#toast');
  return t.classList.contains('show') && t.textContent === w;
}, { arg: want, what: `the toast "${want}"` });

test('name, switches, server and quality go to their stores and say so', { skip }, async (t) => {
  const s = files.scope(t);
  const p = await settingsPage(s);
  assert.equal(await s.evaluate(p, () => document.querySelector('#set-name').maxLength), 64);
  assert.equal(await s.evaluate(p, () => document.querySelector('#set-server').spellcheck), false);

  await s.wait(p.fill('#set-name', 'Büro <i>1</i>'), 5000, 'typing a name');
  await s.wait(p.click('#set-name-save'), 5000, 'saving the name');
  await toastShows(s, p, 'Name saved');
  assert.equal((await s.evaluate(p, devConfig)).name, 'Büro <i>1</i>');
  assert.equal(await s.evaluate(p, () => document.querySelector('#device-name').textContent), 'Büro <i>1</i>');
  assert.equal(await s.evaluate(p, () => document.querySelector('#device-name').children.length), 0, 'the name stays text');

  for (const [box, key, want] of [['#set-relay', 'force_relay', true], ['#sec-own-devices', 'allow_own_devices', false],
    ['#sec-own-files', 'allow_own_device_files', true]]) {
    if (box === '#set-relay') await s.wait(p.click('#adv summary'), 5000, 'opening the advanced section');
    await s.wait(p.click(box), 5000, `clicking ${box}`);
    await toastShows(s, p, 'Saved');
    assert.equal((await s.evaluate(p, devConfig))[key], want, key);
  }

  await s.wait(p.fill('#set-server', 'wss://mine.test/ws'), 5000, 'typing a server');
  await s.wait(p.click('#set-server-save'), 5000, 'saving the server');
  await toastShows(s, p, 'Server address saved');
  assert.equal((await s.evaluate(p, devConfig)).signal_url, 'wss://mine.test/ws');
  await s.wait(p.click('#set-server-reset'), 5000, 'restoring the default');
  await s.waitInPage(p, () => /^wss:\/\/[^/]+\/ws$/.test(document.querySelector('#set-server').value)
    && document.querySelector('#set-server').value !== 'wss://mine.test/ws', { what: 'the default address in the field' });
  const reset = (await s.evaluate(p, devConfig)).signal_url;
  assert.equal(await s.evaluate(p, () => document.querySelector('#set-server').value), reset);
  assert.notEqual(reset, 'wss://mine.test/ws');

  assert.deepEqual(await s.evaluate(p, () => [...document.querySelector('#set-quality').options].map((o) => [o.value, o.text])),
    [['auto', 'Auto'], ['best', 'Best quality'], ['balanced', 'Balanced'], ['speed', 'Speed']]);
  await s.wait(p.selectOption('#set-quality', 'speed'), 5000, 'choosing speed');
  await toastShows(s, p, 'Saved');
  assert.equal(await s.evaluate(p, () => localStorage.getItem('tqv.quality')), 'speed');
  assert.equal(await s.evaluate(p, () => document.querySelector('#autostart-row').hidden), true, 'no start at login here');
});

test('the password card: mismatch, too short, set, remove', { skip }, async (t) => {
  const s = files.scope(t);
  const p = await settingsPage(s);
  const card = () => s.evaluate(p, () => [document.querySelector('#pw-state').textContent,
    document.querySelector('#pw-save').textContent, document.querySelector('#pw-clear').hidden,
    document.querySelector('#pw-dot').className, document.querySelector('#pw-error').textContent]);
  assert.deepEqual(await card(), ['No password set - access only after you approve it', 'Set password', true, 'dot', '']);

  const submit = async (a, b) => {
    await s.wait(p.fill('#pw-new', a), 5000, 'the first field');
    await s.wait(p.fill('#pw-repeat', b), 5000, 'the second field');
    await s.wait(p.click('#pw-save'), 5000, 'saving');
  };
  await submit('abcdefgh', 'abcdefgX');
  await s.waitInPage(p, () => document.querySelector('#pw-error').textContent === 'The passwords do not match', { what: 'the mismatch' });
  await submit('abcdefg', 'abcdefg');
  await s.waitInPage(p, () => document.querySelector('#pw-error').textContent === 'The password must have at least 8 characters',
    { what: 'the short password refused' });
  assert.equal(await s.evaluate(p, () => document.querySelector('#pw-new').value), 'abcdefg', 'the field keeps its text');
  assert.equal((await s.evaluate(p, devConfig)).has_password, false);

  await submit('abcdefgh', 'abcdefgh');
  await toastShows(s, p, 'Password saved');
  assert.deepEqual(await card(), ['A password is set', 'Change password', false, 'dot ok', '']);
  assert.deepEqual(await s.evaluate(p, () => [document.querySelector('#pw-new').value, document.querySelector('#pw-repeat').value]), ['', '']);

  // Saving two empty fields keeps the password.
  await submit('', '');
  await s.waitInPage(p, () => document.querySelector('#pw-error').textContent === 'The password must have at least 8 characters',
    { what: 'empty fields refused' });
  assert.equal((await s.evaluate(p, devConfig)).has_password, true);

  await s.wait(p.click('#pw-clear'), 5000, 'removing');
  await toastShows(s, p, 'Password removed');
  assert.deepEqual((await card()).slice(0, 4), ['No password set - access only after you approve it', 'Set password', true, 'dot']);
  assert.equal((await s.evaluate(p, devConfig)).has_password, false);
});

test('the permission card only for a Mac user agent, read at start and translated', { skip }, async (t) => {
  const s = files.scope(t);
  const p = await settingsPage(s, {
    before: async (page) => assert.equal(await s.evaluate(page, () => document.querySelector('#perm-banner').hidden), true,
      'no reading at start off a Mac'),
  });
  assert.equal(await s.evaluate(p, () => document.querySelector('#card-osperm').hidden), true);
  // Showing the view reads the permissions (on any agent); the missing one
  // reaches the Connections view's banner.
  await s.waitInPage(p, () => !document.querySelector('#perm-banner').hidden, { what: 'the banner after the reading' });
  assert.match(await text(p, s, '#perm-banner-text'), /Screen Recording/);
  assert.doesNotMatch(await text(p, s, '#perm-banner-text'), /Accessibility/);

  const cdp = await s.wait(context.newCDPSession(p), 5000, 'a CDP session');
  await s.wait(cdp.send('Emulation.setUserAgentOverride', { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Test' }), 5000, 'the Mac agent');
  await s.wait(p.reload(), 20000, 'reload');
  await s.waitInPage(p, () => document.querySelector('#osperm-screen-text').textContent.startsWith('Missing'),
    { what: 'the start reading on a Mac agent' });
  assert.equal(await s.evaluate(p, () => document.querySelector('#card-osperm').hidden), false);
  assert.deepEqual(await s.evaluate(p, () => [document.querySelector('#osperm-screen-dot').className,
    document.querySelector('#osperm-ax-dot').className, document.querySelector('#osperm-ax-text').textContent]),
  ['dot bad', 'dot ok', 'Granted']);
  assert.deepEqual(await s.evaluate(p, () => [...document.querySelectorAll('#card-osperm [data-open]')].map((b) => b.dataset.open)),
    ['screen_recording', 'accessibility']);
  // Re-translated with the rest of the page.
  await s.wait(p.click('nav [data-view=settings]'), 10000, 'opening Settings');
  await s.wait(p.selectOption('#lang', 'de'), 5000, 'choosing Deutsch');
  await s.waitInPage(p, (w) => document.querySelector('#osperm-ax-text').textContent === w,
    { arg: de['osperm.granted'], what: 'the state in German' });
  assert.equal(await text(p, s, '#osperm-screen-text'), de['osperm.missing']);
});

test('the about box and the test card in a plain browser', { skip }, async (t) => {
  const s = files.scope(t);
  const p = await settingsPage(s);
  assert.deepEqual(await s.evaluate(p, () => ['#version-link', '#about-version', '#about-built', '#about-signed', '#about-updates']
    .map((q) => document.querySelector(q).textContent)), ['Version 0.1.12', '0.1.12', '-', 'Unsigned (test build)', 'Not checked yet']);
  assert.equal(await s.evaluate(p, () => document.querySelector('#version-link').title), 'Click to copy the version details');
  assert.equal(await s.evaluate(p, () => document.querySelector('#about-check').disabled), true, 'no update check in a browser');
  assert.equal(await s.evaluate(p, () => document.querySelector('#update-overlay').hidden), true);

  // The simulated side has no release notes.
  await s.wait(p.click('#about-notes-btn'), 5000, "what's new");
  await s.waitInPage(p, () => !document.querySelector('#about-notes').hidden, { what: 'the notes block' });
  assert.equal(await text(p, s, '#about-notes'), "Couldn't load release notes");
  await s.wait(p.click('#about-notes-btn'), 5000, "what's new again");
  await s.waitInPage(p, () => document.querySelector('#about-notes').hidden, { what: 'the notes block closed' });

  await s.wait(p.click('#version-link'), 5000, 'the version link');
  await toastShows(s, p, 'Version details copied');

  assert.equal(await s.evaluate(p, () => document.querySelector('#card-dev').hidden), false, 'the test card with mock');
  const popup = p.waitForEvent('popup', { timeout: 10000 });
  await s.wait(p.click('#dev-sim'), 5000, 'simulating a call');
  const accept = await s.wait(popup, 10000, 'the accept window');
  s.defer(() => accept.close().catch(() => {}));
  const url = new URL(accept.url());
  assert.equal(url.pathname, '/accept.html');
  assert.equal(url.searchParams.get('from_id'), '987654321');
  assert.ok(url.searchParams.get('session').startsWith('dev-'));
});
