// The session viewer page and what it loads, shared by the session tests
// and bench/session.
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { root } from '../support/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The label the connection binding is signed under.
export const bindingLabel = JSON.parse(readFileSync(join(root, 'core', 'crypto', 'labels.json'), 'utf8')).binding;

// The page server of a scope: the viewer page, the shared viewer modules and
// the browser crypto packages.
export function sessionPages(scope) {
  return scope.pages({
    '/viewer.html': join(here, 'viewer.html'),
    '/support/viewer/': join(root, 'tests', 'support', 'viewer'),
    '/nm/': join(root, 'node_modules'),
  });
}

// A test host (`binary` with `hostArgs` on the signalling fixture `signal`)
// registered and a viewer page of `pages` in `context` that has sent its
// offer; everything is stopped when the scope `s` closes. `beforeViewer`
// (host) runs once the host is registered, before the viewer calls.
export async function connectViewer(s, { binary, signal, pages, context, hostArgs = [], viewerOpts = {}, beforeViewer }) {
  const host = s.host(binary, ['--signal', signal.url, ...hostArgs]);
  const registered = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  if (beforeViewer) await beforeViewer(host);
  const page = await s.page(context, pages.url('/viewer.html'));
  await s.waitInPage(page, () => window.viewerReady, { ms: 10000, what: 'the viewer page script' });
  s.defer(() => s.evaluate(page, () => window.closeViewer(), null, 2000, 'closeViewer').catch(() => {}));
  await s.evaluate(page, (o) => window.runViewer(o), { signalUrl: signal.url, hostId: registered.id, label: bindingLabel, ...viewerOpts },
    20000, 'page.evaluate(window.runViewer)');
  return { host, page };
}
