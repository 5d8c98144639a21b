// The host's control messages as the viewer reads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { parseHostMsg } from '../../ui/src/viewer/host-messages.js';

// Nothing granted, apart from diagnostics, which a host that does not say
// allows (as its own permission reader does).
const none = { input: false, clipboard: false, files: false, files_from_host: false, audio: false, restart: false, diag: true,
  recording: false };

test('parseHostMsg: defaults, types and refusals', () => {
  const stats = { fps: 30, cap_fps: 'x', bitrate: 1e6, target_bitrate: null, max_fps: Infinity, w: 1920, h: 1080, rtt_ms: 12,
    loss: 0.01, enc_ms: 3, lat_ms: 40, captured_total: 9, sent_total: 8, encoder: 'x264', codec: 5, mode: 'auto', quality: 'bad' };
  const cases = [
    ['', null],
    ['not json', null],
    ['[1]', null],
    ['{"t":5}', null],
    ['{"t":"recording"}', null],
    ['{"t":"wallpaper","on":true}', null],
    ['{"t":"toString"}', null],
    ['{"t":"waiting","reason":3}', { t: 'waiting', reason: null }],
    ['{"t":"auth_ok"}', { t: 'auth_ok', perm: none, screens: [], active: 0, pakeConfirm: null }],
    ['{"t":"auth_ok","perm":{"input":true,"clipboard":"true","files":1,"audio":true},"active":1,"pake_confirm":"abc",'
      + '"screens":[{"id":0,"w":1920,"h":"x"},{"id":1,"name":"HDMI"},{"w":5},"x"]}',
    { t: 'auth_ok', perm: { ...none, input: true, audio: true }, active: 1, pakeConfirm: 'abc',
      screens: [{ id: 0, w: 1920, h: 0, name: '#1' }, { id: 1, w: 0, h: 0, name: 'HDMI' }] }],
    ['{"t":"pake","msg":"AA","salt":"BB","m":8}', { t: 'pake', data: { t: 'pake', msg: 'AA', salt: 'BB', m: 8 } }],
    ['{"t":"pake","msg":"AA"}', null],
    ['{"t":"auth_denied"}', { t: 'auth_denied', reason: 'rejected' }],
    ['{"t":"auth_denied","reason":"bad_password"}', { t: 'auth_denied', reason: 'bad_password' }],
    ['{"t":"perm","perm":"all"}', { t: 'perm', perm: none }],
    ['{"t":"auth_ok","perm":{"input":false,"clipboard":true,"files":false,"files_from_host":true,"audio":false,"restart":false,'
      + '"diag":false,"recording":true}}',
    { t: 'auth_ok', perm: { ...none, clipboard: true, files_from_host: true, diag: false, recording: true }, screens: [], active: 0,
      pakeConfirm: null }],
    ['{"t":"perm","perm":{"input":true,"diag":"false","restart":1}}', { t: 'perm', perm: { ...none, input: true } }],
    ['{"t":"cursor","x":"1","y":2,"visible":0}', { t: 'cursor', x: 0, y: 2, visible: true }],
    ['{"t":"cursor","visible":false}', { t: 'cursor', x: 0, y: 0, visible: false }],
    ['{"t":"clip","text":"<b>x</b>"}', { t: 'clip', text: '<b>x</b>' }],
    ['{"t":"chat","text":1}', null],
    [JSON.stringify({ t: 'stats', ...stats }), { t: 'stats', data: { ...stats, cap_fps: null, target_bitrate: null, max_fps: null, codec: null, quality: null } }],
    ['{"t":"error"}', { t: 'error', code: '', msg: '' }],
    ['{"t":"error","code":42,"msg":"zła"}', { t: 'error', code: '42', msg: 'zła' }],
    ['{"t":"updating","x":1}', { t: 'updating' }],
    ['{"t":"host_state","cad":"true"}', { t: 'host_state', state: 'normal', cad: false }],
    ['{"t":"input_blocked"}', { t: 'input_blocked', reason: 'own_window' }],
    ['{"t":"session_limit","left_secs":-3.5}', { t: 'session_limit', leftSecs: 0 }],
    ['{"t":"session_limit","left_secs":59.9}', { t: 'session_limit', leftSecs: 59 }],
    ['{"t":"session_limit","left_secs":"60"}', null],
    ['{"t":"resize","w":800,"h":600,"original_w":1600,"original_h":"x","changed":true}',
      { t: 'resize', w: 800, h: 600, originalW: 1600, originalH: 0, changed: true }],
    ['{"t":"caps","features":["quality",3,"files"]}', { t: 'caps', features: ['quality', 'files'] }],
    ['{"t":"caps","features":"quality"}', { t: 'caps', features: [] }],
    ['{"t":"displays","screens":[{"id":2}],"all_supported":true}', { t: 'displays', screens: [{ id: 2, w: 0, h: 0, name: '#3' }], active: null, all: false, allSupported: true }],
    ['{"t":"diag_report","data":[1]}', null],
    ['{"t":"diag_report","data":{"a":1}}', { t: 'diag_report', data: { a: 1 } }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseHostMsg(text), expected, text);
  assert.equal(parseHostMsg(new Uint8Array([123, 125])), null, 'a binary message counts as the empty text');
});
