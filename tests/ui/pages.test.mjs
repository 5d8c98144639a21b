// The three built pages in plain Chromium (the simulated native side): every
// static text shows the current language, and a language chosen in one page
// re-translates another open page of the same origin.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { argon2id } from '@noble/hashes/argon2';
import { fileScope, root } from '../support/harness.mjs';
import { builtPages, dist, skipWithoutPage } from '../support/built_pages.mjs';

const skip = skipWithoutPage('index.html');
const tables = Object.fromEntries(['en', 'pl', 'uk', 'de'].map((l) =>
  [l, JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', `${l}.json`), 'utf8'))]));

const files = fileScope();
let context, pages;
before(async () => {
  if (skip) return;
  ({ pages, context } = await builtPages(files));
});

// Every data-i18n* element of the page, with what it shows.
const shown = () => [...document.querySelectorAll('[data-i18n],[data-i18n-placeholder],[data-i18n-title],[data-i18n-aria]')]
  .flatMap((el) => [
    el.hasAttribute('data-i18n') && [el.getAttribute('data-i18n'), el.textContent],
    el.hasAttribute('data-i18n-placeholder') && [el.getAttribute('data-i18n-placeholder'), el.placeholder],
    el.hasAttribute('data-i18n-title') && [el.getAttribute('data-i18n-title'), el.title],
    el.hasAttribute('data-i18n-aria') && [el.getAttribute('data-i18n-aria'), el.getAttribute('aria-label')],
  ].filter(Boolean));

function assertLanguage(items, lang, page) {
  assert.ok(items.length > 3, `${page} has translated elements`);
  for (const [key, text] of items) {
    assert.ok(key in tables.en, `${page}: ${key} is a key of the table`);
    assert.equal(text, tables[lang][key], `${page} ${key} in ${lang}`);
  }
}

test('every data-i18n element shows the current language', { skip }, async (t) => {
  const s = files.scope(t);
  for (const lang of ['en', 'de']) {
    for (const page of ['/index.html', '/accept.html?session=dev-1', '/viewer.html?target=123456789']) {
      const p = await s.page(context, pages.url('/index.html'));
      await s.evaluate(p, (l) => localStorage.setItem('tqv.lang', l), lang);
      await s.wait(p.goto(pages.url(page)), 20000, `goto ${page}`);
      await s.waitInPage(p, (l) => document.documentElement.lang === l, { arg: lang, what: `${page} in ${lang}` });
      assertLanguage(await s.evaluate(p, shown), lang, page);
      await p.close();
    }
  }
});

test('a language chosen in one page re-translates another open page', { skip }, async (t) => {
  const s = files.scope(t);
  const main = await s.page(context, pages.url('/index.html'));
  await s.evaluate(main, () => localStorage.removeItem('tqv.lang'));
  const accept = await s.page(context, pages.url('/accept.html?session=dev-2'));
  const viewer = await s.page(context, pages.url('/viewer.html?target=anna@fl'));
  // The main window's settings menu sets the choice.
  await s.wait(main.click('nav [data-view=settings]'), 10000, 'opening Settings');
  await s.wait(main.selectOption('#lang', 'pl'), 10000, 'choosing Polski');
  for (const [p, name] of [[accept, 'accept'], [viewer, 'viewer'], [main, 'main']]) {
    await s.waitInPage(p, () => document.documentElement.lang === 'pl', { what: `${name} in Polish` });
    assertLanguage(await s.evaluate(p, shown), 'pl', name);
  }
  await s.wait(main.selectOption('#lang', 'uk'), 10000, 'choosing Ukrainian');
  await s.waitInPage(accept, () => document.documentElement.lang === 'uk', { what: 'accept in Ukrainian' });
  assertLanguage(await s.evaluate(accept, shown), 'uk', 'accept');
});

// Texts found only in the Argon2 implementations (@noble's JavaScript,
// hash-wasm's WebAssembly and the argon2id package's).
const argon2Code = /memory should be at least 8\*p bytes|Memory size should be at least 8|argon2id: parameters out of range/;

test('no page loads Argon2 with itself: it comes when a derivation needs it', { skip }, async (t) => {
  const s = files.scope(t);
  for (const path of ['/viewer.html?target=123456789', '/index.html', '/accept.html?session=dev-3']) {
    const p = await s.page(context);
    const loaded = [];
    p.on('request', (r) => loaded.push(new URL(r.url()).pathname));
    await s.wait(p.goto(pages.url(path)), 20000, path);
    await s.waitInPage(p, () => document.readyState === 'complete', { what: `${path} loaded` });
    const scripts = loaded.filter((u) => u.endsWith('.js'));
    assert.ok(scripts.length > 0, `${path} loaded its scripts`);
    for (const u of scripts) assert.doesNotMatch(readFileSync(join(dist, u), 'utf8'), argon2Code, `${path} loaded ${u}`);
    await p.close();
  }
});

// The built Argon2id chunks, the pages' and the worker's, in a page: this
// engine takes the SIMD build, both builds give @noble's bytes, and the
// worker derives without a line about a fall-back.
test('the built Argon2id chunks run the SIMD build in Chromium, in the page and in the worker, with the same bytes', { skip }, async (t) => {
  const s = files.scope(t);
  const assets = readdirSync(join(dist, 'assets'));
  const chunks = assets.filter((f) => /^argon2-simd-.*\.js$/.test(f));
  const worker = assets.find((f) => /^argon2-worker-.*\.js$/.test(f));
  assert.equal(chunks.length, 2, 'one chunk for the pages, one for the worker');
  const job = { chunks, worker, password: 'hasło wasm 19', salt: 'sol-testowa-1234', m: 256, t: 2, p: 2 };
  const enc = new TextEncoder();
  const want = Buffer.from(argon2id(enc.encode(job.password), enc.encode(job.salt), { m: job.m, t: job.t, p: job.p, dkLen: 32 })).toString('hex');
  const p = await s.page(context, pages.url('/viewer.html?target=123456789'));
  await s.waitInPage(p, () => document.readyState === 'complete', { what: 'the viewer loaded' });
  const got = await s.evaluate(p, async ({ chunks, worker, password, salt, m, t, p }) => {
    const te = new TextEncoder();
    const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    const builds = [];
    for (const c of chunks) {
      const lib = await import(`/assets/${c}`);
      for (const simd of [true, false]) {
        const a2 = await lib.startArgon2id({ simd });
        builds.push({ simd: a2.simd, supported: lib.simdSupported(), hex: hex(a2.hash(te.encode(password), te.encode(salt), { m, t, p, dkLen: 32 })) });
      }
    }
    const w = new Worker(`/assets/${worker}`, { type: 'module' });
    const reply = await new Promise((resolve, reject) => {
      w.onmessage = (e) => resolve(e.data);
      w.onerror = (e) => reject(new Error(e.message || 'worker'));
      w.postMessage({ password: te.encode(password), salt: te.encode(salt), m, t, p });
    });
    w.terminate();
    return { builds, worker: { hex: reply.out ? hex(new Uint8Array(reply.out)) : reply.error, note: reply.note } };
  }, job, 60000, 'the Argon2id chunks');
  assert.deepEqual(got.builds, [true, false, true, false].map((simd) => ({ simd, supported: true, hex: want })));
  assert.deepEqual(got.worker, { hex: want, note: null });
});

test('the main page shows the ID once the simulated side has one, and outside texts stay text', { skip }, async (t) => {
  const s = files.scope(t);
  const p = await s.page(context, pages.url('/index.html'));
  await s.evaluate(p, () => {
    localStorage.setItem('tqv.lang', 'en');
    localStorage.setItem('tqv.dev.config', JSON.stringify({ device_id: '123456789', name: '<b>x</b>', key: 'ab'.repeat(32) }));
  });
  await s.wait(p.reload(), 20000, 'reload');
  await s.waitInPage(p, () => document.querySelector('#device-id').textContent === '123 456 789', { what: 'the ID' });
  assert.equal(await s.evaluate(p, () => document.querySelector('#device-name').innerHTML), '&lt;b&gt;x&lt;/b&gt;');
  assert.equal(await s.evaluate(p, () => document.querySelector('#server-text').textContent), tables.en['server.online']);
});
