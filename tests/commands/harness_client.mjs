// A client of the command harness (tests/commands/command_harness): one
// process per client, calls in order, each answer with the lines it caused.
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { built, skipWithout } from '../support/harness.mjs';

export const harness = built('tests', 'commands', 'command_harness');
export const skip = skipWithout(harness);

const strip = ({ at, ...rest }) => rest;

export class Commands {
  constructor(s, { env = {}, dir } = {}) {
    this.dir = dir || s.temp('tqv-commands-');
    this.h = s.lines(harness, [], { name: 'command_harness', env: { TQV_DATA_DIR: this.dir, TQV_LOG: 'info', ...env } });
    this.n = 0;
    this.seen = 0;
  }

  async line(text, n, ms = 10000) {
    this.h.proc.stdin.write(text + '\n');
    const answer = await this.h.waitFor((m) => m.n === n, ms, `the answer to ${n}`);
    const at = this.h.events.indexOf(answer);
    const caused = this.h.events.slice(this.seen, at).filter((m) => m.n === undefined).map(strip);
    this.seen = at + 1;
    return { ...strip(answer), caused };
  }

  call(call, args = {}, window = 'main', ms) {
    const n = ++this.n;
    return this.line(JSON.stringify({ n, call, window, args }), n, ms);
  }

  // Sent without waiting for the answer; wait with answer(n).
  send(call, args = {}, window = 'main') {
    const n = ++this.n;
    this.h.send({ n, call, window, args });
    return n;
  }

  answer(n, ms = 10000) {
    return this.h.waitFor((m) => m.n === n, ms, `the answer to ${n}`).then(strip);
  }

  ctl(ctl, fields = {}) {
    const n = ++this.n;
    return this.line(JSON.stringify({ n, ctl, ...fields }), n);
  }

  log() {
    const path = join(this.dir, 'logs', 'tqv.log');
    return existsSync(path) ? readFileSync(path, 'utf8') : '';
  }

  file(name) {
    const path = join(this.dir, name);
    return existsSync(path) ? JSON.parse(readFileSync(path, 'utf8')) : undefined;
  }

  async stop() {
    await this.h.stop();
  }
}
