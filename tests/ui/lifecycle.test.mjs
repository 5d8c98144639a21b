// The viewer window's attempts on a fake clock with fake connections: which
// password and identity an attempt gets, the cards of each end, the retries
// after a lost session, remembering a typed password, the identity button,
// reopen and overlapping starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createViewerPage, RETRY_DELAY_MS, RETRY_WINDOW_MS } from '../../ui/src/viewer/lifecycle.js';
import { ManualTimers, settle } from './connection_fakes.mjs';

const IDENT = { id: '111222333', key: 'k', name: 'Viewer', signal_url: 'wss://s.test/ws', force_relay: false };

function page({ target = '123456789', desktop = true, ident = IDENT, handed = null, message = null, remembered, never = [],
  demo = false, ownReason } = {}) {
  const clock = new ManualTimers();
  const w = { conns: [], logs: [], status: [], cards: [], pwError: [], remember: [], video: [], closed: 0, pins: [], recent: [],
    checks: 0, clock, deferred: [], asked: [] };
  const native = {
    viewerIdentity: async () => { if (ident instanceof Error) throw ident; return typeof ident === 'function' ? ident() : ident; },
    takeViewerPassword: async () => { const p = handed; handed = null; return p; },
    takeViewerMessage: async () => message,
    debugLog: async (t) => { w.logs.push(t); },
    updateCheckNow: async () => { w.checks++; },
    demoRetry: async () => demo,
    saveViewerId: async () => undefined,
  };
  const secrets = new Map(remembered ? [[target, remembered]] : []);
  const lists = {
    rememberedPassword: async (t) => secrets.get(t),
    rememberPassword: async (t, p) => { secrets.set(t, p); },
    isNeverRemember: (t) => never.includes(t),
    setNeverRemember: (t) => never.push(t),
    addRecent: (t) => w.recent.push(t),
  };
  const trust = { repin: async (...a) => { w.pins.push(['repin', ...a]); }, aliasPin: async (...a) => { w.pins.push(['aliasPin', ...a]); } };
  const view = {
    setStatus: (k, c) => w.status.push([k, c]),
    showOverlay: (c) => w.cards.push(c),
    setOverlayText: (t) => w.cards.push({ ...w.cards.at(-1), text: t }),
    setPwError: (t) => w.pwError.push(t),
    showLegacy: () => {},
    setIdentityButton: (text, cls) => { w.button = [text, cls]; },
    showRemember: (t) => w.remember.push(t),
    setVideo: (s) => w.video.push(s),
    focusVideo: () => {},
    toast: (t) => { w.toast = t; },
    closeWindow: () => { w.closed++; },
  };
  // `w.lang`, when set, stands for the page's language: it marks each text.
  const t = (key, params) => (w.lang ? `${w.lang}:` : '') + (params ? `${key} ${JSON.stringify(params)}` : key);
  w.page = createViewerPage({
    target, desktop, native, trust, lists, view, t,
    clock: { now: () => clock.now, setTimeout: (f, ms) => clock.setTimeout(f, ms), clearTimeout: (h) => clock.clear(h) },
    defer: (fn) => w.deferred.push(fn),
    // The account's look-up: a function of (target, ownId), or none at all.
    ownDeviceReason: ownReason && (async (tg, id) => { w.asked.push([tg, id]); return ownReason(tg, id); }),
    makeConnection: (o, cb) => {
      const c = { o, cb, closed: false, started: 0,
        start() { this.started++; cb.state({ s: 'signaling' }); },
        close(reason = 'closed') { if (this.closed) return; this.closed = true; cb.state({ s: 'ended', reason }); },
        // The connection's own end.
        end(state) { this.closed = true; cb.state(state); } };
      w.conns.push(c);
      return c;
    },
  });
  w.hand = (pw) => { handed = pw; };
  w.conn = () => w.conns.at(-1);
  w.card = () => w.cards.at(-1);
  w.secrets = secrets;
  return w;
}

test('start: no target, no id, and the attempt\'s options', async () => {
  const none = page({ target: '' });
  await none.page.start();
  assert.deepEqual(none.card(), { title: 'e.not_found', text: 'e.not_found_d', actions: true });
  assert.deepEqual(none.status.at(-1), ['e.not_found', 'bad']);
  assert.equal(none.conns.length, 0);

  const noId = page({ ident: { ...IDENT, id: null } });
  await noId.page.start();
  assert.equal(noId.card().title, 'e.no_id');
  assert.equal(noId.conns.length, 0);
  // A plain browser without an id registers first.
  const web = page({ desktop: false, ident: { ...IDENT, id: null } });
  await web.page.start();
  assert.equal(web.conns.length, 1);

  const w = page({ handed: 'handed-pw', message: 'Hej', ident: { ...IDENT, stun_url: 'stun:stun.test:19302' } });
  await w.page.start();
  await settle();
  const o = w.conn().o;
  assert.deepEqual([o.signalUrl, o.id, o.key, o.name, o.target, o.password, o.passwordManual, o.message, o.stunUrl],
    ['wss://s.test/ws', '111222333', 'k', 'Viewer', '123456789', 'handed-pw', false, 'Hej', 'stun:stun.test:19302']);
  // The application's STUN server, none when its setting is empty; never one in a plain browser.
  for (const [desktop, stun] of [[true, null], [true, ''], [false, 'stun:stun.test:19302']]) {
    const other = page({ desktop, ident: { ...IDENT, stun_url: stun } });
    await other.page.start();
    assert.equal(other.conn().o.stunUrl, null, `desktop ${desktop}, ${stun}`);
  }
  assert.ok(w.logs.includes('łączę z 123456789'));
  // Only the first attempt carries the message.
  await w.page.reconnect();
  assert.equal(w.conn().o.message, null);
  assert.equal(w.conn().o.password, 'handed-pw');
  assert.equal(w.conns[0].closed, true);
});

test('remembered passwords are taken only inside the application', async () => {
  const app = page({ remembered: 'stored-pw' });
  await app.page.start();
  assert.equal(app.conn().o.password, 'stored-pw');
  const web = page({ desktop: false, remembered: 'stored-pw' });
  await web.page.start();
  assert.equal(web.conn().o.password, null);
});

test('a failure before any connection is shown at once and not retried', async () => {
  const w = page();
  await w.page.start();
  w.conn().end({ s: 'error', code: 'network' });
  assert.equal(w.card().title, 'e.network');
  assert.equal(w.clock.pending(), 0);
  w.conn().end({ s: 'error', code: 'mystery', msg: '<b>server text</b>' });
  assert.deepEqual(w.card(), { title: 'e.generic', text: '<b>server text</b>', actions: true });
});

test('a lost session is retried for two minutes, 3 s apart', async () => {
  const w = page();
  await w.page.start();
  w.conn().cb.state({ s: 'connected' });
  assert.deepEqual(w.recent, ['123456789']);
  w.conn().end({ s: 'ended', reason: 'signal_lost' });
  assert.deepEqual(w.status.at(-1), ['st.reconnecting', 'warn']);
  assert.deepEqual(w.card(), { title: 'ov.reconnecting', text: 'ov.retry_left {"s":120}', spin: true });
  assert.ok(w.logs.includes('ponawianie po: {"s":"ended","reason":"signal_lost"}'));
  const before = w.conns.length;
  w.clock.advance(RETRY_DELAY_MS - 1);
  assert.equal(w.conns.length, before);
  w.clock.advance(1);
  await settle();
  assert.equal(w.conns.length, before + 1);
  assert.ok(w.logs.includes('łączę z 123456789 (ponowienie)'));
  // "signaling" does not replace the retry card; a not_found inside the window is retried too.
  assert.equal(w.card().title, 'ov.reconnecting');
  w.clock.advance(7000);
  w.conn().end({ s: 'error', code: 'not_found' });
  assert.equal(w.card().text, 'ov.retry_left {"s":110}');
  w.clock.advance(RETRY_DELAY_MS);
  await settle();
  // Connected again: the card goes.
  w.conn().cb.state({ s: 'connected' });
  assert.equal(w.card(), null);
  assert.equal(w.page.state.retryDeadline, 0);

  // After the window the next failure shows its own card.
  w.conn().end({ s: 'error', code: 'ice' });
  for (let i = 0; i < 41; i++) {
    w.clock.advance(RETRY_DELAY_MS);
    await settle();
    if (w.clock.now > RETRY_WINDOW_MS + 20000) break;
    w.conn().end({ s: 'error', code: 'offline' });
  }
  assert.equal(w.card().title, 'e.offline');
  assert.equal(w.clock.pending(), 0);
});

test('which ends are retried', async () => {
  const w = page();
  await w.page.start();
  const p = w.page;
  assert.equal(p.shouldRetry({ s: 'error', code: 'ice' }), false, 'never connected');
  w.conn().cb.state({ s: 'connected' });
  const table = [
    [{ s: 'ended', reason: 'signal_lost' }, true], [{ s: 'ended', reason: 'updating' }, true], [{ s: 'ended', reason: 'closed' }, false],
    [{ s: 'error', code: 'ice' }, true], [{ s: 'error', code: 'network' }, true], [{ s: 'error', code: 'offline' }, true],
    [{ s: 'error', code: 'not_found' }, false], [{ s: 'denied', reason: 'rejected' }, false], [{ s: 'identity', reason: 'key_changed' }, false],
  ];
  for (const [s, want] of table) assert.equal(p.shouldRetry(s), want, JSON.stringify(s));
  // After the host announced an update, every end of the session is retried with the updating texts.
  w.conn().cb.host({ t: 'updating' });
  assert.equal(p.shouldRetry({ s: 'ended', reason: 'closed' }), true);
  w.conn().end({ s: 'ended', reason: 'closed' });
  assert.deepEqual(w.status.at(-1), ['st.updating', 'warn']);
  assert.equal(w.card().title, 'ov.updating');
  assert.ok(w.logs.includes('host zapowiedział aktualizację'));
});

test('Disconnect closes the window and nothing is retried', async () => {
  const w = page();
  await w.page.start();
  w.conn().cb.state({ s: 'connected' });
  w.page.disconnect();
  assert.equal(w.closed, 1);
  assert.equal(w.conn().closed, true);
  assert.equal(w.clock.pending(), 0);
  assert.equal(w.card().title, 'ov.ended');
});

test('denials and the password form', async () => {
  const w = page({ handed: 'handed-pw' });
  await w.page.start();
  w.conn().end({ s: 'denied', reason: 'bad_password' });
  assert.deepEqual(w.card(), { title: 'ov.bad_pw', text: '', pw: true, actions: true });
  assert.equal(w.pwError.at(-1), 'pw.saved_wrong');
  await w.page.submitPassword('');
  assert.equal(w.conns.length, 1, 'an empty field does nothing');
  await w.page.submitPassword('typed-pw');
  assert.equal(w.conn().o.password, 'typed-pw');
  assert.equal(w.conn().o.passwordManual, true);
  w.conn().end({ s: 'denied', reason: 'bad_password' });
  assert.equal(w.pwError.at(-1), 'ov.bad_pw');
  assert.deepEqual(w.status.at(-1), ['st.rejected', 'bad']);
  // The toolbar names the refusal as its card does.
  for (const [reason, status, title, text] of [['timeout', 'ov.timeout', 'ov.timeout', 'ov.timeout_text'],
    ['locked', 'ov.locked', 'ov.locked', 'ov.locked_text'], ['rejected', 'st.rejected', 'ov.rejected', 'ov.rejected_text'],
    ['unheard_of', 'st.rejected', 'ov.rejected', 'ov.rejected_text']]) {
    w.conn().end({ s: 'denied', reason });
    assert.deepEqual(w.card(), { title, text, actions: true });
    assert.deepEqual(w.status.at(-1), [status, 'bad'], reason);
  }
  // update_required: no actions, and inside the application an update check.
  w.conn().end({ s: 'error', code: 'update_required' });
  assert.deepEqual(w.card(), { title: 'e.update_required', text: 'e.update_required_d' });
  await settle();
  assert.equal(w.checks, 1);
});

test('the remember offer after a typed password worked', async () => {
  const cases = [
    [{}, 'pw.remember_q {"id":"123 456 789"}'],
    [{ remembered: 'older-pw' }, 'pw.update_q {"id":"123 456 789"}'],
    [{ remembered: 'typed-pw' }, undefined],
    [{ never: ['123456789'] }, undefined],
    [{ desktop: false }, undefined],
  ];
  for (const [opts, offer] of cases) {
    const w = page(opts);
    await w.page.start();
    await w.page.submitPassword('typed-pw');
    w.conn().cb.state({ s: 'connected' });
    await settle();
    assert.equal(w.remember.at(-1), offer, JSON.stringify(opts));
    if (offer && !opts.remembered) {
      await w.page.rememberYes();
      assert.equal(w.secrets.get('123456789'), 'typed-pw');
      assert.equal(w.toast, 'pw.saved');
      assert.equal(w.remember.at(-1), null);
    }
  }
  // A handed-over password that worked offers nothing.
  const h = page({ handed: 'handed-pw' });
  await h.page.start();
  h.conn().cb.state({ s: 'connected' });
  await settle();
  assert.deepEqual(h.remember, []);
});

test('identity cards and the two-click identity button', async () => {
  const w = page();
  await w.page.start();
  w.conn().end({ s: 'identity', reason: 'key_changed', key: 'NEWKEY12', target: '123456789' });
  assert.deepEqual(w.card(), { title: 'id.changed', text: 'id.changed_d {"alias":"123456789","id":"12"}', actions: true, alarm: true, reinstalled: true });
  assert.deepEqual(w.button, ['id.reinstalled', 'ghost small']);
  assert.equal(w.video.at(-1), null);
  const n = w.conns.length;
  await w.page.identityClick();
  assert.deepEqual(w.button, ['id.reinstalled_confirm {"alias":"123456789"}', 'danger small']);
  assert.equal(w.conns.length, n);
  await w.page.identityClick();
  assert.deepEqual(w.pins, [['repin', '123456789', 'NEWKEY12']]);
  assert.equal(w.conns.length, n + 1);

  // Alias mode pins the new host id under the alias.
  w.conn().end({ s: 'identity', reason: 'alias_changed', key: '444555666', target: 'anna@fl' });
  assert.deepEqual(w.button, ['id.alias_ok', 'ghost small']);
  await w.page.identityClick();
  w.page.onLang(); // a redraw puts the button back
  assert.deepEqual(w.button, ['id.alias_ok', 'ghost small']);
  await w.page.identityClick();
  await w.page.identityClick();
  assert.deepEqual(w.pins.at(-1), ['aliasPin', 'anna@fl', '444555666']);

  // A bad signature offers only Reconnect and Close.
  w.conn().end({ s: 'identity', reason: 'bad_signature', key: null, target: '123456789' });
  assert.equal(w.card().reinstalled, false);
  assert.equal(w.card().title, 'id.bad');
});

test('reopen: ignored while live, connects after an end with the new password', async () => {
  const w = page();
  await w.page.start();
  w.conn().cb.state({ s: 'connected' });
  const n = w.conns.length;
  await w.page.onReopen();
  assert.equal(w.conns.length, n);
  w.conn().end({ s: 'denied', reason: 'rejected' });
  // The main window handed over a new password with the reopen.
  w.hand('new-pw');
  await w.page.onReopen();
  assert.equal(w.conns.length, n + 1);
  assert.equal(w.conn().o.password, 'new-pw');
  assert.ok(w.logs.includes('ponowne Połącz do tego okna'));
});

test('overlapping starts: only the newest attempt makes a connection', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  let calls = 0;
  const w = page({ ident: async () => { calls++; if (calls === 1) await gate; return IDENT; } });
  const first = w.page.start();
  const second = w.page.connectViewer('typed');
  await second;
  release();
  await first;
  await settle();
  assert.equal(w.conns.length, 1);
  assert.equal(w.conn().o.password, 'typed');
});

test('a failing identity shows a card of its own and stops retrying', async () => {
  let fail = false;
  const w = page({ ident: () => { if (fail) throw 'store locked'; return IDENT; } });
  await w.page.start();
  w.conn().cb.state({ s: 'connected' });
  fail = true;
  w.conn().end({ s: 'error', code: 'ice' });
  w.clock.advance(RETRY_DELAY_MS);
  await settle();
  assert.deepEqual(w.card(), { title: 'e.generic', text: 'store locked', actions: true });
  assert.equal(w.clock.pending(), 0);
});

test('the test hook presses Reconnect once when demo_retry says so', async () => {
  const w = page({ demo: true });
  await w.page.start();
  w.conn().end({ s: 'error', code: 'not_found' });
  await settle();
  assert.ok(w.logs.includes('TEST: demo_retry=true'));
  assert.equal(w.deferred.length, 1);
  w.deferred.shift()();
  await settle();
  assert.equal(w.conns.length, 2);
  w.conn().end({ s: 'error', code: 'not_found' });
  await settle();
  assert.equal(w.deferred.length, 0, 'once only');
});

test('the host\'s waiting reason replaces the waiting text', async () => {
  const w = page();
  await w.page.start();
  w.conn().cb.state({ s: 'waiting' });
  assert.equal(w.card().text, 'ov.waiting_text');
  w.conn().cb.host({ t: 'waiting', reason: 'own_devices_off' });
  assert.equal(w.card().text, 'own.own_devices_off');
  w.conn().cb.host({ t: 'waiting', reason: 'other' });
  assert.equal(w.card().text, 'own.own_devices_off');
  assert.ok(w.logs.includes('czekam na akceptację: powód od hosta own_devices_off'));
});

test('the account\'s reason for one\'s own computer, asked once inside the application', async (t) => {
  const cases = [
    { name: 'own device of the signed-in account', reason: () => 'no_2fa', text: 'own.no_2fa', asked: 1 },
    { name: 'not signed in or not an own device', reason: () => null, text: 'ov.waiting_text', asked: 1 },
    { name: 'the account look-up fails', reason: () => { throw new Error('offline'); }, text: 'ov.waiting_text', asked: 1 },
    { name: 'plain browser', desktop: false, reason: () => 'repin', text: 'ov.waiting_text', asked: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const w = page({ desktop: c.desktop ?? true, ownReason: c.reason });
      await w.page.start();
      w.conn().cb.state({ s: 'waiting' });
      await settle();
      assert.equal(w.card().text, c.text);
      assert.equal(w.asked.length, c.asked);
      if (c.asked) assert.deepEqual(w.asked[0], ['123456789', IDENT.id], 'the target and this device\'s id');
      assert.equal(w.logs.some((l) => l.startsWith('czekam na akceptację: powód ') && !l.includes('od hosta')), c.text !== 'ov.waiting_text');
      // A second wait of the same page asks nothing more and keeps the text.
      w.conn().cb.state({ s: 'connecting' });
      w.conn().cb.state({ s: 'waiting' });
      await settle();
      assert.equal(w.asked.length, c.asked);
      assert.equal(w.card().text, c.text);
    });
  }
});

test('the account\'s reason arriving after the wait ended leaves the new card alone', async () => {
  let answer;
  const w = page({ ownReason: () => new Promise((r) => { answer = r; }) });
  await w.page.start();
  w.conn().cb.state({ s: 'waiting' });
  await settle();
  w.conn().end({ s: 'denied', reason: 'timeout' });
  answer('host_setting');
  await settle();
  assert.equal(w.card().title, 'ov.timeout');
  assert.ok(w.logs.includes('czekam na akceptację: powód host_setting'));
});

test('a change of language draws again what the window shows: its state, the retry card, the remember bar', async () => {
  const connectedThen = (end) => async (w) => { w.conn().cb.state({ s: 'connected' }); w.conn().end(end); };
  const cases = [
    // what, steps, the status (a key: the view translates it) and the card after the change
    ['a denial', async (w) => { w.conn().end({ s: 'denied', reason: 'timeout' }); },
      ['ov.timeout', 'bad'], { title: 'de:ov.timeout', text: 'de:ov.timeout_text', actions: true }],
    ['the retry card', connectedThen({ s: 'ended', reason: 'signal_lost' }),
      ['st.reconnecting', 'warn'], { title: 'de:ov.reconnecting', text: 'de:ov.retry_left {"s":120}', spin: true }],
    ['the retry card of an update', connectedThen({ s: 'ended', reason: 'updating' }),
      ['st.updating', 'warn'], { title: 'de:ov.updating', text: 'de:ov.retry_left {"s":120}', spin: true }],
    ['the retry card while the next attempt signals', async (w) => {
      await connectedThen({ s: 'error', code: 'ice' })(w);
      w.clock.advance(RETRY_DELAY_MS);
      await settle();
    }, ['st.reconnecting', 'warn'], { title: 'de:ov.reconnecting', text: 'de:ov.retry_left {"s":120}', spin: true }],
  ];
  for (const [what, steps, status, card] of cases) {
    const w = page();
    await w.page.start();
    await steps(w);
    w.lang = 'de';
    w.page.onLang();
    assert.deepEqual(w.status.at(-1), status, what);
    assert.deepEqual(w.card(), card, what);
  }

  // The offer to remember a typed password, while it shows and after it went.
  const w = page();
  await w.page.start();
  await w.page.submitPassword('typed-pw');
  w.conn().cb.state({ s: 'connected' });
  await settle();
  w.lang = 'pl';
  w.page.onLang();
  assert.equal(w.remember.at(-1), 'pl:pw.remember_q {"id":"123 456 789"}');
  w.page.rememberLater();
  w.lang = 'uk';
  w.page.onLang();
  assert.equal(w.remember.at(-1), null, 'a bar once answered stays away');
});
