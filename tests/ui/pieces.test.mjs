// Long control messages in pieces: cut anywhere in the UTF-8 bytes and put
// back whole, within the limit a peer announced, and what the assembler
// gives up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAX_ASSEMBLED, MAX_MESSAGE, PieceAssembler, isPiece, messageLimit, splitMessage } from '../../ui/src/viewer/pieces.js';

const bytes = (text) => new TextEncoder().encode(text).length;

test('the limit is what the peer announced, never above 64 KiB', () => {
  for (const [announced, want] of [[262144, MAX_MESSAGE], [65536, 65536], [16384, 16384], [0, MAX_MESSAGE], [undefined, MAX_MESSAGE],
    [null, MAX_MESSAGE], ['x', MAX_MESSAGE], [Infinity, MAX_MESSAGE]]) {
    assert.equal(messageLimit(announced), want, String(announced));
  }
});

test('texts in pieces come back whole, each piece within the limit', () => {
  const cases = [
    ['one byte under', 'a'.repeat(65535), 65536, 1],
    ['exactly the limit', 'a'.repeat(65536), 65536, 1],
    ['one byte over', 'a'.repeat(65537), 65536, 2],
    // Four-byte characters and quotes: the cut lands inside characters.
    ['70,000 mixed characters (130,000 bytes)', Array.from({ length: 70000 }, (_, k) => ['a', 'ż', '€', '𝄞', '"', '\\', '\n'][k % 7]).join(''), 65536, 3],
    ['a small limit', 'ä'.repeat(5000), 1000, 15],
  ];
  for (const [what, text, limit, count] of cases) {
    const parts = splitMessage(text, 9, limit);
    assert.equal(parts.length, count, what);
    for (const p of parts) assert.ok(bytes(p) <= limit, `${what}: a piece of ${bytes(p)} bytes`);
    if (count === 1) {
      assert.equal(parts[0], text, what);
      continue;
    }
    assert.ok(parts.every(isPiece), what);
    const a = new PieceAssembler();
    const got = parts.map((p) => a.take(p));
    assert.deepEqual(got.slice(0, -1), parts.slice(1).map(() => ({})), what);
    assert.equal(got.at(-1).message, text, what);
  }
});

test('what cannot go: no room for a piece, or longer than any message put together', () => {
  assert.equal(splitMessage('a'.repeat(200), 1, 99), null);
  assert.equal(splitMessage('a'.repeat(MAX_ASSEMBLED + 1), 1, MAX_MESSAGE), null);
  assert.equal(splitMessage('a'.repeat(MAX_ASSEMBLED), 1, MAX_MESSAGE).length, 342);
});

test('the assembler gives up a message that breaks off, and takes the next one', () => {
  const one = splitMessage('1'.repeat(150000), 1, 65536);
  const two = splitMessage(JSON.stringify({ t: 'clip', text: '2'.repeat(100000) }), 2, 65536);
  const rows = [
    ['a new message before the last one ended', [one[0], one[1], ...two], 'a message left unfinished'],
    ['a piece out of turn', [one[0], one[2], ...two], 'a piece out of turn'],
    ['a piece of another message', [one[0], two[1], ...two], 'a piece out of turn'],
    ['a piece that is not JSON', [one[0], '{"t":"piece",', ...two], 'a malformed piece'],
    ['k past n', [one[0], '{"t":"piece","id":1,"k":3,"n":3,"d":""}', ...two], 'a malformed piece'],
    ['not base64', [one[0], `{"t":"piece","id":1,"k":1,"n":${one.length},"d":"@@@@"}`, ...two], 'a piece that is not base64'],
    ['bytes that are not UTF-8', ['{"t":"piece","id":5,"k":0,"n":1,"d":"/w=="}', ...two], 'a message that is not UTF-8'],
  ];
  for (const [what, pieces, reason] of rows) {
    const a = new PieceAssembler();
    const got = pieces.map((p) => a.take(p));
    assert.ok(got.some((g) => g.dropped === reason), `${what}: ${JSON.stringify(got.map((g) => g.dropped))}`);
    const whole = got.filter((g) => g.message !== undefined).map((g) => g.message);
    assert.deepEqual(whole, [two.length > 1 ? JSON.stringify({ t: 'clip', text: '2'.repeat(100000) }) : null], what);
  }
});
