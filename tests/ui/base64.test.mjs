// The channel's base64 against Node's own, at every tail length, at the
// sizes a transfer sends and over a list of parts; text that is not base64
// throws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { toBase64, fromBase64 } from '../../ui/src/shared/base64.js';

test('round trips match Node\'s base64 for every length up to 70 and for 64 KiB and 1 MiB + 1', () => {
  const sizes = [...Array(71).keys(), 65536, (1 << 20) + 1];
  for (const n of sizes) {
    const bytes = new Uint8Array(randomBytes(n));
    const text = toBase64(bytes);
    assert.equal(text, Buffer.from(bytes).toString('base64'), `encode ${n}`);
    assert.deepEqual(fromBase64(text), bytes, `decode ${n}`);
  }
  // Every byte value, in each position of a group.
  const all = new Uint8Array(768).map((_, i) => (i * 7 + (i >> 8)) & 255);
  assert.deepEqual(fromBase64(Buffer.from(all).toString('base64')), all);
});

test('a list of parts encodes as the parts joined, whatever their lengths, and a shorter text after a longer', () => {
  const cases = [[], [0], [1], [2], [0, 0], [1, 1], [1, 2, 1], [2, 2, 2], [5, 0, 1], [65536, 65536, 7], [1, 65536, 2, 65535]];
  for (const lengths of cases) {
    const parts = lengths.map((n) => new Uint8Array(randomBytes(n)));
    assert.equal(toBase64(parts), Buffer.concat(parts).toString('base64'), JSON.stringify(lengths));
  }
  // Parts that are views into a larger buffer.
  const whole = new Uint8Array(randomBytes(100));
  assert.equal(toBase64([whole.subarray(3, 10), whole.subarray(50, 51)]),
    Buffer.concat([whole.subarray(3, 10), whole.subarray(50, 51)]).toString('base64'));
  // The buffer kept between calls never lends a longer text's tail to a shorter one.
  toBase64(new Uint8Array(randomBytes(4096)));
  assert.equal(toBase64(new Uint8Array([1, 2])), 'AQI=');
});

test('text that is not base64 throws', () => {
  for (const bad of ['a', 'abc', 'abcde', 'ab=c', 'a===', '=abc', '@@@@', 'AAAA====', 'ąbcd', 'AA-_']) {
    assert.throws(() => fromBase64(bad), undefined, JSON.stringify(bad));
  }
});
