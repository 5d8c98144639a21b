// The session viewer page and what it loads, shared by the session tests
// and bench/session, and the start of a session with it.
import { before } from 'node:test';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { root } from '../support/harness.mjs';
import { freshStorage } from '../support/built_pages.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The label the connection binding is signed under.
export const bindingLabel = JSON.parse(readFileSync(join(root, 'core', 'crypto', 'labels.json'), 'utf8')).binding;

// What the session pages are made of: the viewer page, the shared viewer
// modules, the app's page crypto (with the labels it reads) and the browser
// crypto packages.
export const sessionRoutes = {
  '/viewer.html': join(here, 'viewer.html'),
  '/support/viewer/': join(root, 'tests', 'support', 'viewer'),
  '/ui/src/crypto/': join(root, 'ui', 'src', 'crypto'),
  '/core/crypto/labels.json': join(root, 'core', 'crypto', 'labels.json'),
  '/nm/': join(root, 'node_modules'),
};

// The page server of a scope with those pages; `extra` adds paths of its own
// (a bench's modules).
export function sessionPages(scope, extra = {}) {
  return scope.pages({ ...sessionRoutes, ...extra });
}

// What a session test file shares between its tests, started in before()
// unless `skip`: a private Xvfb when `xvfb` gives its options (`display`),
// the signalling fixture (`signal`), the page server (`pages`) and Chromium
// (`context`). All of it belongs to the file's scope `files`.
export function sessionRig(files, { skip, xvfb } = {}) {
  const rig = {};
  before(async () => {
    if (skip) return;
    if (xvfb) rig.display = (await files.xvfb(xvfb)).display;
    rig.signal = await files.signalServer();
    rig.pages = await sessionPages(files);
    rig.context = await files.chromium();
  });
  return rig;
}

// A viewer page of `pages` in `context` that has sent its offer to the test
// host `host` (once it is registered with the signalling fixture `signal`),
// or to `hostId` when given; closed when the scope `s` closes. viewerOpts go
// to window.runViewer.
export async function openViewer(s, { host, hostId, signal, pages, context, viewerOpts = {} }) {
  const registered = hostId ? { id: hostId } : await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const page = await s.page(context, pages.url('/viewer.html'));
  await s.waitInPage(page, () => window.viewerReady, { ms: 10000, what: 'the viewer page script' });
  s.defer(() => s.evaluate(page, () => window.closeViewer(), null, 2000, 'closeViewer').catch(() => {}));
  await s.evaluate(page, (o) => window.runViewer(o), { signalUrl: signal.url, hostId: registered.id, label: bindingLabel, ...viewerOpts },
    20000, 'page.evaluate(window.runViewer)');
  return page;
}

// A test host (`binary` with `hostArgs`, `env` added to its environment)
// registered with `signal`, and a viewer page that has sent it its offer;
// both stopped when `s` closes. `beforeViewer(host)` runs once the host is
// registered, before the viewer calls.
export async function connectViewer(s, { binary, signal, pages, context, hostArgs = [], env, viewerOpts = {}, beforeViewer }) {
  const host = s.host(binary, ['--signal', signal.url, ...hostArgs], { env });
  await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  if (beforeViewer) await beforeViewer(host);
  const page = await openViewer(s, { host, signal, pages, context, viewerOpts });
  return { host, page };
}

// A viewer over a network link (Scope.netLink) to the test host `host`: once
// the host is registered, a viewer page in a Chromium inside the viewer's
// namespace (its pages by request interception) sends it its offer, reaching
// the signalling fixture of the host's namespace through the forwarder
// `forward` on the host's end of the link.
export async function openLinkViewer(s, { net, forward, host }) {
  const registered = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const context = await s.chromium({ netns: net.viewer.ns });
  const pages = await s.routePages(context, sessionRoutes);
  const page = await s.page(context, pages.url('/viewer.html'));
  await s.waitInPage(page, () => window.viewerReady, { ms: 10000, what: 'the viewer page script' });
  await s.evaluate(page, (o) => window.runViewer(o),
    { signalUrl: `ws://${net.host.addr}:${forward.port}`, hostId: registered.id, label: bindingLabel }, 30000, 'runViewer');
  return page;
}

// The built viewer page (ui/dist, served by `pages` at its root) for the
// target `id`, from a fresh origin state in English whose development
// configuration names the signalling fixture at `signalUrl`; `storage`
// entries are put in first. Closed when the scope `s` closes.
export async function openBuiltViewer(s, { context, pages, signalUrl, id, storage = {}, name = 'Browser viewer' }) {
  const page = await s.page(context, pages.url('/favicon-32.png'));
  await freshStorage(s, page, {
    'tqv.dev.config': { device_id: null, name, signal_url: signalUrl, force_relay: false, has_password: false, mock: true, key: 'browser-device-key' },
    ...storage,
  });
  await s.wait(page.goto(pages.url(`/viewer.html?target=${id}`)), 20000, 'the viewer page');
  return page;
}

// Where the picture lies in the page's video element, letterboxed: the
// element's box (x, y, w, h), the picture's size (pw, ph) and its top-left
// corner (ox, oy), in client pixels, from the video's intrinsic size now.
export async function videoPicture(s, page) {
  const b = await s.evaluate(page, () => {
    const el = document.getElementById('video');
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, vw: el.videoWidth, vh: el.videoHeight };
  });
  const k = Math.min(b.w / b.vw, b.h / b.vh);
  const [pw, ph] = [b.vw * k, b.vh * k];
  return { ...b, pw, ph, ox: b.x + (b.w - pw) / 2, oy: b.y + (b.h - ph) / 2 };
}
