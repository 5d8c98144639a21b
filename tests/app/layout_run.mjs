// The pages as they look in the program's own engine, each window at its
// own default size, in every language: the main window's four views (the
// settings with every card open), each once more with the lines that show
// only now and then (errors, the alias check's answer, a favourite's new
// ID), the address book's entry form with its longest error, the accept dialog's request, running session and end (a long caller
// name, a message, an invitation note, a file notice), and the viewer's
// toolbar in a View-only session with each of its panels open and with the
// cards its overlay shows over the picture (connecting, waiting with the
// password form, a wrong password, a changed name), and the main window's
// update overlay. For every state, in the light and in the dark colour scheme,
// the layout probe (layout_probe.mjs) must find nothing, also with every
// button under the pointer (:hover forced over CDP), where each button must
// also look different from at rest. Each state's screenshot goes to a folder
// of its own, kept when the test fails, and to TQV_SHOTS=DIR when that is set.
// The light and the dark scheme run as two test files (layout.test.mjs and
// layout_dark.test.mjs), each with a program of its own, so that they run
// side by side and each stays within a file's time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { built, fileScope, root, skipWithout, scaled } from '../support/harness.mjs';
import { bindingLabel, sessionPages } from '../e2e-session/pages.mjs';
import { acceptWindowTitle, until, viewerConnected, viewerSkip, waitState } from './app_support.mjs';
import { probeExpression } from './layout_probe.mjs';

const hostBinary = built('tests', 'e2e-session', 'tqv_session_test_host');
const skip = viewerSkip || skipWithout(hostBinary);

const LANGS = ['en', 'pl', 'uk', 'de'];
const dict = Object.fromEntries(LANGS.map((l) => [l, JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', `${l}.json`), 'utf8'))]));
const tr = (lang, key, params = {}) => (dict[lang][key] ?? dict.en[key] ?? key)
  .replace(/\{([A-Za-z0-9_]+)\}/g, (whole, k) => (k in params ? String(params[k]) : whole));

// What another side may send: long, and with words that do not break.
const CALLER = 'Maximiliane Wiśniewska-Oberhausenerová (Buchhaltung, Außenstelle Südwest)';
const MESSAGE = 'Hello! This is the help desk about ticket 48213-B. Please accept so that I can look at the printer settings; '
  + 'it will take about ten minutes and I will tell you before I click anything. https://support.example.com/tickets/48213-B';
const NOTE = 'Quarterly check of the accounting machines, as agreed on the phone with Mr. Kowalczyk on Monday.';

// The page's language, as a change in the main window's settings reaches
// every page (the storage event, dispatched here too for the page itself);
// nothing for a page that shows it already (as it came up).
const setLanguage = (lang) => `(() => {
  if (document.documentElement.lang === ${JSON.stringify(lang)}) return document.documentElement.lang;
  localStorage.setItem('tqv.lang', ${JSON.stringify(lang)});
  window.dispatchEvent(new StorageEvent('storage', { key: 'tqv.lang', newValue: ${JSON.stringify(lang)} }));
  return document.documentElement.lang;
})()`;

// What scrolls in the accept dialog: a part of the pane, or the document.
const dialogScroller = `(document.querySelector('.pane:not([hidden]) .pane-body') || document.scrollingElement)`;

const js = (fn, arg) => `(${fn})(${JSON.stringify(arg ?? null)})`;

// The request as a caller with everything would make it.
function fillRequest(o) {
  const $ = (id) => document.getElementById(id);
  $('caller-name').textContent = o.caller;
  $('avatar').textContent = o.caller[0];
  $('message-from').textContent = o.messageFrom;
  $('message').textContent = o.message;
  $('message-box').hidden = false;
  $('alias-warning').hidden = false;
  $('invite-created').textContent = o.invite;
  $('invite-limit').textContent = o.limit;
  $('invite-limit').hidden = false;
  $('invite-note').textContent = o.note;
  $('invite-note').hidden = false;
  $('invite-box').hidden = false;
  return true;
}

// A running session with a file request, an offer, transfers and a chat.
function fillSession(o) {
  const $ = (id) => document.getElementById(id);
  const make = (tag, cls, text) => Object.assign(document.createElement(tag), { className: cls, textContent: text });
  $('file-request-text').textContent = o.request;
  $('file-request').hidden = false;
  $('offered-line').textContent = o.offered;
  $('offered-line').hidden = false;
  const row = make('div', 'transfer-row', '');
  row.append(make('span', 'selectable', o.row), make('button', '', o.cancel));
  $('transfer-list').replaceChildren(make('div', 'transfer-row', o.done), row);
  $('transfers').hidden = false;
  const log = $('chat-log');
  if (!log.dataset.filled) {
    log.dataset.filled = '1';
    for (const [kind, text] of o.chat) log.append(make('div', 'bubble ' + kind, text));
  }
  log.scrollTop = log.scrollHeight;
  return true;
}

// The end of a session as the dialog shows it.
function showEnd(text) {
  const $ = (id) => document.getElementById(id);
  const was = ['incoming', 'active', 'ended'].find((id) => !$(id).hidden);
  for (const id of ['incoming', 'active', 'ended']) $(id).hidden = id !== 'ended';
  $('ended-text').textContent = text;
  return was;
}

// The viewer's panels, one at a time; `which` null closes them all.
function viewerPanel(o) {
  const $ = (id) => document.getElementById(id);
  for (const id of ['quality-pop', 'diag-panel', 'chat-panel', 'xfer-panel', 'xfer-chip']) $(id).hidden = true;
  if (o.which === 'quality') $('quality-pop').hidden = false;
  if (o.which === 'diag') {
    $('diag-panel').hidden = false;
    $('diag-body').textContent = o.diag;
  }
  if (o.which === 'chat') {
    $('chat-panel').hidden = false;
    const log = $('chat-log');
    if (!log.dataset.filled) {
      log.dataset.filled = '1';
      for (const [kind, text] of o.chat) log.append(Object.assign(document.createElement('div'), { className: 'msg ' + kind, textContent: text }));
    }
  }
  if (o.which === 'files') {
    $('xfer-chip-text').textContent = o.chip;
    $('xfer-chip').hidden = false;
    $('xfer-title').textContent = o.title;
    const row = document.createElement('div');
    row.className = 'xfer-row col';
    row.append(Object.assign(document.createElement('div'), { className: 'xfer-name', textContent: o.file }),
      Object.assign(document.createElement('progress'), { max: 1, value: 0.4 }),
      Object.assign(document.createElement('div'), { className: 'xfer-status', textContent: o.status }));
    $('xfer-rows').replaceChildren(row);
    $('xfer-panel').hidden = false;
  }
  return true;
}

// The main window's lines that speak only now and then, all at once: an
// error under each form of the view, the alias editor's "available" line and
// a favourite's note that the computer has a new ID. `on` false takes them
// away again.
function mainNotes(o) {
  const $ = (id) => document.getElementById(id);
  const view = document.querySelector('.view:not([hidden])');
  if (!o.on) {
    for (const el of view.querySelectorAll('[data-notes]')) {
      if (el.dataset.notes === 'made') el.remove();
      else { el.textContent = ''; el.removeAttribute('data-notes'); }
    }
    $('alias-state').className = 'small muted';
    if ($('alias-form').dataset.was) { $('alias-form').hidden = $('alias-form').dataset.was === 'hidden'; delete $('alias-form').dataset.was; }
    return true;
  }
  for (const el of view.querySelectorAll('.error')) {
    if (el.textContent || !el.getClientRects().length) continue;
    el.textContent = o.error;
    el.dataset.notes = 'filled';
  }
  if (view.id === 'view-home') {
    const form = $('alias-form');
    form.dataset.was = form.hidden ? 'hidden' : 'shown';
    form.hidden = false;
    const line = $('alias-state');
    line.className = 'small success';
    line.textContent = o.available;
    line.dataset.notes = 'filled';
    const make = (tag, cls, text) => Object.assign(document.createElement(tag), { className: cls, textContent: text });
    const note = make('div', 'row tile-merged small', '');
    // As the tile writes it: the ID in an element of its own.
    const [before, after = ''] = o.merged.split('{id}');
    const said = make('span', 'grow', before);
    said.append(make('span', 'tile-id', o.id), after);
    note.append(said, Object.assign(make('button', 'ghost', o.replace), { type: 'button' }));
    const col = make('div', 'col grow', '');
    col.append(make('div', 'tile-first', o.name), note);
    const tile = make('div', 'tile row', '');
    tile.append(col);
    tile.dataset.notes = 'made';
    $('favorites').append(tile);
  }
  return true;
}

// The address book's entry form as an unlock whose reading of the book
// failed leaves it, with its longest line, over what the view shows; null
// puts the view back.
function bookForm(o) {
  const $ = (id) => document.getElementById(id);
  const form = $('ab-form');
  if (!o) {
    for (const [id, hidden] of Object.entries(JSON.parse(form.dataset.was))) $(id).hidden = hidden;
    delete form.dataset.was;
    $('ab-f-error').textContent = '';
    return true;
  }
  const parts = ['ab-signin', 'ab-unlock', 'ab-content', 'ab-form', 'ab-f-delete'];
  form.dataset.was = JSON.stringify(Object.fromEntries(parts.map((id) => [id, $(id).hidden])));
  for (const id of parts) $(id).hidden = !['ab-form', 'ab-f-delete'].includes(id);
  $('ab-form-title').textContent = o.alias;
  $('ab-f-alias').value = o.alias;
  $('ab-f-id').value = '444 555 666';
  $('ab-f-group').replaceChildren(new Option(o.noGroup, ''));
  $('ab-f-tags').value = 'printer, 2nd floor';
  $('ab-f-notes').value = o.notes;
  $('ab-f-quality').replaceChildren(new Option(o.quality, ''));
  $('ab-f-quality').disabled = true;
  $('ab-f-password').readOnly = true;
  $('ab-f-error').textContent = o.error;
  return true;
}

// A card of the viewer's overlay, drawn by the page itself for a state it
// is not in (no side effects: the session goes on underneath); null draws
// the page's own state again. `waitReason` stands for what the account or
// the host says about one's own computer, `arm` clicks the identity button
// once (it only changes its look).
function viewerCard(o) {
  const p = window.tqvViewer;
  if (!o) {
    p.state.waitReason = window.layoutWaitReason ?? null;
    p.showState(p.state.lastState, false);
    // As the next attempt would: a wrong password's line goes.
    document.getElementById('pw-error').textContent = '';
    return true;
  }
  if (!('layoutWaitReason' in window)) window.layoutWaitReason = p.state.waitReason;
  p.state.waitReason = o.waitReason ?? null;
  p.showState(o.state, false);
  if (o.arm) p.identityClick();
  document.activeElement?.blur();
  return true;
}

// An "update-state" event as the program's channel delivers it to the page
// (the update job's event; its index among the bridge's signals is not known
// here, and the others ignore an event's arguments).
const updateState = (payload) => `(() => {
  const t = window.qt.webChannelTransport;
  for (let signal = 0; signal < 64; signal++) {
    t.onmessage({ data: JSON.stringify({ type: 1, object: 'bridge', signal, args: ['update-state', ${JSON.stringify(JSON.stringify(payload))}] }) });
  }
  return true;
})()`;

// Puts every button of the page under the pointer; resolves with the
// function that takes them out again. That one uses the same node ids: a
// fresh DOM.getDocument drops the forced states without restyling the
// buttons, which then look hovered until something else restyles them.
async function forceHover(page) {
  await page.send('DOM.enable');
  await page.send('CSS.enable');
  const { root: doc } = await page.send('DOM.getDocument', { depth: -1 });
  const { nodeIds } = await page.send('DOM.querySelectorAll', { nodeId: doc.nodeId, selector: 'button' });
  // All at once: the page answers them in order, without a round trip each.
  const force = (classes) => Promise.all(nodeIds.map((nodeId) =>
    page.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: classes })));
  await force(['hover']);
  return () => force([]);
}

// Registers the test of one colour scheme ("light" or "dark").
export function layoutTest(scheme) {
  const files = fileScope(`layout-${scheme}`);
  test(`every page fits its window and reads well in every language in the ${scheme} colour scheme, with :hover forced too`, { skip, timeout: scaled(600000) }, async (t) => {
    const s = files.scope(t);
    const shotDir = mkdtempSync(join(tmpdir(), 'tqv-layout-shots-'));
    const keep = process.env.TQV_SHOTS;
    if (keep) mkdirSync(keep, { recursive: true });
    const found = [];
    const shoot = async (page, file, label) => {
      const { data } = await s.wait(page.send('Page.captureScreenshot', { format: 'png' }), 15000, `the screenshot of ${label}`);
      writeFileSync(join(shotDir, file), Buffer.from(data, 'base64'));
      if (keep) writeFileSync(join(keep, file), Buffer.from(data, 'base64'));
    };
    // Probes the page in its state now, in this file's colour scheme (the
    // pages follow the engine's preference, set here over CDP), with and
    // without hover, and keeps a screenshot ("-dark" for the dark scheme),
    // one more for each further window's height of what `scroller` (an
    // expression for the scrolling element) holds; `mustShow`, `rows` and
    // `oneLine` go to the probe.
    const look = async (page, state, lang, { scroller, ...opts } = {}) => {
      const label = `${state} [${lang}${scheme === 'dark' ? ', dark' : ''}]`;
      const file = `${state}-${lang}${scheme === 'dark' ? '-dark' : ''}`;
      await s.wait(page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] }),
        10000, `the ${scheme} scheme for ${label}`);
      const follows = await page.evaluate(`matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'`);
      assert.equal(follows, scheme, `the page of ${label} follows the emulated scheme`);
      const plain = await s.wait(page.evaluate(probeExpression(opts)), 15000, `the probe of ${label}`);
      await shoot(page, `${file}.png`, label);
      if (scroller) {
        const scroll = (step) => page.evaluate(`(() => { const el = ${scroller}; if (!el) return false;
          const before = el.scrollTop; el.scrollTop = ${step} * el.clientHeight; return el.scrollTop > before || (${step} === 0); })()`);
        for (let step = 1; step < 8 && (await scroll(step)); step++) await shoot(page, `${file}-${step + 1}.png`, label);
        await scroll(0);
      }
      const rest = await forceHover(page);
      let hover;
      try {
        hover = await s.wait(page.evaluate(probeExpression({ atRest: plain.looks })), 15000, `the hover probe of ${label}`);
      } finally { await rest(); }
      for (const f of plain.faults) found.push(`${label}: ${f}`);
      // Under the pointer: contrast, a hover that shows, and a chosen radio
      // that still stands out (the layout itself was probed at rest).
      const hoverFaults = hover.faults.filter((x) => ['contrast', 'no hover', 'not marked'].some((k) => x.startsWith(k)));
      for (const f of hoverFaults) found.push(`${label} :hover: ${f}`);
    };

    // The program, online; a viewer in Chromium asks it for a session.
    const signal = await s.signalServer();
    const app = await s.app({ signalUrl: signal.url });
    const main = await app.page();
    const { id: ownId } = await waitState(app, main, 'online', 60000);
    const pages = await sessionPages(s);
    const context = await s.chromium();
    const caller = await s.page(context, pages.url('/viewer.html'));
    await s.waitInPage(caller, () => window.viewerReady, { ms: 10000, what: 'the viewer page script' });
    s.defer(() => s.evaluate(caller, () => window.closeViewer(), null, 2000, 'closeViewer').catch(() => {}));
    await s.evaluate(caller, (o) => window.runViewer(o), { signalUrl: signal.url, hostId: ownId, label: bindingLabel },
      20000, 'page.evaluate(window.runViewer)');
    const [acceptWin] = await app.waitWindows(acceptWindowTitle, { count: 1, ms: 60000 });
    const accept = await app.page((x) => x.url.startsWith('farlin://app/accept.html?session='), { what: 'the accept page' });
    await app.waitInPage(accept, `document.getElementById('btn-accept').textContent !== ''`, { what: 'the request shown' });
    const dialogs = [main, accept];

    // The request, before the countdown ends.
    for (const lang of LANGS) {
      for (const p of dialogs) await p.evaluate(setLanguage(lang));
      await accept.evaluate(js(fillRequest, {
        caller: CALLER, message: MESSAGE, note: NOTE,
        messageFrom: tr(lang, 'accept.message_from', { name: CALLER }),
        invite: tr(lang, 'accept.via_invite_date', { date: '28.11.2026', time: '16:45' }),
        limit: tr(lang, 'accept.invite_limit', { min: 30 }),
      }));
      await look(accept, 'accept-request', lang, { mustShow: ['#btn-accept', '#btn-reject'], scroller: dialogScroller });
    }

    // Accepted (View only): the running session's panel at its own size.
    await app.waitInPage(accept, `/^[^(]+$/.test(document.getElementById('btn-accept').textContent)`, { ms: 15000, what: 'the countdown to end' });
    await accept.evaluate(`(document.getElementById('scam-ok').click(), document.getElementById('btn-accept').click(), true)`);
    await app.waitInPage(accept, `!document.getElementById('active').hidden`, { ms: 30000, what: 'the active pane' });
    await until(async () => (await app.geometry(acceptWin)).height === 560, 10000, 'the accept window at its session size');
    for (const lang of LANGS) {
      for (const p of dialogs) await p.evaluate(setLanguage(lang));
      const what = tr(lang, 'xfer.chip_many', { n: 3 });
      await accept.evaluate(js(fillSession, {
        request: tr(lang, 'xfer.request', { name: CALLER, what: '3 files, 301 kB' }),
        offered: tr(lang, 'xfer.offered', { name: CALLER, what }),
        done: `${tr(lang, 'xfer.from_this')}: quarterly-report-2026-final-version-with-corrections.xlsx, 301 kB`,
        row: `${tr(lang, 'xfer.to_this')}: upload.bin, 120 kB`,
        cancel: tr(lang, 'common.cancel'),
        chat: [['sys', tr(lang, 'chat.connected')], ['in', MESSAGE], ['out', 'OK, go ahead.'], ['in', 'Thanks!']],
      }));
      await look(accept, 'accept-session', lang, { mustShow: ['#chat-input', '#chat-form [type=submit]', '#btn-end'], scroller: dialogScroller });
      const was = await accept.evaluate(js(showEnd, tr(lang, 'ended.timeout')));
      await look(accept, 'accept-ended', lang);
      await accept.evaluate(`(document.getElementById('ended').hidden = true, document.getElementById(${JSON.stringify(was)}).hidden = false, true)`);
    }

    // A host that grants no input: the viewer window in a View-only session.
    const host = s.host(hostBinary, ['--signal', signal.url, '--width', '1280', '--height', '720', '--perm', 'clipboard']);
    const { id: hostId } = await host.waitFor((m) => m.t === 'registered', 20000, '"registered"');
    await main.evaluate(`window.farlin.invoke('open_viewer', ${JSON.stringify({ target: hostId })})`);
    const viewer = await app.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${hostId}`), { what: 'the viewer page', ms: 60000 });
    await app.waitInPage(viewer, viewerConnected, { ms: 60000, what: 'the viewer connected' });
    await app.waitInPage(viewer, `!document.getElementById('tb-view-only').hidden`, { ms: 20000, what: 'the View-only badge' });
    const all = [main, accept, viewer];
    const toolbar = { rows: ['.toolbar'], oneLine: ['#tb-id', '#tb-state', '#tb-view-only'] };
    // First as the window came up, then switched to each other language.
    const first = await viewer.evaluate('document.documentElement.lang');
    for (const lang of [first, ...LANGS.filter((l) => l !== first)]) {
      for (const p of all) await p.evaluate(setLanguage(lang));
      await viewer.evaluate(`document.getElementById('q-fit').click(), true`);
      for (const which of [null, 'quality', 'diag', 'chat', 'files']) {
        await viewer.evaluate(js(viewerPanel, {
          which,
          diag: `${tr(lang, 'diag.system')}: Debian GNU/Linux 12 (bookworm) x86_64 · ${tr(lang, 'diag.cpu')}: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz`,
          chat: [['in', MESSAGE], ['out', 'OK, go ahead.']],
          chip: tr(lang, 'xfer.chip_many', { n: 3 }),
          title: tr(lang, 'xfer.title_from'),
          file: 'quarterly-report-2026-final-version-with-corrections.xlsx · 301 kB',
          status: tr(lang, 'xfer.requesting'),
        }));
        await look(viewer, `viewer-${which || 'toolbar'}`, lang, toolbar);
      }
      await viewer.evaluate(js(viewerPanel, { which: null }));
      // The overlay's cards, each with what makes it longest.
      const cards = [
        ['connecting', { state: { s: 'connecting' } }],
        ['waiting', { state: { s: 'waiting' }, waitReason: 'own.own_devices_off' }],
        ['bad-password', { state: { s: 'denied', reason: 'bad_password' } }],
        ['alias', { state: { s: 'identity', reason: 'alias_changed', key: '987654321', target: 'buchhaltung-suedwest@fl' }, arm: true }],
      ];
      for (const [name, card] of cards) {
        await viewer.evaluate(js(viewerCard, card));
        await look(viewer, `viewer-card-${name}`, lang, { ...toolbar, mustShow: ['.ov-card'] });
      }
      await viewer.evaluate(js(viewerCard, null));
    }

    // The main window's views; the settings with every card open.
    for (const lang of LANGS) {
      for (const p of all) await p.evaluate(setLanguage(lang));
      for (const view of ['home', 'book', 'account', 'settings']) {
        await main.evaluate(`(document.querySelector('nav [data-view=${view}]').click(),
          document.querySelectorAll('#view-${view} details').forEach((d) => { d.open = true; }), true)`);
        await look(main, `main-${view}`, lang, { oneLine: ['#device-id'], scroller: `document.querySelector('.main')` });
        await main.evaluate(js(mainNotes, {
          on: true, error: tr(lang, 'err.unknown'), available: tr(lang, 'alias.available'),
          merged: tr(lang, 'tile.new_id'), id: '987 654 321', replace: tr(lang, 'tile.replace'), name: 'Büro Anna',
        }));
        await look(main, `main-${view}-notes`, lang, { oneLine: ['#device-id', '.tile-merged .tile-id'], scroller: `document.querySelector('.main')` });
        await main.evaluate(js(mainNotes, { on: false }));
        if (view === 'book') {
          await main.evaluate(js(bookForm, {
            alias: CALLER, noGroup: tr(lang, 'grp.none'), quality: tr(lang, 'q.default'), notes: NOTE,
            error: tr(lang, 'ab.reread_failed', { err: tr(lang, 'err.rate_limited') }),
          }));
          await look(main, 'main-book-form', lang, { scroller: `document.querySelector('.main')` });
          await main.evaluate(js(bookForm, null));
        }
      }
      // An update while a session runs: its longest text.
      await main.evaluate(updateState({ phase: 'countdown', version: '0.1.13', s: 30 }));
      await app.waitInPage(main, `!document.getElementById('update-overlay').hidden
        && document.getElementById('update-text').textContent === ${JSON.stringify(tr(lang, 'upd.countdown', { s: 30 }))}`, { what: 'the update overlay' });
      await look(main, 'main-update', lang, { mustShow: ['.update-card'] });
      await main.evaluate(`(document.getElementById('update-overlay').hidden = true, true)`);
      await main.evaluate(`(document.querySelector('nav [data-view=home]').click(), true)`);
    }

    if (found.length) {
      assert.fail(`${found.length} layout faults (screenshots in ${shotDir}):\n${found.join('\n')}`);
    }
    rmSync(shotDir, { recursive: true, force: true });
  });
}
