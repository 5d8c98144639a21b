// The C++ side of the page crypto tests: tests/crypto/pake_tool, one JSON
// answer line for each JSON request line. pakeTool() starts it in the file's
// before() (unless `skip`, the reason it is not built) and closes its input in
// after(); call(cmd) sends one request and waits, bounded, for its answer.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { built, limit, skipWithout } from './harness.mjs';

export function pakeTool() {
  const path = built('tests', 'crypto', 'pake_tool');
  const skip = skipWithout(path);
  let child;
  let lines;
  before(() => {
    if (skip) return;
    child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  });
  after(() => { if (child) child.stdin.end(); });
  async function call(cmd) {
    child.stdin.write(JSON.stringify(cmd) + '\n');
    const { value, done } = await limit(lines.next(), 30000, `pake_tool's answer to ${cmd.cmd}`);
    assert.ok(!done, 'pake_tool ended early');
    return JSON.parse(value);
  }
  return { skip, call };
}
