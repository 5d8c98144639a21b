// Two instances of the program on two displays and the signalling fixture:
// the host's ID typed into the second one's connect field opens a viewer
// window that asks the first for a session; the first
// shows its accept dialog (the caller, the scam warning, Accept held back by
// the countdown and "I understand"), "Full control" starts the session with
// input allowed (the viewer keeps the host among its recent connections),
// and Disconnect in the dialog ends it on both sides.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, scaled } from '../support/harness.mjs';
import { acceptWindowTitle, pageShows, until, viewerConnected, viewerFrames, viewerSkip, waitState } from './app_support.mjs';

const files = fileScope('accept-window');

const js = (fn, arg) => `(${fn})(${JSON.stringify(arg ?? null)})`;
const dialog = () => {
  const el = (id) => document.getElementById(id);
  const shown = (id) => !el(id).hidden;
  return {
    pane: ['incoming', 'active', 'ended'].find(shown),
    name: el('caller-name').textContent,
    scam: shown('scam-box'),
    accept: el('btn-accept').textContent,
    disabled: el('btn-accept').disabled,
    live: ['a-input', 'a-clip', 'a-files', 'a-files-from'].map((id) => el(id).checked),
  };
};

test('a request from a second instance: the dialog, its countdown, Full control, the running session and Disconnect',
  { skip: viewerSkip, timeout: scaled(240000) }, async (t) => {
    const s = files.scope(t);
    const signal = await s.signalServer();
    const host = await s.app({ signalUrl: signal.url, name: 'host' });
    const hostMain = await host.page();
    const online = await waitState(host, hostMain, 'online', 60000);
    const id = online.id;
    await pageShows(host, hostMain, id);
    assert.match(await hostMain.evaluate(`document.body.innerText`), new RegExp(id.replace(/(\d{3})(\d{3})(\d{3})/, '$1\\s$2\\s$3')),
      'the ID in three groups');

    // The second instance: the host's ID typed into its connect field, then Connect.
    const viewer = await s.app({ signalUrl: signal.url, name: 'viewer' });
    const viewerMain = await viewer.page();
    await waitState(viewer, viewerMain, 'online', 60000);
    await viewerMain.evaluate(`(document.getElementById('target').focus(), true)`);
    await viewerMain.send('Input.insertText', { text: id });
    await viewerMain.evaluate(`(document.querySelector('#connect-form [type=submit]').click(), true)`);
    const viewerPage = await viewer.page((x) => x.url.startsWith(`farlin://app/viewer.html?target=${id}`), { what: 'the viewer page', ms: 60000 });

    try {
      await host.waitWindows(acceptWindowTitle, { count: 1, ms: 60000 });
    } catch (e) {
      // What the viewer window went through says why no request came.
      const seen = await viewerPage.evaluate(`JSON.stringify(window.tqvViewer && window.tqvViewer.state.lastState)`).catch((x) => String(x));
      throw new Error(`${e.message}\nviewer state: ${seen}${viewer.tail()}`);
    }
    const accept = await host.page((x) => x.url.startsWith('farlin://app/accept.html?session='), { what: 'the accept page' });
    await host.waitInPage(accept, `document.getElementById('btn-accept').textContent !== ''`, { what: 'the request shown' });
    const first = await accept.evaluate(js(dialog));
    const session = new URL(accept.target.url).searchParams.get('session');
    const info = await accept.evaluate(`window.farlin.invoke('get_session', { session: ${JSON.stringify(session)} })`);
    assert.equal(first.pane, 'incoming');
    assert.ok(info.from_name && first.name === info.from_name, `the caller's name: ${first.name}`);
    assert.equal(first.scam, true, 'the first request ever shows the scam warning');
    assert.match(first.accept, /^Accept \([1-5]\)$/);
    assert.equal(first.disabled, true);

    // A click while Accept is held back does nothing.
    await accept.evaluate(`(document.getElementById('btn-accept').click(), true)`);
    await host.waitInPage(accept, `document.getElementById('btn-accept').textContent === 'Accept'`, { ms: 15000, what: 'the countdown to end' });
    assert.equal((await accept.evaluate(js(dialog))).disabled, true, 'still held back until "I understand"');
    assert.equal((await accept.evaluate(`window.farlin.invoke('get_session', { session: ${JSON.stringify(session)} })`)).active, false);
    await accept.evaluate(`(document.getElementById('scam-ok').click(), document.querySelector('[data-profile=full]').click(), true)`);
    assert.equal((await accept.evaluate(js(dialog))).disabled, false);
    await accept.evaluate(`(document.getElementById('btn-accept').click(), true)`);

    await host.waitInPage(accept, `!document.getElementById('active').hidden && !document.getElementById('a-input').disabled`,
      { ms: 30000, what: 'the active pane with its switches' });
    assert.deepEqual((await accept.evaluate(js(dialog))).live, [true, true, true, false]);
    // The panel asks for 380 x 440; the window's minimum of 420 x 560 holds.
    const [win] = await host.waitWindows(acceptWindowTitle, { count: 1, ms: 10000 });
    await until(async () => {
      const g = await host.geometry(win);
      return g.width === 420 && g.height === 560;
    }, 10000, 'the accept window at its minimum size');
    // Every permission was stated by the dialog: diagnostics come with control.
    const { perm } = await accept.evaluate(`window.farlin.invoke('get_session', { session: ${JSON.stringify(session)} })`);
    assert.deepEqual({ ...perm }, { input: true, clipboard: true, files: true, files_from_host: false, audio: false, restart: false, diag: true, recording: false });
    await viewer.waitInPage(viewerPage, viewerConnected, { ms: 60000, what: 'the viewer connected' });
    await viewer.waitInPage(viewerPage, `document.getElementById('stage').classList.contains('input')`, { ms: 10000, what: 'input allowed' });
    await viewer.waitInPage(viewerPage, `${viewerFrames}.then((n) => n >= 3)`, { ms: 30000, what: '3 decoded frames' });
    // The viewer's recent connections (what its main window lists) hold the host.
    await viewer.waitInPage(viewerMain, `(localStorage.getItem('tqv.recent') || '').includes(${JSON.stringify(id)})`,
      { ms: 10000, what: 'the host among the recent connections' });
    await viewer.waitInPage(viewerMain, `!!document.querySelector('#recent .tile[data-id="${id}"]')`,
      { ms: 10000, what: 'the host\'s tile in the main window\'s recent connections' });

    // A chat flood from the viewer, 3000 messages in bursts of 300: the
    // dialog shows the newest, keeps its log bounded and still answers.
    await viewer.waitInPage(viewerPage, `!!document.getElementById('chat-form')`, { what: 'the viewer chat form' });
    for (let b = 0; b < 10; b++) {
      await viewerPage.evaluate(js((from) => {
        const input = document.getElementById('chat-input');
        const form = document.getElementById('chat-form');
        for (let i = from; i < from + 300; i++) {
          input.value = `flood ${i}`;
          form.requestSubmit();
        }
        return true;
      }, b * 300));
      await new Promise((r) => setTimeout(r, 100));
    }
    await host.waitInPage(accept, `document.querySelector('#chat-log .bubble:last-child')?.textContent === 'flood 2999'`,
      { ms: 60000, what: 'the newest message in the dialog' });
    const log = await accept.evaluate(`(() => { const b = [...document.querySelectorAll('#chat-log .bubble')];
      return { count: b.length, folded: b.filter((x) => x.classList.contains('sys') && /\\+\\d+/.test(x.textContent)).length }; })()`);
    assert.ok(log.count <= 150, `${log.count} lines in the dialog's log`);
    assert.ok(log.folded >= 1, 'the left-out messages are counted');

    // Disconnect: the dialog shows its end and closes; the viewer is no longer connected.
    await accept.evaluate(`(setTimeout(() => document.getElementById('btn-end').click(), 0), true)`);
    await until(async () => !(await host.targets()).some((x) => x.url.includes('accept.html')), 15000, 'the accept page gone');
    await host.waitWindows(acceptWindowTitle, { count: 0, ms: 15000 });
    await viewer.waitInPage(viewerPage, `!(${viewerConnected})`, { ms: 20000, what: 'the viewer to leave the session' });
  });
