// The accept dialog's rules: profiles under invitation limits, the Perm that
// accept sends, the accept button and countdown and the hold on a fake clock,
// transfer descriptions, table and steps, request lines and ended texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  applyProfile, markedProfiles, acceptPerm, acceptButton, startCountdown, HoldGrant, HOLD_MS,
  ChatFeed, CHAT_SLOT_MS, CHAT_PER_SLOT,
  formatSize, describeTransfer, TransferTable, transferRow, transferStep, endedKey, endedText, errorToastKey,
  callerName, idLine, avatarInitial, messageFrom, inviteLines, activeLogLine, ownEvent, rejectKey,
} from '../../ui/src/accept/logic.js';
import { translate as t, formatId } from '../../ui/src/shared/index.js';
import { ManualTimers } from './connection_fakes.mjs';

test('profiles, invitation limits and marking', () => {
  const cases = [
    // profile, invite, boxes, disabled input/clipboard, marked view/full
    ['view', null, [false, false, false, false], [false, false], [true, false]],
    ['full', null, [true, true, true, false], [false, false], [false, true]],
    ['full', { input: false, clipboard: true }, [false, true, true, false], [true, false], [false, false]],
    ['view', { input: false, clipboard: true }, [false, false, false, false], [true, false], [true, false]],
    ['full', { input: true, clipboard: false }, [true, false, true, false], [false, true], [false, false]],
  ];
  for (const [profile, invite, boxes, disabled, marked] of cases) {
    const b = applyProfile(profile, invite);
    assert.deepEqual([b.input, b.clipboard, b.files, b.files_from_host], boxes, `${profile} ${JSON.stringify(invite)}`);
    assert.deepEqual([b.disabled.input, b.disabled.clipboard], disabled);
    const m = markedProfiles(b);
    assert.deepEqual([m.view, m.full], marked);
  }
  // Files boxes do not count; a manual input change unmarks both.
  const full = { ...applyProfile('full', null), files: false, files_from_host: true };
  assert.deepEqual(markedProfiles(full), { view: false, full: true });
  assert.deepEqual(markedProfiles({ ...full, input: false }), { view: false, full: false });
});

test('accept sends all eight permissions, diagnostics only with control', () => {
  const view = acceptPerm(applyProfile('view', null));
  assert.deepEqual(Object.keys(view), ['input', 'clipboard', 'files', 'files_from_host', 'audio', 'restart', 'diag', 'recording']);
  assert.deepEqual(Object.values(view), [false, false, false, false, false, false, false, false]);
  assert.deepEqual(acceptPerm(applyProfile('full', null)),
    { input: true, clipboard: true, files: true, files_from_host: false, audio: false, restart: false, diag: true, recording: false });
  const noInput = acceptPerm(applyProfile('full', { input: false, clipboard: true }));
  assert.equal(noInput.input, false);
  assert.equal(noInput.diag, false);
  assert.equal(noInput.files, true);
});

test('accept button label and countdown on a fake clock', () => {
  const clock = new ManualTimers();
  const timers = { setInterval: (f, ms) => clock.setInterval(f, ms), clear: (id) => clock.clear(id) };
  const seen = [];
  let understood = false;
  const state = (left) => acceptButton({ hasMessage: false, countdown: left, warningShown: true, understood }, t);
  startCountdown(timers, (left) => seen.push(state(left)));
  clock.advance(4000);
  assert.deepEqual(seen.map((s) => s.label), ['Accept (5)', 'Accept (4)', 'Accept (3)', 'Accept (2)', 'Accept (1)']);
  assert.ok(seen.every((s) => s.disabled));
  clock.advance(1000);
  assert.deepEqual(seen.at(-1), { label: 'Accept', disabled: true }); // not yet ticked
  assert.equal(clock.pending(), 0);
  understood = true;
  assert.deepEqual(state(0), { label: 'Accept', disabled: false });
  // No warning: enabled at once; with a message the buttons read Yes / Not now.
  assert.deepEqual(acceptButton({ hasMessage: true, countdown: 0, warningShown: false, understood: false }, t), { label: 'Yes', disabled: false });
  assert.equal(t(rejectKey(true)), 'Not now');
  assert.equal(t(rejectKey(false)), 'Reject');
});

test('hold to grant: 1.9 s grants nothing, a full hold grants once', () => {
  const clock = new ManualTimers();
  const timers = { setTimeout: (f, ms) => clock.setTimeout(f, ms), clear: (id) => clock.clear(id) };
  const granted = [];
  const hold = new HoldGrant(timers, (name) => granted.push(name));
  assert.equal(hold.press(), false); // nothing pending
  hold.request('input');
  hold.press();
  clock.advance(1900);
  hold.release();
  clock.advance(5000);
  assert.deepEqual(granted, []);
  assert.equal(hold.pending, 'input');
  hold.press();
  clock.advance(1999);
  assert.deepEqual(granted, []); // the full 2 s start over
  hold.request('clipboard'); // a second switch replaces the pending grant and stops the hold
  clock.advance(HOLD_MS);
  assert.deepEqual(granted, []);
  hold.press();
  hold.press(); // a second press while holding adds no timer
  clock.advance(HOLD_MS);
  assert.deepEqual(granted, ['clipboard']);
  assert.equal(hold.pending, null);
  assert.equal(hold.press(), false);
  hold.request('files');
  hold.press();
  hold.cancel();
  clock.advance(HOLD_MS);
  assert.deepEqual(granted, ['clipboard']);
});

test('chat feed: a calm message at once, a flood once a slot with the newest and a count', () => {
  const clock = new ManualTimers();
  const timers = { setTimeout: (f, ms) => clock.setTimeout(f, ms), clear: (id) => clock.clear(id) };
  const draws = [];
  const feed = new ChatFeed(timers, (texts, folded) => draws.push({ first: texts[0], last: texts.at(-1), n: texts.length, folded }));
  const rows = [
    // [messages pushed at once, draws expected once the slots have passed]
    [1, [{ first: 'a0', last: 'a0', n: 1, folded: 0 }]],
    [3, [{ first: 'a0', last: 'a0', n: 1, folded: 0 }, { first: 'a1', last: 'a2', n: 2, folded: 0 }]],
    [1000, [{ first: 'a0', last: 'a0', n: 1, folded: 0 },
      { first: `a${1000 - CHAT_PER_SLOT}`, last: 'a999', n: CHAT_PER_SLOT, folded: 999 - CHAT_PER_SLOT }]],
  ];
  for (const [count, want] of rows) {
    draws.length = 0;
    for (let i = 0; i < count; i++) feed.push(`a${i}`);
    clock.advance(CHAT_SLOT_MS * 3);
    assert.deepEqual(draws, want, `${count} at once`);
    assert.equal(clock.pending(), 0, `${count}: the slot closes once nothing waits`);
  }
  // A steady stream is drawn once a slot, and stop drops what waits.
  draws.length = 0;
  for (let ms = 0; ms < 1000; ms++) { feed.push(`s${ms}`); clock.advance(1); }
  assert.ok(draws.length <= 1000 / CHAT_SLOT_MS + 1, `${draws.length} draws for a second of 1000 messages`);
  assert.equal(draws.at(-1).last, 's999');
  feed.push('late');
  feed.stop();
  const before = draws.length;
  clock.advance(CHAT_SLOT_MS * 3);
  assert.equal(draws.length, before);
});

test('sizes and transfer descriptions', () => {
  for (const [bytes, text] of [[0, '0 kB'], [999, '1 kB'], [1001, '2 kB'], [1_000_000, '1.0 MB'], [999_999_999, '1000.0 MB'], [1_500_000_000, '1.5 GB']]) {
    assert.equal(formatSize(bytes), text, String(bytes));
  }
  assert.equal(describeTransfer({ files: [['/home/a/b/report.pdf', 10]], total: 2500 }, t), 'report.pdf, 3 kB');
  assert.equal(describeTransfer({ files: [['a', 1], ['b', 2]], total: 0 }, t), '2 files, 0 kB');
  assert.equal(describeTransfer({ total: 0 }, t), '0 files, 0 kB');
});

test('transfer table: last four by first report, updates in place, file list kept; rows', () => {
  const table = new TransferTable();
  for (let i = 1; i <= 5; i++) table.put({ id: i, direction: 'to_host', state: 'start', files: [['f' + i, 1]], done: 0, total: 1000 });
  table.put({ id: 2, direction: 'to_host', state: 'progress', files: [], done: 500, total: 1000 });
  table.put({ id: 2, direction: 'from_host', state: 'done', files: [['other', 1]], done: 1, total: 1 });
  const ids = table.last().map((e) => e.direction + ':' + e.id);
  assert.deepEqual(ids, ['to_host:3', 'to_host:4', 'to_host:5', 'from_host:2']);
  const all = [...table.map.values()];
  assert.equal(all[1].state, 'progress');
  assert.deepEqual(all[1].files, [['f2', 1]]);
  const rows = [
    [{ direction: 'to_host', state: 'progress', files: [['x', 1]], done: 500, total: 1000 }, 'To this computer: x, 1 kB · 50%', true],
    [{ direction: 'to_host', state: 'start', files: [['x', 1]], done: 0, total: 0 }, 'To this computer: x, 0 kB · 0%', true],
    [{ direction: 'from_host', state: 'done', files: [['x', 1]], done: 1, total: 1 }, 'From this computer: x, 1 kB · ' + t('xfer.done'), false],
    [{ direction: 'from_host', state: 'cancelled', files: [], total: 0 }, 'From this computer: 0 files, 0 kB · ' + t('xfer.cancelled'), false],
    [{ direction: 'to_host', state: 'weird', files: [], total: 0 }, 'To this computer: 0 files, 0 kB · ' + t('xfer.error'), false],
  ];
  for (const [ev, text, cancel] of rows) assert.deepEqual(transferRow(ev, t), { text, cancel });
});

test('transfer steps: offers, requests, denied and start', () => {
  const ev = (state, id = 7, direction = 'from_host') => ({ id, direction, state, files: [['a.txt', 5]], total: 5, done: 0 });
  const offered = transferStep(ev('offered'), null, 'Ann', t);
  assert.ok(offered.offered.includes('Ann') && offered.offered.includes('a.txt'));
  assert.equal(offered.store, false);
  const req = transferStep(ev('request'), null, 'Ann', t);
  assert.equal(req.pending, 7);
  assert.ok(req.request.includes('a.txt'));
  assert.equal(req.store, false);
  assert.deepEqual(transferStep(ev('denied'), 7, 'Ann', t), { offered: null, request: null, hideRequest: true, pending: null, store: false, chat: null });
  const otherDenied = transferStep(ev('denied', 8), 7, 'Ann', t);
  assert.equal(otherDenied.hideRequest, false);
  assert.equal(otherDenied.pending, 7);
  assert.equal(otherDenied.store, false);
  const start = transferStep(ev('start'), 7, 'Ann', t);
  assert.equal(start.hideRequest, true);
  assert.equal(start.store, true);
  assert.equal(start.chat, t('xfer.sys_from', { what: 'a.txt, 1 kB' }));
  const toHost = transferStep(ev('start', 1, 'to_host'), 7, 'Ann', t);
  assert.equal(toHost.hideRequest, false);
  assert.equal(toHost.chat, t('xfer.sys_to', { what: 'a.txt, 1 kB' }));
  assert.equal(transferStep(ev('progress'), null, 'Ann', t).chat, null);
});

test('request lines, ended texts, errors and own events', () => {
  assert.equal(callerName({ from_name: '' }, t), 'Unknown');
  assert.equal(idLine({ from_alias: 'ann@fl', from_id: '123456789' }, t, formatId), 'ann@fl · ' + t('accept.id', { id: '123 456 789' }));
  assert.equal(idLine({ from_id: '123456789' }, t, formatId), t('accept.id', { id: '123 456 789' }));
  assert.equal(messageFrom({ from_name: 'Ann', from_alias: null }, t), t('accept.message_from', { name: 'Ann' }));
  assert.equal(messageFrom({ from_name: 'Ann', from_alias: 'ann@fl' }, t), t('accept.message_from', { name: 'ann@fl' }));
  for (const [name, initial] of [['  ewa', 'E'], ['', '?'], ['   ', '?'], ['łukasz', 'Ł']]) assert.equal(avatarInitial(name), initial);
  for (const [reason, key] of [['rejected', 'ended.rejected'], ['timeout', 'ended.timeout'], ['closed', 'ended.closed'], ['replaced', 'ended.closed'], ['revoked', 'ended.closed'], [undefined, 'ended.closed']]) {
    assert.equal(endedKey(reason), key);
  }
  // The ended pane names the caller a request timed out for.
  const ann = { from_name: 'Ann', from_alias: null, from_id: '123456789' };
  for (const [reason, info, text] of [
    ['timeout', ann, 'Time to respond to Ann ran out'],
    ['timeout', { ...ann, from_alias: 'ann@fl' }, 'Time to respond to ann@fl ran out'],
    ['timeout', { from_name: '', from_id: '123456789' }, 'Time to respond to 123 456 789 ran out'],
    ['timeout', null, 'Time to respond to Unknown ran out'],
    ['rejected', ann, 'Connection rejected'],
    ['closed', ann, 'Session ended'],
  ]) assert.equal(endedText(reason, info, t, formatId), text, `${reason} ${JSON.stringify(info)}`);
  assert.equal(errorToastKey('perm.remote_input'), 'perm.remote_input');
  assert.equal(errorToastKey(new Error('x remote_input y')), 'perm.remote_input');
  assert.equal(errorToastKey('err.not_found'), 'e.generic');
  assert.equal(ownEvent({ type: 'chat', session: 's1' }, 's1'), true);
  for (const ev of [{ type: 'chat', session: 's2' }, { type: 'registered' }, { type: 'update_available' }, null]) assert.equal(ownEvent(ev, 's1'), false);
  assert.equal(activeLogLine({ access: 'attended', perm: { input: true, clipboard: false } }), 'sesja aktywna: dostęp attended, mysz true, schowek false');
  assert.equal(activeLogLine({ access: null, perm: null }), 'sesja aktywna: dostęp ?, mysz undefined, schowek undefined');
});

test('invitation lines: today or dated, limit in minutes rounded up, note', () => {
  const created = new Date(2026, 11, 15, 9, 5).getTime();
  const invite = { created_at: created / 1000, session_limit_secs: 61, note: 'for <b>Ann</b>' };
  const today = inviteLines(invite, t, { now: created + 3600_000, locale: 'en' });
  const time = new Date(created).toLocaleTimeString('en', { hour: '2-digit', minute: '2-digit' });
  assert.match(time, /09:05/);
  assert.equal(today[0], t('accept.via_invite', { time }));
  assert.equal(today[1], t('accept.invite_limit', { min: 2 }));
  assert.equal(today[2], 'for <b>Ann</b>');
  const later = inviteLines({ ...invite, session_limit_secs: 0, note: '' }, t, { now: created + 3 * 86400_000, locale: 'en' });
  assert.equal(later.length, 1);
  assert.ok(later[0].startsWith(t('accept.via_invite_date').split('{')[0]));
  assert.deepEqual(inviteLines(null, t), []);
});
