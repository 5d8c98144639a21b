// Desktop notifications of the main window: a request while the main window
// has no focus reaches the session bus as a Notify call of the desktop's
// notification service (watched with dbus-monitor on the program's own bus).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, scaled } from '../support/harness.mjs';
import { acceptWindowTitle, until, viewerAsks, viewerSkip, waitState } from './app_support.mjs';

const files = fileScope('notifications');

test('a request while the main window is in the background is notified over D-Bus', { skip: viewerSkip, timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const signal = await s.signalServer();
  const bus = await s.sessionBus();
  // Started before the program, which takes seconds to come online.
  const monitor = await s.program('/usr/bin/dbus-monitor', ['--address', bus, "interface='org.freedesktop.Notifications'"],
    { name: 'dbus-monitor' });
  const app = await s.app({ signalUrl: signal.url, bus });
  const main = await app.page();
  await waitState(app, main, 'online', 60000);
  // The page's focus is what the rule looks at; the window itself stays.
  await main.evaluate(`(document.hasFocus = () => false, true)`);
  await viewerAsks(s, signal);
  await app.waitWindows(acceptWindowTitle, { count: 1, ms: 30000 });
  await until(() => /member=Notify[\s\S]*string "[^"]+ wants to connect"/.test(monitor.output), 20000,
    'a Notify call for the request');
  assert.match(monitor.output, /string "Open Tovana to allow or decline\."/);
});
