// What the tests and benches of the built pages (ui/dist) in plain Chromium share: the
// page server and Chromium of a file, and pages opened on a fresh origin
// state with the simulated native side.
import { X509Certificate, createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { built, skipWithout } from './harness.mjs';

export const dist = built('ui', 'dist');

// The skip reason of a test of the built page `file` (false when it is built).
export const skipWithoutPage = (file) => skipWithout(join(dist, file));

// The page server of ui/dist at its root (`pages`) and Chromium (`context`),
// both of `scope`. With `pinned`, a fresh test CA (`certs`, for the account
// fixture) whose server key alone Chromium trusts, not the whole CA.
export async function builtPages(scope, { pinned = false } = {}) {
  let certs;
  const args = [];
  if (pinned) {
    certs = scope.testCerts();
    const spki = new X509Certificate(readFileSync(certs.cert)).publicKey.export({ type: 'spki', format: 'der' });
    args.push(`--ignore-certificate-errors-spki-list=${createHash('sha256').update(spki).digest('base64')}`);
  }
  const pages = await scope.pages({ '/': dist });
  const context = await scope.chromium({ args });
  return { pages, context, certs };
}

// Gives the origin of `page` a fresh state: localStorage cleared, then
// English texts and `entries` (key → value; a value that is not a string is
// stored as JSON). The page reads it at its next load.
export async function freshStorage(s, page, entries = {}) {
  const items = Object.entries(entries).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]);
  await s.evaluate(page, (list) => {
    localStorage.clear();
    localStorage.setItem('tqv.lang', 'en');
    for (const [k, v] of list) localStorage.setItem(k, v);
  }, items);
}

// The main page (index.html of `pages`) loaded again from a fresh origin
// state (see freshStorage); `beforeLoad(p)` runs before that load, e.g. to
// answer the page's requests.
export async function openMainPage(s, { context, pages }, entries, { beforeLoad } = {}) {
  const p = await s.page(context, pages.url('/index.html'));
  if (beforeLoad) await beforeLoad(p);
  await freshStorage(s, p, entries);
  await s.wait(p.reload(), 20000, 'reload');
  return p;
}
