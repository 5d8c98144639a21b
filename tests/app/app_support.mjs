// What the application tests share: the test program, reading the main
// page's state through its bridge, and file reads that wait.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { built, chromiumPath, skipWithout } from '../support/harness.mjs';
import { bindingLabel, sessionPages } from '../e2e-session/pages.mjs';

export const testProgram = built('src', 'farlin-remote-test');
export const productProgram = built('src', 'farlin-remote');
export const skip = skipWithout(testProgram, '/usr/bin/Xvfb', '/usr/bin/xdotool', '/usr/bin/dbus-daemon');
// Tests with a real viewer need Chromium besides.
export const viewerSkip = skip || skipWithout(chromiumPath);

// The accept window: the shell's title until its page writes its own
// ("Incoming connection - Tovana", "Session active - Tovana" in any language).
export const acceptWindowTitle = '^(Tovana|[^0-9()]+ - Tovana)$';

// A real viewer in Chromium asks the program (registered with `signal`) for a
// session: the host asks for consent only once the viewer's hello came over
// the session's data channel, so nothing less opens an accept window. The
// viewer page and the session id; the viewer is closed with the scope.
export async function viewerAsks(s, signal) {
  const reg = await signal.waitFor((m) => m.ev === 'registered' && m.role === 'host', 30000, 'the host to register');
  const pages = await sessionPages(s);
  const context = await s.chromium();
  const viewer = await s.page(context, pages.url('/viewer.html'));
  await s.waitInPage(viewer, () => window.viewerReady, { ms: 10000, what: 'the viewer page script' });
  s.defer(() => s.evaluate(viewer, () => window.closeViewer(), null, 2000, 'closeViewer').catch(() => {}));
  await s.evaluate(viewer, (o) => window.runViewer(o), { signalUrl: signal.url, hostId: reg.id, label: bindingLabel },
    20000, 'page.evaluate(window.runViewer)');
  const session = await s.evaluate(viewer, () => window.viewerState.session, null, 5000, 'the session id');
  return { viewer, session, hostId: reg.id };
}

// Expressions on a viewer page of the program (window.tqvViewer): whether
// its session is connected, and the video frames its connection has
// decoded (a promise; 0 before there is a connection).
export const viewerConnected = `!!(window.tqvViewer && window.tqvViewer.state.lastState && window.tqvViewer.state.lastState.s === 'connected')`;
export const viewerFrames = `(async () => {
  const c = window.tqvViewer && window.tqvViewer.connection;
  const r = c && (await c.stats());
  let n = 0;
  if (r) r.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0; });
  return n;
})()`;

// The signalling fixture and the program on it (`options` go to s.app), its
// main page open with the bridge in place.
export async function mainOnSignal(s, options = {}) {
  const signal = await s.signalServer();
  const app = await s.app({ signalUrl: signal.url, ...options });
  const main = await app.page();
  await app.waitInPage(main, '!!window.farlin', { what: 'the main page bridge' });
  return { signal, app, main };
}

// The page targets of the program whose address holds `part` ("viewer.html").
export const pagesAt = async (app, part) => (await app.targets()).filter((x) => x.url.includes(part));

// The signalling status as the main page's bridge answers it.
export const statusOf = (app, page) => page.evaluate("window.farlin.invoke('get_status')");

export async function waitState(app, page, state, ms = 30000) {
  return app.waitInPage(page, `window.farlin.invoke('get_status').then((s) => s.state === ${JSON.stringify(state)} && s)`,
    { ms, what: `the status "${state}"` });
}

// The page's text without blanks (ids are shown in groups of three).
export const pageShows = (app, page, text, ms = 20000) => app.waitInPage(page,
  `document.body.innerText.replace(/\\s/g, '').includes(${JSON.stringify(text)})`, { ms, what: `the page to show ${text}` });

export function readJson(path) {
  try { return JSON.parse(readFileSync(path, 'utf8')); } catch { return null; }
}

export function readText(path) {
  return existsSync(path) ? readFileSync(path, 'utf8') : '';
}

export { until } from '../support/harness.mjs';

export const updateLog = (dataDir) => readText(join(dataDir, 'logs', 'update.log'));
