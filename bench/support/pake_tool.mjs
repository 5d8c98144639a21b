// tests/crypto/pake_tool, the C++ library's key exchange and Argon2 over
// JSON lines, for the benches that compare the pages with it: `call(cmd)`
// sends one command and resolves with its answer; `end()` lets it exit.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function pakeTool(path) {
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async call(cmd) {
      child.stdin.write(JSON.stringify(cmd) + '\n');
      const { value, done } = await lines.next();
      if (done) throw new Error('pake_tool ended early');
      return JSON.parse(value);
    },
    end: () => child.stdin.end(),
  };
}
