// A host started with "--background" keeps running with its main window
// hidden while its own dialogs come and go: a rejected request and an ended
// session each close the accept dialog, and the program stays registered
// and answers the next viewer. SIGTERM ends it promptly and cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, scaled } from '../support/harness.mjs';
import { acceptWindowTitle, pagesAt, until, viewerAsks, viewerSkip, waitState } from './app_support.mjs';

const files = fileScope();

const acceptPage = (app, session) => app.page((x) => x.url === `farlin://app/accept.html?session=${session}`,
  { what: 'the accept page', ms: 30000 });

// The dialog's window and page are gone, and a second later the program
// still runs, hidden, and is online with the signalling server.
async function dialogClosedStillRunning(app, main, what) {
  await until(async () => (await pagesAt(app, 'accept.html')).length === 0, 15000, `the accept page gone (${what})`);
  await app.waitWindows(acceptWindowTitle, { count: 0, all: true, ms: 15000 });
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(app.exit, null, `the program still runs after ${what}`);
  assert.equal((await app.windows('^Tovana')).length, 0, `the main window stays hidden after ${what}`);
  await waitState(app, main, 'online', 10000);
}

test('"--background": a rejected request and an ended session leave the host running; SIGTERM ends it with 0',
  { skip: viewerSkip, timeout: scaled(180000) }, async (t) => {
    const s = files.scope(t);
    const signal = await s.signalServer();
    const app = await s.app({ signalUrl: signal.url, args: ['--background'], name: 'background host' });
    const main = await app.page();
    await app.waitInPage(main, '!!window.farlin', { what: 'the main page bridge' });
    await waitState(app, main, 'online', 60000);
    assert.equal((await app.windows('^Tovana')).length, 0, 'a background start shows no window');

    // A request, rejected in its dialog, which then closes its own window.
    const first = await viewerAsks(s, signal);
    await app.waitWindows(acceptWindowTitle, { count: 1, ms: 30000 });
    const rejecting = await acceptPage(app, first.session);
    await app.waitInPage(rejecting, `document.getElementById('btn-reject').textContent !== ''`, { what: 'the request shown' });
    await rejecting.evaluate(`(setTimeout(() => document.getElementById('btn-reject').click(), 0), true)`);
    await dialogClosedStillRunning(app, main, 'the rejected request');

    // A second viewer is let in, then leaves: the dialog shows the end and
    // closes itself.
    const second = await viewerAsks(s, signal);
    await app.waitWindows(acceptWindowTitle, { count: 1, ms: 30000 });
    const accepting = await acceptPage(app, second.session);
    const perm = { input: false, clipboard: false, files: false, files_from_host: false, audio: false, restart: false, diag: false, recording: false };
    await accepting.evaluate(`window.farlin.invoke('accept', ${JSON.stringify({ session: second.session, perm })})`);
    await app.waitInPage(accepting, `!document.getElementById('active').hidden`, { ms: 30000, what: 'the session running' });
    await s.evaluate(second.viewer, () => window.closeViewer(), null, 5000, 'closeViewer');
    await dialogClosedStillRunning(app, main, 'the ended session');

    const end = await app.terminate('SIGTERM', 5000);
    assert.equal(end.code, 0, `exit ${JSON.stringify(end)}${app.tail()}`);
  });
