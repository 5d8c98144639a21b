// The built viewer page in control of the test host on the X11 platform of a
// private Xvfb, with unattended access: pointer moves land on the mapped
// pixel, a click, a key and wheel steps reach a test X client (xev on the
// root window), a held button and a held Shift are let go on the host when
// the page loses focus or the pointer is cancelled; then the toolbar: the
// quality popover, the network indicator from real statistics, the host's
// diagnostics report and a chat line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope, skipWithout, built, chromiumPath, root, xdotool, xev, until, scaled } from '../support/harness.mjs';
import { builtPages, dist } from '../support/built_pages.mjs';
import { openBuiltViewer, videoPicture } from './pages.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = skipWithout(hostBinary, chromiumPath, join(dist, 'viewer.html'), '/usr/bin/Xvfb', '/usr/bin/stdbuf', xdotool, xev);
const en = JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'en.json'), 'utf8'));
const PASSWORD = 'correct horse 42';
const SCREEN = { w: 1280, h: 720 };
const BUTTON1 = 1 << 8;

const files = fileScope('viewer-control');
const rig = {};
test.before(async () => {
  if (skip) return;
  rig.display = (await files.xvfb({ width: SCREEN.w, height: SCREEN.h })).display;
  rig.signal = await files.signalServer();
  ({ pages: rig.pages, context: rig.context } = await builtPages(files));
});

const shown = () => ({ state: window.tqvViewer?.state.lastState, title: document.getElementById('ov-title').textContent });

// The host's pointer as xdotool reads it.
function pointer() {
  const out = execFileSync(xdotool, ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: rig.display }, timeout: 5000 });
  const v = Object.fromEntries(out.toString().trim().split('\n').map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y) };
}

const untilSeen = (what, pred, ms = 10000) => until(pred, ms, what, 50);

// The client point of the normalised picture position (u, v).
async function clientPoint(s, page, u, v) {
  const p = await videoPicture(s, page);
  return { x: p.ox + u * p.pw, y: p.oy + v * p.ph };
}

// One connected page with frames, the host and the test X client.
async function connect(s) {
  const host = s.host(hostBinary, ['--signal', rig.signal.url, '--platform', 'x11', '--password', PASSWORD, '--no-accept'],
    { env: { DISPLAY: rig.display } });
  const { id } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
  const x = await s.xev(rig.display);
  const page = await openBuiltViewer(s, { ...rig, signalUrl: rig.signal.url, id });
  await s.waitInPage(page, () => window.tqvViewer.state.lastState?.s === 'waiting', { ms: 30000, what: 'the password card', describe: shown });
  await page.fill('#pw', PASSWORD);
  await page.click('#pw-submit');
  await s.waitInPage(page, async () => {
    const c = window.tqvViewer.connection;
    const v = document.getElementById('video');
    return window.tqvViewer.state.lastState?.s === 'connected' && c.isAuthed && v.videoWidth > 0 && !v.paused;
  }, { ms: 40000, what: 'connected with a picture', describe: shown });
  await host.waitFor((m) => m.t === 'session_started' && m.access === 'unattended', 10000, 'an unattended session');
  return { host, page, x };
}

test('mouse, wheel and keys from the page act on the host\'s X display; held ones are let go', { skip, timeout: scaled(180000) }, async (t) => {
  const s = files.scope(t);
  const { host, page, x } = await connect(s);
  const xState = () => host.ask({ t: 'x_state' }, (m) => m.t === 'x_state', 10000, 'x_state');
  const keycodes = (await xState()).keycodes;

  // Moves over the picture put the host's pointer on the mapped pixel.
  for (const [u, v] of [[0.25, 0.75], [0.5, 0.5], [0.9, 0.1]]) {
    const p = await clientPoint(s, page, u, v);
    await page.mouse.move(p.x, p.y);
    const want = { x: u * (SCREEN.w - 1), y: v * (SCREEN.h - 1) };
    const at = await untilSeen(`the pointer near ${JSON.stringify(want)}`, () => {
      const q = pointer();
      return Math.abs(q.x - want.x) <= 2 && Math.abs(q.y - want.y) <= 2 && q;
    });
    assert.ok(at);
  }
  // Over the black bars nothing is sent: the pointer stays.
  const pic = await videoPicture(s, page);
  const [padX, padY] = [pic.ox - pic.x, pic.oy - pic.y];
  const bars = padX > 4 ? { x: pic.x + padX / 2, y: pic.y + pic.h / 2 } : padY > 4 ? { x: pic.x + pic.w / 2, y: pic.y + padY / 2 } : null;
  if (bars) {
    const before = pointer();
    await page.mouse.move(bars.x, bars.y);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(pointer(), before, 'a move over the bars sends nothing');
  }

  // A click, a key, wheel steps down and up reach the test client.
  const p = await clientPoint(s, page, 0.5, 0.5);
  await page.mouse.move(p.x, p.y);
  let from = x.events.length;
  await page.mouse.down();
  await page.mouse.up();
  await x.waitFor((e) => e.type === 'ButtonPress' && e.button === 1, 10000, 'button 1 pressed', from);
  await x.waitFor((e) => e.type === 'ButtonRelease' && e.button === 1, 10000, 'button 1 released', from);
  from = x.events.length;
  await page.keyboard.press('KeyA');
  await x.waitFor((e) => e.type === 'KeyPress' && e.key === 'a', 10000, 'a pressed', from);
  await x.waitFor((e) => e.type === 'KeyRelease' && e.key === 'a', 10000, 'a released', from);
  from = x.events.length;
  await page.mouse.wheel(0, 120);
  await x.waitFor((e) => e.type === 'ButtonPress' && e.button === 5, 10000, 'a wheel step down', from);
  await page.mouse.wheel(0, -120);
  await x.waitFor((e) => e.type === 'ButtonPress' && e.button === 4, 10000, 'a wheel step up', from);
  assert.ok((await s.evaluate(page, () => window.tqvViewer.connection.sent.wh)) >= 2, 'two wheel messages');

  // A button and Shift held in the page; the window loses focus: both go up
  // on the host. (Headless Chromium has no window focus of its own to take
  // away, so the page is told as the browser would tell it.)
  await page.mouse.down();
  await page.keyboard.down('Shift');
  await untilSeen('button 1 and Shift down on the host', async () => {
    const st = await xState();
    return (st.mask & BUTTON1) !== 0 && st.keys.includes(keycodes.ShiftLeft);
  });
  from = x.events.length;
  await s.evaluate(page, () => window.dispatchEvent(new FocusEvent('blur')));
  await x.waitFor((e) => e.type === 'ButtonRelease' && e.button === 1, 10000, 'button 1 let go on blur', from);
  await x.waitFor((e) => e.type === 'KeyRelease' && e.key === 'Shift_L', 10000, 'Shift let go on blur', from);
  const after = await xState();
  assert.equal(after.mask & BUTTON1, 0);
  assert.ok(!after.keys.includes(keycodes.ShiftLeft));
  await page.keyboard.up('Shift');
  await page.mouse.up();

  // A pointer the browser cancels (a touch turned into a gesture, say).
  await page.mouse.down();
  await untilSeen('button 1 down again', async () => ((await xState()).mask & BUTTON1) !== 0);
  from = x.events.length;
  await s.evaluate(page, () => {
    document.getElementById('stage').dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1, bubbles: true }));
  });
  await x.waitFor((e) => e.type === 'ButtonRelease' && e.button === 1, 10000, 'button 1 let go on pointercancel', from);
  await page.mouse.up();
  assert.equal((await xState()).mask & BUTTON1, 0);
});

test('the toolbar: quality modes, the network indicator, the host\'s report and chat', { skip, timeout: scaled(180000) }, async (t) => {
  const s = files.scope(t);
  const { host, page } = await connect(s);

  // The quality popover offers four enabled modes; choosing one sends `quality`.
  await page.click('#btn-quality');
  const modes = await s.evaluate(page, () => [...document.querySelectorAll('#q-modes input[type=radio]')]
    .map((r) => ({ value: r.value, disabled: r.disabled, checked: r.checked })));
  assert.deepEqual(modes.map((m) => m.value).sort(), ['auto', 'balanced', 'best', 'speed']);
  assert.ok(modes.every((m) => !m.disabled), JSON.stringify(modes));
  assert.equal(await s.evaluate(page, () => document.getElementById('quality-pop').hidden), false);
  const before = await s.evaluate(page, () => window.tqvViewer.connection.sent.quality || 0);
  const other = modes.find((m) => !m.checked && m.value === 'speed') || modes.find((m) => !m.checked);
  await page.check(`#q-modes input[value=${other.value}]`);
  await s.waitInPage(page, (n) => (window.tqvViewer.connection.sent.quality || 0) > n, { arg: before, ms: 5000, what: 'a quality message' });
  assert.equal(await s.evaluate(page, () => document.getElementById('quality-pop').hidden), true, 'the choice closes the popover');

  // The network indicator: a grade, and a tooltip with the resolution, the
  // frames and the frame rate of the real statistics. The host's first
  // statistics can come before its first frame is counted (0×0, nothing
  // captured), and the page's own counts before its first decoded frame:
  // the tooltip is waited for until it shows the stream and a decoded frame.
  const want = { res: `${en['net.res']}: ${SCREEN.w}×${SCREEN.h}`, frames: en['net.frames'], decoded: en['net.f_decoded'] };
  const net = await s.waitInPage(page, (w) => {
    const n = document.getElementById('net');
    const tip = document.getElementById('net-tip').textContent;
    const grade = ['good', 'fair', 'bad'].find((g) => n.classList.contains(g));
    return !n.hidden && grade && / fps/.test(tip) && tip.includes(w.res) && tip.includes(w.frames) &&
      new RegExp(`${w.decoded} [1-9]`).test(tip) && { grade, tip };
  }, { arg: want, ms: 20000, what: 'the network indicator with a grade and its tooltip with the stream\'s resolution and a decoded frame' });

  // Diagnostics: the host's report in the panel, then copyable.
  await s.waitInPage(page, () => !document.getElementById('btn-diag').disabled, { ms: 10000, what: 'Diagnostics enabled' });
  await page.click('#btn-diag');
  const report = await s.waitInPage(page, () => {
    const body = document.getElementById('diag-body');
    const heads = [...body.querySelectorAll('.diag h3')].map((h) => h.textContent);
    return !document.getElementById('diag-panel').hidden && heads.length > 0 && !document.getElementById('diag-copy').disabled && heads;
  }, { ms: 30000, what: 'the host\'s report' });
  assert.equal(report[0], en['diag.system']);
  assert.ok(report.includes(en['diag.memory']) && report.includes(en['diag.errors']), JSON.stringify(report));

  // Chat: a line typed in the page is shown as sent and reaches the host;
  // typing in the chat input sends no key to the host.
  await page.click('#btn-chat');
  assert.equal(await s.evaluate(page, () => document.getElementById('diag-panel').hidden), true, 'one panel at a time');
  const keysBefore = await s.evaluate(page, () => window.tqvViewer.connection.sent.kd || 0);
  await page.fill('#chat-input', 'Dzień dobry <b>x</b>');
  await page.press('#chat-input', 'Enter');
  const line = await s.waitInPage(page, () => {
    const m = document.querySelector('#chat-log .msg.out');
    return m && { text: m.textContent, html: m.innerHTML };
  }, { ms: 5000, what: 'the sent chat line' });
  assert.equal(line.text, 'Dzień dobry <b>x</b>');
  assert.ok(!line.html.includes('<b>'), 'set as text');
  assert.equal(await s.evaluate(page, () => document.getElementById('chat-input').value), '');
  await host.waitFor((m) => m.t === 'chat' && m.text === 'Dzień dobry <b>x</b>', 10000, 'the chat line on the host');
  assert.equal(await s.evaluate(page, () => window.tqvViewer.connection.sent.kd || 0), keysBefore);
});
