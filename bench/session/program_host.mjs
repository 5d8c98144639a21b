// The desktop program as a host for the session benches: a test instance
// (its own data folder, display and session bus) on the signalling fixture,
// its unattended password set through the main page's bridge as the
// settings page sets it. It has no JSON-lines protocol: its id comes from
// the bridge's status, and a session's task has ended once the program's
// log file holds the session's last line.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from '../../tests/support/harness.mjs';

function logText(dir) {
  let text = '';
  let names = [];
  try { names = readdirSync(dir); } catch { return ''; }
  for (const n of names) {
    try { text += readFileSync(join(dir, n), 'utf8'); } catch { /* rotated meanwhile */ }
  }
  return text;
}

export async function programHost(scope, binary, signal, { name = 'program', password, env = {} }) {
  const app = await scope.app({ binary, signalUrl: signal.url, name, env });
  const main = await app.page(undefined, { ms: 60000 });
  await app.waitInPage(main, '!!window.farlin', { what: `${name}: the main page bridge` });
  await main.evaluate(`window.farlin.invoke('set_password', { password: ${JSON.stringify(password)} })`, 30000);
  const status = await app.waitInPage(main, "window.farlin.invoke('get_status').then((s) => s.state === 'online' && s)",
    { ms: 60000, what: `${name}: online` });
  const logs = join(app.dataDir, 'logs');
  return {
    name, id: status.id, pid: app.pid, app,
    mark: () => 0,
    ended: (id) => until(() => logText(logs).includes(`sesja ${id}: zakonczona`), 20000, `${name}: the session task's end`),
  };
}
