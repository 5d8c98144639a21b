// The program's threads (the web engine's, the window system's, the host
// core's) share a few heap arenas. With one of their own each, a host
// serving sessions in a row kept in one arena after another what a session
// had held there: the program grew by megabytes a session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope } from '../support/harness.mjs';
import { arenaHeaps } from '../support/proc_counts.mjs';
import { mainOnSignal, skip, waitState } from './app_support.mjs';

const files = fileScope();

test('the program\'s threads share a few heap arenas', { skip }, async (t) => {
  const s = files.scope(t);
  const { app, main } = await mainOnSignal(s);
  await waitState(app, main, 'online', 60000);
  // The main arena is not among them; an arena past 64 MiB has two.
  const heaps = arenaHeaps(app.pid);
  assert.ok(heaps >= 0 && heaps <= 2, `the program's thread arenas have ${heaps} heaps`);
});
