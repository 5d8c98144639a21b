// The accept dialog in plain Chromium against the simulated native side, on
// the page's fake clock: the caller and the countdown, accepting, the active
// pane's switches and hold, transfers and chat, and the end that closes the
// window. Host events of the running session are raised in the page the way
// the simulated side raises them.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope } from '../support/harness.mjs';
import { builtPages, freshStorage, skipWithoutPage } from '../support/built_pages.mjs';
import { translate as t } from '../../ui/src/shared/index.js';

const skip = skipWithoutPage('accept.html');
const files = fileScope();
let pages, context;

before(async () => {
  if (skip) return;
  ({ pages, context } = await builtPages(files));
  // Every page of this file runs on a clock that moves only when told.
  await context.clock.install({ time: new Date(2026, 11, 15, 10, 0) });
  await context.clock.pauseAt(new Date(2026, 11, 15, 10, 0, 1));
});

const text = (sel) => document.querySelector(sel)?.textContent ?? null;
const shown = (sel) => { const el = document.querySelector(sel); return !!el && !el.hidden && !el.closest('[hidden]'); };

// The dialog opened by another page of the origin (so that it may close
// itself), with a fresh simulated configuration in English.
async function openDialog(s, query, config = {}) {
  const opener = await s.page(context, pages.url('/favicon-32.png'));
  await freshStorage(s, opener, { 'tqv.dev.config': { key: 'ab'.repeat(32), scam_warning_seen: false, ...config } });
  const popup = s.wait(context.waitForEvent('page'), 10000, 'the dialog window');
  await s.evaluate(opener, (u) => { window.open(u, '_blank'); }, pages.url('/accept.html?' + query));
  const page = await popup;
  s.defer(() => page.close().catch(() => {}));
  await s.waitInPage(page, () => !!document.querySelector('#btn-accept')?.textContent, { what: 'the request shown' });
  return { opener, page };
}

const hostEvent = (page, ev) => page.evaluate((e) => window.dispatchEvent(new CustomEvent('tqv-host-event', { detail: e })), ev);
const tick = (ms = 1) => context.clock.runFor(ms);

test('a first request: the caller as text, the countdown, accept, the active pane, Disconnect closes', { skip }, async (t0) => {
  const s = files.scope(t0);
  const { page } = await openDialog(s, 'session=dev-1&from_id=123456789&from_name=' + encodeURIComponent('<b>ewa</b>'));
  const view = () => ({
    name: document.querySelector('#caller-name').innerHTML,
    id: document.querySelector('#caller-id').textContent,
    avatar: document.querySelector('#avatar').textContent,
    label: document.querySelector('#btn-accept').textContent,
    disabled: document.querySelector('#btn-accept').disabled,
    scam: !document.querySelector('#scam-box').hidden,
    title: document.title,
  });
  const first = await s.evaluate(page, view);
  assert.deepEqual(first, {
    name: '&lt;b&gt;ewa&lt;/b&gt;', id: t('accept.id', { id: '123 456 789' }), avatar: '<', label: 'Accept (5)',
    disabled: true, scam: true, title: t('accept.window'),
  });
  const labels = [first.label];
  for (let i = 0; i < 5; i++) {
    await tick(1000);
    labels.push((await s.evaluate(page, view)).label);
  }
  assert.deepEqual(labels, ['Accept (5)', 'Accept (4)', 'Accept (3)', 'Accept (2)', 'Accept (1)', 'Accept']);
  assert.equal((await s.evaluate(page, view)).disabled, true, 'not before "I understand"');
  await s.wait(page.check('#scam-ok'), 5000, 'ticking I understand');
  assert.equal((await s.evaluate(page, view)).disabled, false);

  // View only is the choice at first; Full control ticks input, clipboard and files.
  const marks = () => [...document.querySelectorAll('[data-profile]')].map((b) => b.getAttribute('aria-checked'));
  const boxes = () => ['p-input', 'p-clip', 'p-files', 'p-files-from'].map((id) => document.getElementById(id).checked);
  assert.deepEqual(await s.evaluate(page, marks), ['true', 'false']);
  await s.wait(page.click('[data-profile=full]'), 5000, 'Full control');
  assert.deepEqual(await s.evaluate(page, boxes), [true, true, true, false]);
  assert.deepEqual(await s.evaluate(page, marks), ['false', 'true']);

  await s.wait(page.click('#btn-accept'), 5000, 'Accept');
  await tick(10);
  await s.waitInPage(page, () => !document.querySelector('#active').hidden, { what: 'the active pane' });
  const active = await s.evaluate(page, () => ({
    incoming: !document.querySelector('#incoming').hidden,
    sees: document.querySelector('#active-sees').textContent,
    title: document.title,
    chat: [...document.querySelectorAll('#chat-log .bubble')].map((b) => b.className + ':' + b.textContent),
  }));
  assert.deepEqual(active, {
    incoming: false, sees: t('active.sees', { name: '<b>ewa</b>' }), title: t('active.window'),
    chat: ['bubble sys:' + t('chat.connected')],
  });
  // The switches follow the permissions that accept granted.
  await s.waitInPage(page, () => !document.querySelector('#a-input').disabled, { what: 'the live switches' });
  assert.deepEqual(await s.evaluate(page, () => ['a-input', 'a-clip', 'a-files', 'a-files-from'].map((id) => document.getElementById(id).checked)),
    [true, true, true, false]);
  assert.equal(await s.evaluate(page, text, '#access-line'), t('access.attended'));

  await s.wait(page.click('#btn-end'), 5000, 'Disconnect');
  await tick(1);
  await s.waitInPage(page, () => !document.querySelector('#ended').hidden, { what: 'the ended pane' });
  assert.equal(await s.evaluate(page, text, '#ended-text'), t('ended.closed'));
  assert.equal(await s.evaluate(page, () => document.querySelector('#active').hidden), true);
  const closed = s.wait(page.waitForEvent('close'), 10000, 'the window to close');
  await tick(1498);
  assert.equal(page.isClosed(), false, 'still open before 1.5 s');
  await tick(1);
  await closed;
});

test('a message, an invitation without input and a language change; an accept already seen needs no countdown', { skip }, async (t0) => {
  const s = files.scope(t0);
  const { opener, page } = await openDialog(s, 'session=dev-2&from_name=Ewa&invite=1&message=' + encodeURIComponent('Hi,\n<i>it is me</i>'),
    { scam_warning_seen: true });
  const view = () => ({
    accept: [document.querySelector('#btn-accept').textContent, document.querySelector('#btn-accept').disabled],
    reject: document.querySelector('#btn-reject').textContent,
    from: document.querySelector('#message-from').textContent,
    message: document.querySelector('#message').innerHTML,
    scam: !document.querySelector('#scam-box').hidden,
    invite: !document.querySelector('#invite-box').hidden,
    limit: document.querySelector('#invite-limit').textContent,
    note: document.querySelector('#invite-note').textContent,
    input: [document.querySelector('#p-input').checked, document.querySelector('#p-input').disabled],
  });
  assert.deepEqual(await s.evaluate(page, view), {
    accept: ['Yes', false], reject: 'Not now', from: t('accept.message_from', { name: 'Ewa' }),
    message: 'Hi,\n&lt;i&gt;it is me&lt;/i&gt;', scam: false, invite: true, limit: t('accept.invite_limit', { min: 60 }),
    note: 'Pomoc z drukarką', input: [false, true],
  });
  // Under the invitation "full" still ticks files but never input, so it is never marked.
  await s.wait(page.click('[data-profile=full]'), 5000, 'Full control');
  const after = await s.evaluate(page, () => ({
    boxes: ['p-input', 'p-clip', 'p-files'].map((id) => document.getElementById(id).checked),
    marks: [...document.querySelectorAll('[data-profile]')].map((b) => b.getAttribute('aria-checked')),
  }));
  assert.deepEqual(after, { boxes: [false, true, true], marks: ['false', 'false'] });

  // Another page of the program picks German.
  await s.evaluate(opener, () => localStorage.setItem('tqv.lang', 'de'));
  await s.waitInPage(page, () => document.documentElement.lang === 'de', { what: 'the dialog in German' });
  const de = (await import('../../ui/src/i18n/de.json', { with: { type: 'json' } })).default;
  const german = await s.evaluate(page, view);
  assert.deepEqual([german.accept[0], german.reject], [de['accept.yes'], de['accept.not_now']]);
  // What the page wrote from data keeps its language.
  assert.equal(german.limit, t('accept.invite_limit', { min: 60 }));

  // A session of another id and events without one change nothing.
  await hostEvent(page, { type: 'session_started', session: 'dev-9' });
  await hostEvent(page, { type: 'registered', id: '123456789' });
  await hostEvent(page, { type: 'session_ended', session: 'dev-9', reason: 'closed' });
  await tick(10);
  assert.equal(await s.evaluate(page, shown, '#incoming'), true);
});

test('the running session: hold to grant, revoking, transfers, file requests and chat', { skip }, async (t0) => {
  const s = files.scope(t0);
  const { page } = await openDialog(s, 'session=dev-3&from_name=Ewa', { scam_warning_seen: true });
  await s.wait(page.click('#btn-accept'), 5000, 'Accept');
  await tick(10);
  await s.waitInPage(page, () => !document.querySelector('#a-input').disabled, { what: 'the live switches' });
  const live = () => ['a-input', 'a-clip', 'a-files', 'a-files-from'].map((id) => document.getElementById(id).checked);
  assert.deepEqual(await s.evaluate(page, live), [false, false, false, false], 'View only was accepted');

  // Turning a switch on asks for a hold; a second switch replaces the first.
  await s.wait(page.click('#a-input'), 5000, 'the input switch');
  assert.equal(await s.evaluate(page, text, '#hold-text'), t('perm.hold', { perm: t('perm.input') }));
  await s.wait(page.click('#a-clip'), 5000, 'the clipboard switch');
  assert.equal(await s.evaluate(page, text, '#hold-text'), t('perm.hold', { perm: t('perm.clipboard') }));
  assert.deepEqual(await s.evaluate(page, live), [false, false, false, false]);
  const box = await s.wait(page.locator('#btn-hold').boundingBox(), 5000, 'the hold button');
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await tick(1900);
  await page.mouse.up();
  await tick(5000);
  assert.deepEqual(await s.evaluate(page, live), [false, false, false, false], '1.9 s grants nothing');
  assert.equal(await s.evaluate(page, shown, '#hold-panel'), true, 'the grant still waits');
  await page.mouse.down();
  await tick(1999);
  assert.deepEqual(await s.evaluate(page, live), [false, false, false, false], 'the full 2 s start over');
  await tick(1);
  await s.waitInPage(page, () => document.getElementById('a-clip').checked, { what: 'the clipboard granted' });
  await page.mouse.up();
  assert.equal(await s.evaluate(page, shown, '#hold-panel'), false);
  // Turning off takes effect at once.
  await s.wait(page.click('#a-clip'), 5000, 'the clipboard switch off');
  await s.waitInPage(page, () => !document.getElementById('a-clip').checked && !document.getElementById('a-clip').disabled, { what: 'the clipboard revoked' });
  // A change announced by the host replaces the record.
  await hostEvent(page, { type: 'perm_changed', session: 'dev-3', perm: { input: true, clipboard: false, files: true, files_from_host: true, audio: false } });
  assert.deepEqual(await s.evaluate(page, live), [true, false, true, true]);

  // Five transfers: the four first reported last; a progress event updates in place.
  for (let id = 1; id <= 5; id++) {
    await hostEvent(page, { type: 'transfer', session: 'dev-3', id, direction: 'to_host', kind: 'files', files: [[`/tmp/f${id}.txt`, 1000]], done: 0, total: 1_500_000, state: 'start' });
  }
  await hostEvent(page, { type: 'transfer', session: 'dev-3', id: 3, direction: 'to_host', kind: 'files', files: [], done: 750_000, total: 1_500_000, state: 'progress' });
  const rows = () => [...document.querySelectorAll('#transfer-list .transfer-row')].map((r) => [r.querySelector('span').textContent, !!r.querySelector('button')]);
  assert.deepEqual(await s.evaluate(page, rows), [
    [`${t('xfer.to_this')}: f2.txt, 1.5 MB · 0%`, true],
    [`${t('xfer.to_this')}: f3.txt, 1.5 MB · 50%`, true],
    [`${t('xfer.to_this')}: f4.txt, 1.5 MB · 0%`, true],
    [`${t('xfer.to_this')}: f5.txt, 1.5 MB · 0%`, true],
  ]);
  // A file request, its denial hiding the box without a row; then an allowed one.
  const req = (state, id = 9) => ({ type: 'transfer', session: 'dev-3', id, direction: 'from_host', kind: 'files', files: [['/home/u/<img src=x>.pdf', 10]], done: 0, total: 999, state });
  await hostEvent(page, req('request'));
  assert.equal(await s.evaluate(page, text, '#file-request-text'), t('xfer.request', { name: 'Ewa', what: '<img src=x>.pdf, 1 kB' }));
  assert.equal(await s.evaluate(page, shown, '#file-request'), true);
  await hostEvent(page, req('denied'));
  assert.equal(await s.evaluate(page, shown, '#file-request'), false);
  assert.equal((await s.evaluate(page, rows)).length, 4);
  await hostEvent(page, req('offered', 10));
  assert.equal(await s.evaluate(page, text, '#offered-line'), t('xfer.offered', { name: 'Ewa', what: '<img src=x>.pdf, 1 kB' }));
  await hostEvent(page, req('done', 10));
  assert.equal((await s.evaluate(page, rows)).at(-1)[0], `${t('xfer.from_this')}: <img src=x>.pdf, 1 kB · ${t('xfer.done')}`);

  // Block file copying turns both file switches off.
  await s.wait(page.click('#btn-block'), 5000, 'Block file copying');
  await s.waitInPage(page, () => !document.getElementById('a-files').checked && !document.getElementById('a-files-from').checked,
    { what: 'file copying blocked' });

  // Chat: sent trimmed, received as text; the input-guard question.
  await s.wait(page.fill('#chat-input', '  hello <b>there</b>  '), 5000, 'typing');
  await s.wait(page.press('#chat-input', 'Enter'), 5000, 'sending');
  await s.wait(page.fill('#chat-input', '   '), 5000, 'typing blanks');
  await s.wait(page.press('#chat-input', 'Enter'), 5000, 'sending blanks');
  await tick(700);
  await s.waitInPage(page, () => document.querySelectorAll('#chat-log .bubble.in').length === 1, { what: 'the echo' });
  const chat = await s.evaluate(page, () => [...document.querySelectorAll('#chat-log .bubble')].map((b) => [b.className, b.innerHTML]));
  assert.deepEqual(chat.filter(([c]) => c !== 'bubble sys'), [
    ['bubble out', 'hello &lt;b&gt;there&lt;/b&gt;'],
    ['bubble in', 'Odebrano: hello &lt;b&gt;there&lt;/b&gt;'],
  ]);
  assert.equal(chat.filter(([c]) => c === 'bubble sys').length, 1 + 5, 'connected and the five starts');
  await hostEvent(page, { type: 'input_guard_suspicious', session: 'dev-3' });
  assert.equal(await s.evaluate(page, shown, '#guard-box'), true);
});

test('an ended request shows the ended pane; a reason such as "revoked" reads Session ended', { skip }, async (t0) => {
  const s = files.scope(t0);
  const { page } = await openDialog(s, 'session=dev-4&from_name=Ewa');
  await hostEvent(page, { type: 'session_ended', session: 'dev-4', reason: 'revoked' });
  assert.equal(await s.evaluate(page, text, '#ended-text'), t('ended.closed'));
  const closed = s.wait(page.waitForEvent('close'), 10000, 'the window to close');
  await tick(1500);
  await closed;
});

// What runs on this page's window while a session runs: every repaint of
// the panel is a screen change the host captures, converts and encodes.
const animations = () => document.getAnimations().map((a) => {
  const timing = a.effect.getComputedTiming();
  return { name: a.animationName || a.constructor.name, iterations: timing.iterations, end: timing.endTime };
});

test('the running session\'s panel stops animating on its own', { skip }, async (t0) => {
  const s = files.scope(t0);
  const { page } = await openDialog(s, 'session=dev-5&from_name=Ewa', { scam_warning_seen: true });
  await s.wait(page.click('#btn-accept'), 5000, 'Accept');
  await tick(10);
  await s.waitInPage(page, () => !document.querySelector('#active').hidden, { what: 'the active pane' });
  const running = await s.evaluate(page, animations);
  assert.deepEqual(running.filter((a) => !Number.isFinite(a.iterations) || !Number.isFinite(a.end)), [],
    'no animation without an end');
  // The live dot still pulses when the session starts, for a few seconds.
  const dot = running.filter((a) => a.name === 'live-pulse');
  assert.equal(dot.length, 1, JSON.stringify(running));
  assert.ok(dot[0].end > 0 && dot[0].end <= 10_000, `the pulse ends within 10 s (${dot[0].end} ms)`);
});

// A chat flood: the panel shows the newest messages, folds the rest into a
// count, stays bounded and answers at once; the window then closes as after
// a calm session.
test('a chat flood keeps the panel small and answering, and the window still closes', { skip }, async (t0) => {
  const s = files.scope(t0);
  const { page } = await openDialog(s, 'session=dev-6&from_name=Ewa', { scam_warning_seen: true });
  await s.wait(page.click('#btn-accept'), 5000, 'Accept');
  await tick(10);
  await s.waitInPage(page, () => !document.querySelector('#active').hidden, { what: 'the active pane' });
  const bubbles = () => document.querySelectorAll('#chat-log .bubble').length;
  const rows = [
    { name: 'one burst of 3000', bursts: 1, per: 3000 },
    { name: '10 bursts of 300, 100 ms apart', bursts: 10, per: 300 },
  ];
  let sent = 0;
  for (const row of rows) {
    for (let b = 0; b < row.bursts; b++) {
      await s.evaluate(page, ({ from, n }) => {
        for (let i = 0; i < n; i++) {
          window.dispatchEvent(new CustomEvent('tqv-host-event', { detail: { type: 'chat', session: 'dev-6', text: `m${from + i}` } }));
        }
      }, { from: sent, n: row.per });
      sent += row.per;
      await tick(100);
    }
    await tick(1000);
    const view = await s.evaluate(page, () => {
      const all = [...document.querySelectorAll('#chat-log .bubble')];
      return { count: all.length, last: all.at(-1)?.textContent, folded: all.filter((b) => b.classList.contains('sys')).map((b) => b.textContent) };
    });
    assert.equal(view.last, `m${sent - 1}`, `${row.name}: the newest message is shown`);
    assert.ok(view.count <= 200, `${row.name}: ${view.count} bubbles in the log`);
    assert.ok(view.folded.some((t1) => /\d/.test(t1)), `${row.name}: the left-out messages are counted (${JSON.stringify(view.folded)})`);
  }
  assert.ok(await s.evaluate(page, bubbles) <= 200);
  await hostEvent(page, { type: 'session_ended', session: 'dev-6', reason: 'closed' });
  const closed = s.wait(page.waitForEvent('close'), 10000, 'the window to close');
  await tick(1500);
  await closed;
});
