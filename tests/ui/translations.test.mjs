// The four translation tables: the same 500 keys in one order, the same
// placeholders per key, no empty text, and the English texts that other
// parts of the system quote, word for word.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { root } from '../support/harness.mjs';

const dir = join(root, 'ui', 'src', 'i18n');
const load = (lang) => JSON.parse(readFileSync(join(dir, `${lang}.json`), 'utf8'));
const tables = Object.fromEntries(['en', 'pl', 'uk', 'de'].map((l) => [l, load(l)]));
const quoted = JSON.parse(readFileSync(join(root, 'tests', 'ui', 'fixtures', 'quoted-en.json'), 'utf8'));
const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test('every table has the same 518 well-formed keys in the same order', () => {
  const order = Object.keys(tables.en);
  assert.equal(order.length, 518);
  for (const k of order) assert.match(k, /^[a-z]+\.[a-z0-9_]+$/, k);
  assert.equal(new Set(order.map((k) => k.split('.')[0])).size, 47);
  for (const [lang, t] of Object.entries(tables)) assert.deepEqual(Object.keys(t), order, lang);
});

test('no empty text, plain text only, and the same placeholders in every language', () => {
  for (const [lang, t] of Object.entries(tables)) {
    for (const [k, v] of Object.entries(t)) {
      assert.equal(typeof v, 'string', `${lang} ${k}`);
      assert.ok(v.trim().length > 0, `${lang} ${k} is empty`);
      assert.doesNotMatch(v, /<[a-z/]/i, `${lang} ${k} holds markup`);
      assert.deepEqual(placeholders(v), placeholders(tables.en[k]), `${lang} ${k}: placeholders`);
    }
  }
});

test('quoted English texts are exact', () => {
  assert.ok(Object.keys(quoted).length > 150);
  for (const [k, v] of Object.entries(quoted)) assert.equal(tables.en[k], v, k);
});

test('English is ASCII apart from the three marked signs; the product keeps its names', () => {
  for (const [k, v] of Object.entries(tables.en)) {
    const other = [...v].filter((c) => c.charCodeAt(0) > 127);
    const allowed = { 'acc.trusted_info': ['·'], 'home.fav_add': ['☆'], 'home.fav_on': ['★'] }[k] || [];
    assert.deepEqual(other, allowed, k);
  }
  for (const [lang, t] of Object.entries(tables)) {
    for (const [k, v] of Object.entries(tables.en)) {
      for (const name of ['Tovana', 'Farlin']) {
        if (v.includes(name)) assert.ok(t[k].includes(name), `${lang} ${k} must name ${name}`);
      }
    }
  }
});
