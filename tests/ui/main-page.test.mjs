// The main window's page in plain Chromium against the simulated native
// side: the connect field and form, the tiles with presence from a stand-in
// account server (Playwright's request routing), and the host events.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope } from '../support/harness.mjs';
import { builtPages, openMainPage, skipWithoutPage } from '../support/built_pages.mjs';

const skip = skipWithoutPage('index.html');
const OWN = '555666777';
const DAY = 86400 * 1000;
const PRESENCE_URL = 'https://remote.farlin.invalid/api/presence';

const files = fileScope();
let context, pages, certs;
before(async () => {
  if (skip) return;
  ({ pages, context, certs } = await builtPages(files, { pinned: true }));
});

// The main page with this computer's ID, English texts and the given lists;
// presence(targets) answers the presence requests (null: the server is down).
async function mainPage(s, { recent = [], favorites = [], presence = null } = {}) {
  const asked = [];
  const p = await openMainPage(s, { context, pages }, {
    'tqv.dev.config': { device_id: OWN, name: 'Desk', key: 'ab'.repeat(32) }, 'tqv.recent': recent, 'tqv.favorites': favorites,
  }, {
    beforeLoad: (page) => page.route(PRESENCE_URL, async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      asked.push(body);
      const results = presence ? presence(body.targets) : null;
      if (!results) return route.abort();
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ results }) });
    }),
  });
  await s.waitInPage(p, () => document.querySelector('#device-id').textContent === '555 666 777', { what: 'the own ID' });
  return { p, asked };
}

const tiles = (sel) => [...document.querySelectorAll(sel + ' .tile')].map((el) => ({
  id: el.dataset.id, kind: el.dataset.kind,
  first: el.querySelector('.tile-first')?.textContent, second: el.querySelector('.tile-second')?.textContent,
  light: el.querySelector('.light')?.className ?? null, merged: el.querySelector('.tile-merged span')?.textContent ?? null,
}));

// The viewer tabs that opened while fn ran (the simulated open_viewer opens
// one): waits for `expected` tabs and their addresses, then a little longer
// for a tab too many.
async function viewerTabs(s, fn, expected = 1) {
  const opened = [];
  const onPage = (pg) => opened.push(pg);
  context.on('page', onPage);
  try {
    await fn();
    const deadline = Date.now() + 15000;
    while (opened.length < expected && Date.now() < deadline) await s.wait(delay(50), 1000, 'a tab');
    await s.wait(delay(800), 2000, 'a tab too many');
  } finally {
    context.off('page', onPage);
  }
  const urls = [];
  for (const pg of opened) {
    await s.wait(pg.waitForURL(/viewer\.html/), 15000, 'the viewer address').catch(() => {});
    const u = new URL(pg.url());
    urls.push(u.pathname + u.search);
    await pg.close().catch(() => {});
  }
  return urls;
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

test('the connect field groups IDs, reports bad and own targets, and opens a viewer', { skip }, async (t) => {
  const s = files.scope(t);
  const { p } = await mainPage(s);
  const value = () => document.querySelector('#target').value;
  const error = () => document.querySelector('#connect-error').textContent;

  await s.wait(p.type('#target', '1234567890'), 10000, 'typing an ID');
  assert.equal(await s.evaluate(p, value), '123 456 789');
  assert.equal(await s.evaluate(p, () => document.querySelector('#fav-toggle').hidden), false);
  assert.equal(await s.evaluate(p, () => document.querySelector('#fav-toggle').textContent), '☆ Favorite');

  await s.wait(p.fill('#target', ''), 10000, 'clearing');
  await s.wait(p.type('#target', '12'), 10000, 'typing a partial ID');
  assert.equal(await s.evaluate(p, () => document.querySelector('#fav-toggle').hidden), true);
  assert.deepEqual(await viewerTabs(s, () => p.click('#connect-form button[type=submit]'), 0), []);
  assert.equal(await s.evaluate(p, error), 'Enter a 9-digit ID');

  await s.wait(p.fill('#target', ''), 10000, 'clearing');
  await s.wait(p.type('#target', '555666777'), 10000, 'typing the own ID');
  assert.equal(await s.evaluate(p, error), '', 'typing empties the error line');
  assert.deepEqual(await viewerTabs(s, () => p.press('#target', 'Enter'), 0), []);
  assert.equal(await s.evaluate(p, error), 'That is the ID of this computer');

  await s.wait(p.fill('#target', ''), 10000, 'clearing');
  await s.wait(p.type('#target', 'Anna'), 10000, 'typing an alias');
  assert.equal(await s.evaluate(p, value), 'Anna');
  await s.evaluate(p, () => { document.querySelector('details').open = true; });
  await s.wait(p.fill('#message', '  hello  '), 10000, 'a message');
  const urls = await viewerTabs(s, () => p.press('#target', 'Enter'));
  assert.deepEqual(urls, ['/viewer.html?target=anna@fl']);
  assert.equal(await s.evaluate(p, () => document.querySelector('#message').value), '', 'the message is sent once');

  // The favourite button adds the typed ID, which shows as a tile.
  await s.wait(p.fill('#target', ''), 10000, 'clearing');
  await s.wait(p.type('#target', '987654321'), 10000, 'typing an ID');
  await s.wait(p.click('#fav-toggle'), 10000, 'the favourite button');
  assert.equal(await s.evaluate(p, () => document.querySelector('#fav-toggle').textContent), '★ In favorites');
  assert.deepEqual((await s.evaluate(p, tiles, '#favorites')).map((x) => [x.id, x.kind, x.first, x.second]),
    [['987654321', 'favorite', '987 654 321', 'Favorite']]);
  assert.equal(await s.evaluate(p, () => document.querySelector('#favorites-empty').hidden), true);
});

test('tiles: presence lights, stale entries, a new ID replaced, and a click opens one viewer', { skip }, async (t) => {
  const s = files.scope(t);
  const now = Date.now();
  const recent = [
    { id: '111111111', at: now - 60000 },
    { id: '222222222', at: now - 31 * DAY }, // stale unless presence saw it
    { id: '333333333', at: now - 31 * DAY }, // stale for good
    { id: OWN, at: now - 1000 }, // this computer is never listed
  ];
  const favorites = [{ id: '444444444', at: now - DAY, label: 'Mum <b>' }];
  const presence = (targets) => targets.map((target) => ({
    '111111111': { target, online: true, last_seen: null },
    '444444444': { target, online: false, last_seen: null, merged_into: '999888777' },
  }[target] || { target, online: null }));
  const { p, asked } = await mainPage(s, { recent, favorites, presence });
  await s.waitInPage(p, (sel) => document.querySelector(sel + ' .light'), { arg: '#recent', what: 'presence lights' });
  assert.deepEqual(asked[0].targets, ['444444444', '111111111']);
  assert.equal(asked[0].device_id, OWN);
  assert.equal(asked[0].device_key, 'ab'.repeat(32));

  const shownRecent = await s.evaluate(p, tiles, '#recent');
  assert.deepEqual(shownRecent.map((x) => x.id), ['111111111']);
  assert.match(shownRecent[0].second, /^today \d\d:\d\d · available$/);
  assert.equal(shownRecent[0].light, 'light on');
  // The light glows a few times, then stands: on the host, a window that
  // repaints without end is a screen change a running session must encode.
  const endless = await s.evaluate(p, () => document.getAnimations()
    .filter((a) => !Number.isFinite(a.effect.getComputedTiming().endTime)).map((a) => a.animationName || String(a)));
  assert.deepEqual(endless, [], 'no animation without an end');
  const fav = (await s.evaluate(p, tiles, '#favorites'))[0];
  assert.deepEqual([fav.first, fav.second, fav.light], ['Mum <b>', '444 444 444 · unavailable', 'light off']);
  assert.equal(fav.merged, 'This computer has a new ID: 999 888 777');
  // The ID in the note is one unit that never wraps.
  assert.deepEqual(await s.evaluate(p, () => {
    const id = document.querySelector('#favorites .tile-merged .tile-id');
    return id && [id.textContent, getComputedStyle(id).whiteSpace];
  }), ['999 888 777', 'nowrap']);

  // "Replace" moves the favourite to the new ID.
  await s.wait(p.click('#favorites .tile-merged button'), 10000, 'Replace');
  assert.deepEqual(await s.evaluate(p, () => JSON.parse(localStorage.getItem('tqv.favorites')).map((e) => [e.id, e.label])),
    [['999888777', 'Mum <b>']]);
  await s.waitInPage(p, () => document.querySelector('#favorites .tile')?.dataset.id === '999888777', { what: 'the replaced tile' });

  // Two clicks within a second open one viewer tab. Both are clicked in one
  // go in the page: once the viewer tab is in front, the main page is a
  // background tab whose timers Chromium may hold back for a second.
  const urls = await viewerTabs(s, () => s.evaluate(p, () => {
    const el = document.querySelector('#recent .tile .tile-text');
    el.click();
    el.click();
  }));
  assert.deepEqual(urls, ['/viewer.html?target=111111111']);

  // The star of a recent tile makes it a favourite; its ✕ removes the entry.
  await s.wait(p.click('#recent .tile .star'), 10000, 'the star');
  assert.deepEqual((await s.evaluate(p, tiles, '#favorites')).map((x) => x.id), ['999888777', '111111111']);
  await s.wait(p.click('#recent .tile [title="Remove from the list"]'), 10000, 'remove');
  assert.deepEqual(await s.evaluate(p, tiles, '#recent'), []);
  assert.equal(await s.evaluate(p, () => document.querySelector('#recent-empty').hidden), false);

  // Another window records a connection: the storage event redraws the list.
  const other = await s.page(context, pages.url('/index.html'));
  await s.evaluate(other, (at) => localStorage.setItem('tqv.recent', JSON.stringify([{ id: 'anna@fl', at }])), Date.now());
  await s.waitInPage(p, () => document.querySelector('#recent .tile')?.dataset.id === 'anna@fl', { what: 'the storage event' });
});

test('a favourite is renamed from its tile, and a label of blanks removes the label', { skip }, async (t) => {
  const s = files.scope(t);
  const { p } = await mainPage(s, { favorites: [{ id: '444444444', at: Date.now() }] });
  await s.wait(p.click('#favorites [title="Rename"]'), 10000, 'rename');
  await s.wait(p.fill('#favorites .tile-label', '  Office  '), 10000, 'label');
  await s.wait(p.press('#favorites .tile-label', 'Enter'), 10000, 'Enter');
  await s.waitInPage(p, () => document.querySelector('#favorites .tile-first')?.textContent === 'Office', { what: 'the label' });
  assert.equal(await s.evaluate(p, () => document.querySelector('#favorites .tile-second').textContent), '444 444 444');
  await s.wait(p.click('#favorites [title="Rename"]'), 10000, 'rename');
  await s.wait(p.fill('#favorites .tile-label', '   '), 10000, 'blank label');
  await s.wait(p.press('#favorites .tile-label', 'Enter'), 10000, 'Enter');
  await s.waitInPage(p, () => document.querySelector('#favorites .tile-second')?.textContent === 'Favorite', { what: 'no label' });
  assert.deepEqual(await s.evaluate(p, () => JSON.parse(localStorage.getItem('tqv.favorites'))[0].label), undefined);
});

test('host events: registered shows the ID and alias, disconnects and missing permissions show', { skip }, async (t) => {
  const s = files.scope(t);
  const p = await openMainPage(s, { context, pages }, { 'tqv.dev.config': { device_id: null, name: 'Desk', key: 'ab'.repeat(32) } });
  await s.waitInPage(p, () => document.querySelector('#server-text').textContent === 'Connecting...', { what: 'connecting' });
  assert.equal(await s.evaluate(p, () => document.querySelector('#device-id').textContent), '--- --- ---');
  const emit = (ev) => window.dispatchEvent(new CustomEvent('tqv-host-event', { detail: ev }));
  await s.evaluate(p, emit, { type: 'registered', id: '123456789', alias: 'desk.pc@fl' });
  await s.waitInPage(p, () => document.querySelector('#device-id').textContent === '123 456 789', { what: 'the registered ID' });
  assert.equal(await s.evaluate(p, () => document.querySelector('#server-text').textContent), 'This computer is online and ready for connections');
  assert.equal(await s.evaluate(p, () => !document.querySelector('#alias-row').hidden && document.querySelector('#alias').textContent), 'desk.pc@fl');

  // The own alias counts as own in the connect field.
  await s.wait(p.type('#target', 'desk.pc'), 10000, 'typing the own alias');
  await s.wait(p.press('#target', 'Enter'), 10000, 'submit');
  assert.equal(await s.evaluate(p, () => document.querySelector('#connect-error').textContent), 'That is the ID of this computer');

  // The alias editor: the current name, an invalid one, then cancel.
  await s.wait(p.click('#alias-change'), 10000, 'Change');
  assert.equal(await s.evaluate(p, () => document.querySelector('#alias-field').value), 'desk.pc');
  assert.equal(await s.evaluate(p, () => document.querySelector('#alias-row').hidden), true);
  await s.wait(p.fill('#alias-field', 'x'), 10000, 'a short alias');
  assert.equal(await s.evaluate(p, () => document.querySelector('#alias-state').className), 'small error');
  assert.equal(await s.evaluate(p, () => document.querySelector('#alias-save').disabled), true);
  await s.wait(p.click('#alias-cancel'), 10000, 'Cancel');
  assert.equal(await s.evaluate(p, () => document.querySelector('#alias-row').hidden), false);

  await s.evaluate(p, emit, { type: 'permission_missing', kind: 'screen_recording' });
  await s.waitInPage(p, () => !document.querySelector('#perm-banner').hidden, { what: 'the banner' });
  assert.match(await s.evaluate(p, () => document.querySelector('#perm-banner-text').textContent), /Screen Recording/);
  await s.wait(p.click('#perm-banner button'), 10000, 'Fix');
  assert.equal(await s.evaluate(p, () => document.querySelector('#view-settings').hidden), false);
  assert.equal(await s.evaluate(p, () => document.querySelector('nav [data-view=settings]').classList.contains('active')), true);

  await s.evaluate(p, emit, { type: 'signal_disconnected', retry_in_secs: 4 });
  await s.waitInPage(p, () => document.querySelector('#server-text').textContent === 'No internet connection. Reconnecting...', { what: 'offline' });
  assert.equal(await s.evaluate(p, () => document.querySelector('#server-dot').className), 'dot bad');
});

test('the alias editor asks the alias service 400 ms after typing and saves the free name', { skip }, async (t) => {
  const s = files.scope(t);
  const server = await s.accountServer({ certs });
  await server.control({ cmd: 'alias', id: '999000111', name: 'taken.one' });
  const p = await openMainPage(s, { context, pages }, {
    'tqv.api': `${server.url}/api`, 'tqv.dev.config': { device_id: OWN, name: 'Desk', key: 'ab'.repeat(32) },
  });
  await s.evaluate(p, (ev) => window.dispatchEvent(new CustomEvent('tqv-host-event', { detail: ev })),
    { type: 'registered', id: OWN, alias: 'desk.pc@fl' });
  await s.waitInPage(p, () => document.querySelector('#alias').textContent === 'desk.pc@fl', { what: 'the alias row' });
  await s.wait(p.click('#alias-change'), 10000, 'Change');
  const state = () => [document.querySelector('#alias-state').textContent, document.querySelector('#alias-state').className,
    document.querySelector('#alias-save').disabled];

  // Every text the state line shows, in order (the answer may come quickly).
  await s.evaluate(p, () => {
    window.aliasStates = [];
    const line = document.querySelector('#alias-state');
    new MutationObserver(() => window.aliasStates.push([line.textContent, line.className]))
      .observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
  });
  await s.wait(p.fill('#alias-field', 'taken.one'), 10000, 'a taken name');
  await s.waitInPage(p, () => document.querySelector('#alias-state').textContent === 'This name is taken', { what: 'taken' });
  assert.deepEqual((await s.evaluate(p, () => window.aliasStates)).map(([x]) => x).filter((x, i, a) => x !== a[i - 1]),
    ['Checking...', 'This name is taken']);
  assert.deepEqual(await s.evaluate(p, state), ['This name is taken', 'small error', true]);

  await s.wait(p.fill('#alias-field', 'Fresh.Name'), 10000, 'a free name');
  await s.waitInPage(p, () => document.querySelector('#alias-state').textContent === 'Available', { what: 'available' });
  assert.deepEqual(await s.evaluate(p, state), ['Available', 'small success', false]);
  const checks = (await server.requests()).filter((r) => r.path.endsWith('/aliases/check'));
  assert.deepEqual(checks.map((r) => new URLSearchParams(r.query)).map((q) => [q.get('name'), q.get('device_id')]), [['taken.one', OWN], ['fresh.name', OWN]]);

  await s.wait(p.click('#alias-save'), 10000, 'Save');
  await s.waitInPage(p, () => document.querySelector('#toast').textContent === 'Saved: fresh.name@fl', { what: 'the saved toast' });
  assert.equal(await s.evaluate(p, () => !document.querySelector('#alias-row').hidden && document.querySelector('#alias').textContent), 'fresh.name@fl');
  assert.equal(await s.evaluate(p, () => document.querySelector('#alias-form').hidden), true);
});

test('a language chosen in another window redraws the tiles, the status and the favourite button', { skip }, async (t) => {
  const s = files.scope(t);
  const { p } = await mainPage(s, { favorites: [{ id: '444444444', at: Date.now() }] });
  await s.wait(p.type('#target', '123456789'), 10000, 'typing an ID');
  assert.equal(await s.evaluate(p, () => document.querySelector('#favorites .tile-second').textContent), 'Favorite');
  const other = await s.page(context, pages.url('/index.html'));
  await s.evaluate(other, () => localStorage.setItem('tqv.lang', 'de'));
  await s.waitInPage(p, () => document.documentElement.lang === 'de', { what: 'the page in German' });
  assert.deepEqual(await s.evaluate(p, () => [document.querySelector('#favorites .tile-second').textContent,
    document.querySelector('#favorites .tile').title, document.querySelector('#server-text').textContent,
    document.querySelector('#fav-toggle').textContent]),
  ['Favorit', 'Verbinden', 'Dieser Computer ist online und bereit für Verbindungen', '☆ Favorit']);
});
