// The client of the command table's JSON-lines harness, shared by the
// command tests.
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { built, skipWithout } from '../support/harness.mjs';

export const harness = built('tests', 'commands', 'command_harness');
export const skip = skipWithout(harness);

// One harness process: calls in order, each with the lines it caused.
export class Commands {
  constructor(s, { env = {}, dir, fsizeZero = false, qtClipboard = false } = {}) {
    this.dir = dir || s.temp('tqv-commands-');
    const cmd = fsizeZero ? '/bin/sh' : harness;
    const flags = qtClipboard ? ['--qt-clipboard'] : [];
    // A file-size limit of 0 makes every write fail; SIGXFSZ stays ignored.
    const args = fsizeZero ? ['-c', 'trap "" XFSZ; ulimit -f 0; exec "$0" "$@"', harness, ...flags] : flags;
    this.h = s.lines(cmd, args, { name: 'command_harness', env: { TQV_DATA_DIR: this.dir, TQV_LOG: 'info', ...env } });
    this.n = 0;
    this.seen = 0;
  }

  // Sends one input line (text as given, so that 5.0 stays 5.0) and waits
  // for its answer.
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

  // args given as JSON text.
  callText(call, argsText, window = 'main') {
    const n = ++this.n;
    return this.line(`{"n":${n},"call":${JSON.stringify(call)},"window":${JSON.stringify(window)},"args":${argsText}}`, n);
  }

  // A raw body (bytes) with request headers.
  raw(call, bytes, headers = {}, window = 'main') {
    const n = ++this.n;
    return this.line(JSON.stringify({ n, call, window, raw: Buffer.from(bytes).toString('base64'), headers }), n);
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

export const strip = ({ at, ...rest }) => rest;
