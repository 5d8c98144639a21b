// The program on a data folder that cannot take a write: a full disk (a
// small tmpfs the test mounts and fills) and a read-only one (a read-only
// bind of the folder onto itself). The main window says what was not saved,
// which file and why, and an ID shown while it could not be stored is the
// one kept once there is room. Needs root for the mounts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileScope } from '../support/harness.mjs';
import { readJson, skip, until, waitState } from './app_support.mjs';

const files = fileScope();
const mountSkip = skip || (process.getuid?.() !== 0 ? 'mounts need root' : false);

// Mounts for one scope, undone at its close whatever happened.
function mount(s, args, dir) {
  const r = spawnSync('mount', [...args], { encoding: 'utf8', timeout: 10000 });
  if (r.status !== 0) throw new Error(`mount ${args.join(' ')}: ${r.stderr}`);
  s.defer(() => { spawnSync('umount', ['-l', dir], { timeout: 10000 }); });
}

function fill(dir) {
  // dd ends with "No space left on device": that is the point.
  spawnSync('dd', ['if=/dev/zero', `of=${join(dir, 'filler')}`, 'bs=4k'], { timeout: 20000 });
  spawnSync('dd', ['if=/dev/zero', `of=${join(dir, 'filler2')}`, 'bs=1'], { timeout: 20000 });
}

const bannerLines = (app, page) => app.waitInPage(page,
  "(() => { const b = document.querySelector('#storage-banner'); return b && { hidden: b.hidden, lines: [...b.children].map((c) => c.className + ': ' + c.textContent) }; })()",
  { what: 'the storage banner' });

test('a first start on a full disk says its ID is temporary and why, and keeps that ID once there is room', { skip: mountSkip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const data = s.temp('tqv-app-full-');
  mount(s, ['-t', 'tmpfs', '-o', 'size=512k,mode=0700', 'tmpfs', data], data);
  fill(data);
  const env = { TQV_DEMO_SAVE_RETRY_MS: '500' };
  const app = await s.app({ signalUrl: signal.url, dataDir: data, env });
  const page = await app.page();
  const online = await waitState(app, page, 'online');
  assert.equal(existsSync(join(data, 'identity.json')), false, 'nothing could be written');
  await app.waitInPage(page, "(() => { const b = document.querySelector('#storage-banner'); return b && !b.hidden && b.querySelector('.notice-id'); })()",
    { what: 'the temporary-ID notice' });
  const shown = await bannerLines(app, page);
  const idLine = shown.lines.find((l) => l.startsWith('notice-id: '));
  assert.ok(idLine, JSON.stringify(shown));
  assert.match(idLine, /identity\.json/);
  assert.match(idLine, /no room left on the device/);
  assert.ok(shown.lines.some((l) => l.startsWith('notice-key: ') && /identity\.key/.test(l) && /no room left/.test(l)),
    JSON.stringify(shown));

  // Room again: the retried save stores the ID this run has shown.
  rmSync(join(data, 'filler'), { force: true });
  rmSync(join(data, 'filler2'), { force: true });
  await until(() => readJson(join(data, 'identity.json'))?.device_id === online.id, 20000, 'the shown ID in identity.json');
  await app.waitInPage(page, "!document.querySelector('#storage-banner .notice-id')", { ms: 30000, what: 'the ID notice to go' });
  await app.terminate('SIGTERM', 10000);

  const again = await s.app({ signalUrl: signal.url, dataDir: data, env, name: 'again' });
  const page2 = await again.page();
  const second = await waitState(again, page2, 'online');
  assert.equal(second.id, online.id, 'the next start has the ID the first one showed');
});

test('a settings change on a read-only folder names the file and why, and the old value stays', { skip: mountSkip }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const data = s.temp('tqv-app-ro-');
  const app = await s.app({ signalUrl: signal.url, dataDir: data });
  const page = await app.page();
  await waitState(app, page, 'online');
  const before = await page.evaluate("window.farlin.invoke('get_config')");
  mount(s, ['--bind', data, data], data);
  mount(s, ['-o', 'remount,bind,ro', data], data);

  const said = await page.evaluate(`(async () => {
    document.querySelector('nav [data-view=settings]').click();
    const field = document.querySelector('#set-name');
    field.value = 'Nowa nazwa';
    document.querySelector('#set-name-save').click();
    for (let i = 0; i < 150 && !document.querySelector('#conn-error').textContent; i++) await new Promise((r) => setTimeout(r, 100));
    return document.querySelector('#conn-error').textContent;
  })()`, 30000);
  assert.equal(said, 'Not saved: config.json could not be written (the folder is read-only). The setting stays as it was.');
  const after = await page.evaluate("window.farlin.invoke('get_config')");
  assert.equal(after.name, before.name, 'the program keeps the value it has');
  assert.ok((after.notices || []).some((n) => n.kind === 'settings' && n.file === 'config.json' && n.reason === 'readonly'),
    JSON.stringify(after.notices));

  const refused = await page.evaluate("window.farlin.invoke('set_autostart', { enabled: false }).then(() => 'saved', (e) => String(e && e.message || e))");
  assert.equal(refused, 'err.not_saved|readonly|config.json|Read-only file system');
});
