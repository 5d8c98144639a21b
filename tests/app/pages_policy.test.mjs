// The pages inside the program: served from farlin://app under the policy
// (no inline script, no other origin, the configured signalling server
// only), the page fall-backs, and what the framework keeps closed to the
// main window (each window's own operations: window_acl.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { argon2id } from '@noble/hashes/argon2';
import { fileScope } from '../support/harness.mjs';
import { dist } from '../support/built_pages.mjs';
import { mainOnSignal, skip } from './app_support.mjs';

const files = fileScope();

// A loopback HTTP server that must never be reached from a page.
async function foreignServer(s) {
  let hits = 0;
  const server = createServer((req, res) => { hits += 1; res.end('no'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  s.defer(() => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }));
  return { port: server.address().port, hits: () => hits };
}

// Collects the page's policy violations from here on.
const recordViolations = `(() => {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push({ directive: e.effectiveDirective, uri: e.blockedURI }));
  return true;
})()`;

const invoke = (name, args) => `window.farlin.invoke(${JSON.stringify(name)}, ${JSON.stringify(args || {})})
  .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }))`;

test('the main page is served under the policy: no inline code, no other origin, the signalling server only', { skip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const other = await foreignServer(s);
  const app = await s.app({ signalUrl: signal.url });
  const page = await app.page();

  const head = await page.evaluate(`(() => {
    const m = document.head.firstElementChild;
    return { tag: m.tagName, equiv: m.httpEquiv, policy: m.content, url: location.href };
  })()`);
  assert.match(head.url, /^farlin:\/\/app\/(index\.html)?$/);
  assert.equal(head.tag, 'META');
  assert.equal(head.equiv, 'Content-Security-Policy');
  const port = new URL(signal.url).port;
  assert.match(head.policy, new RegExp(`connect-src [^;]*ws://127\\.0\\.0\\.1:${port}`));

  await page.evaluate(recordViolations);
  // An inline script is refused.
  assert.equal(await page.evaluate(`(() => {
    const el = document.createElement('script');
    el.textContent = 'window.__inline = 1';
    document.head.appendChild(el);
    return window.__inline === undefined;
  })()`), true);
  // A request to another origin is refused before it leaves the page.
  assert.equal(await page.evaluate(`fetch('http://127.0.0.1:${other.port}/x').then(() => 'reached', () => 'refused')`), 'refused');
  // The configured signalling server opens; another port of the same host is refused.
  const ws = (url) => `new Promise((resolve) => {
    let w;
    try { w = new WebSocket(${JSON.stringify(url)}); } catch (e) { resolve('thrown'); return; }
    w.onopen = () => { w.close(); resolve('open'); };
    w.onerror = () => resolve('error');
    setTimeout(() => resolve('nothing'), 8000);
  })`;
  assert.equal(await page.evaluate(ws(`${signal.url}/ws`)), 'open');
  assert.notEqual(await page.evaluate(ws(`ws://127.0.0.1:${other.port}/ws`)), 'open');
  const violations = await app.waitInPage(page, 'window.__violations.length >= 3 && window.__violations', { what: 'three violations' });
  assert.deepEqual(violations.map((v) => v.directive).sort(), ['connect-src', 'connect-src', 'script-src-elem']);
  assert.ok(violations.some((v) => v.uri.includes(`:${other.port}`) && v.uri.startsWith('ws')));
  assert.equal(other.hits(), 0, 'nothing reached the foreign server');
  // WebAssembly compiles (the pages' Argon2); JavaScript from text does not.
  assert.deepEqual(await page.evaluate(`(async () => {
    const tryIt = (fn) => { try { fn(); return 'ran'; } catch (e) { return e.name; } };
    const wasm = await WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(() => 'compiled', (e) => e.name);
    setTimeout('window.__t = 1', 0);
    // Timers of one delay run in order: had the text one run, it ran by now.
    await new Promise((r) => setTimeout(r, 0));
    return { eval: tryIt(() => eval('1')), fn: tryIt(() => new Function('return 1')()), timerText: window.__t === undefined ? 'refused' : 'ran', wasm };
  })()`), { eval: 'EvalError', fn: 'EvalError', timerText: 'refused', wasm: 'compiled' });
  // The pages' Argon2id chunk, in the page and in its worker: this engine
  // takes the SIMD build, and the bytes are @noble's (the worker says nothing
  // of a fall-back).
  const assets = readdirSync(join(dist, 'assets'));
  const job = {
    chunks: assets.filter((f) => /^argon2-simd-.*\.js$/.test(f)), worker: assets.find((f) => /^argon2-worker-.*\.js$/.test(f)),
    password: 'hasło wasm 19', salt: 'sol-testowa-1234', m: 256, t: 2, p: 2,
  };
  const enc = new TextEncoder();
  const want = Buffer.from(argon2id(enc.encode(job.password), enc.encode(job.salt), { m: job.m, t: job.t, p: job.p, dkLen: 32 })).toString('hex');
  assert.deepEqual(await page.evaluate(`(async ({ chunks, worker, password, salt, m, t, p }) => {
    const te = new TextEncoder();
    const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    const builds = [];
    for (const c of chunks) {
      const lib = await import('/assets/' + c);
      const a2 = await lib.startArgon2id();
      builds.push({ simd: a2.simd, hex: hex(a2.hash(te.encode(password), te.encode(salt), { m, t, p, dkLen: 32 })) });
    }
    const w = new Worker('/assets/' + worker, { type: 'module' });
    const reply = await new Promise((resolve, reject) => {
      w.onmessage = (e) => resolve(e.data);
      w.onerror = (e) => reject(new Error(e.message || 'worker'));
      w.postMessage({ password: te.encode(password), salt: te.encode(salt), m, t, p });
    });
    w.terminate();
    return { builds, worker: { hex: reply.out ? hex(new Uint8Array(reply.out)) : reply.error, note: reply.note } };
  })(${JSON.stringify(job)})`), { builds: [{ simd: true, hex: want }, { simd: true, hex: want }], worker: { hex: want, note: null } });

  // The page fall-backs: "/viewer" is the viewer page, an unknown asset the main page.
  await page.evaluate(`(location.href = 'farlin://app/viewer', true)`);
  await app.waitInPage(page, `location.href === 'farlin://app/viewer' && document.readyState === 'complete' && !!document.querySelector('#tb-id')`,
    { what: 'the viewer page at /viewer' });
  await page.evaluate(`(location.href = 'farlin://app/assets/nope-123.js', true)`);
  await app.waitInPage(page, `document.readyState === 'complete' && !!document.querySelector('#device-id')`,
    { what: 'the main page for an unknown asset' });
});

test('framework operations: the main window has them, the updater and other modules stay closed', { skip }, async (t) => {
  const s = files.scope(t);
  const { app, main: page } = await mainOnSignal(s);
  assert.deepEqual(await page.evaluate(invoke('plugin:window|set_title', { title: 'Renamed by page' })), { ok: true, v: null });
  await app.waitWindows('^Renamed by page$');
  assert.deepEqual(await page.evaluate(invoke('plugin:window|is_fullscreen')), { ok: true, v: false });
  assert.deepEqual(await page.evaluate(invoke('plugin:updater|check')),
    { ok: false, e: 'Command plugin:updater|check not allowed by ACL' });
  assert.deepEqual(await page.evaluate(invoke('plugin:process|exit')),
    { ok: false, e: 'Command plugin:process|exit not allowed by ACL' });
  assert.deepEqual(await page.evaluate(invoke('plugin:shell|open', { path: '/' })),
    { ok: false, e: 'Command plugin:shell|open not found' });
  for (const url of ['https://evil.test/api/x', 'http://remote.farlin.invalid/api/x', 'https://remote.farlin.invalid/api/../download']) {
    assert.deepEqual(await page.evaluate(invoke('plugin:http|fetch', { url, method: 'GET' })),
      { ok: false, e: `url not allowed on the configured scope: ${url}` }, url);
  }
});
