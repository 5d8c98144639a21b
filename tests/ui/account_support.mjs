// What the tests of the built main page against the account fixture share:
// the page opened on the fixture, registering or signing in through the
// Account view, the page's state for a failure's message, and the server's
// stored account.
import { openMainPage } from '../support/built_pages.mjs';

export const PASSWORD = 'correct horse battery';

// `built` is { context, pages } of builtPages.
export const openMainOn = (s, built, server) => openMainPage(s, built, {
  'tqv.api': `${server.url}/api`, 'tqv.dev.config': { device_id: '123456789', name: 'Desk', key: 'ab'.repeat(32) },
});

export const describe = () => ({
  error: document.querySelector('#acc-error')?.textContent, signedIn: document.querySelector('#acc-signed-in')?.textContent,
  unlockError: document.querySelector('#acc-unlock-error')?.textContent, list: document.querySelector('#ab-list')?.textContent,
  empty: document.querySelector('#ab-empty')?.textContent, form: document.querySelector('#ab-f-error')?.textContent,
});

export async function signIn(s, p, email, { register = false } = {}) {
  await s.wait(p.click('nav [data-view=account]'), 10000, 'Account');
  if (register) await s.wait(p.click('#acc-mode'), 10000, 'register mode');
  await s.wait(p.fill('#acc-email', email), 5000, 'e-mail');
  await s.wait(p.fill('#acc-password', PASSWORD), 5000, 'password');
  if (register) await s.wait(p.fill('#acc-password2', PASSWORD), 5000, 'repeat');
  await s.wait(p.click('#acc-submit'), 5000, 'submit');
}

export async function dump(server, email) {
  await server.control({ cmd: 'dump', email });
  return server.events.findLast((e) => e.ev === 'dump');
}
