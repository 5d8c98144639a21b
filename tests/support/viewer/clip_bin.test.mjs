// When the test viewer counts a host offer as complete: files_done may come
// before, between or after the offer's blobs end on "clip-bin", and the offer
// finishes only once all its file blobs have ended (or "clip-bin" stayed
// quiet after files_done).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BlobReader, HostOfferEnds } from './clip_bin.mjs';

const EMPTY = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

// A viewer fed by a script of steps; returns what finished, in order.
function run(steps) {
  let t = 0;
  const finished = [];
  const ends = new HostOfferEnds({ quietMs: 1000, now: () => t, onFinish: (r) => finished.push({ ...r, at: t }) });
  const reader = new BlobReader({ onEnd: (h) => ends.blobEnded(h) });
  const bin = (msg) => { ends.activity(); reader.text(JSON.stringify(msg)); };
  for (const step of steps) {
    const [what, a, b] = step;
    if (what === 'get') ends.requested(a);
    else if (what === 'start') ends.control({ t: 'xfer', id: a, dir: 'from_host', files: Array(b).fill(['f', 0]), total: 0, done: 0, state: 'start' });
    else if (what === 'done') ends.control({ t: 'files_done', id: a });
    else if (what === 'file') { bin({ t: 'blob', id: b, kind: 'file', size: 0, offer: a, i: b }); bin({ t: 'blob_end', id: b, sha256: EMPTY }); }
    else if (what === 'header') bin({ t: 'blob', id: b, kind: 'file', size: 0, offer: a, i: b });
    else if (what === 'image') { bin({ t: 'blob', id: a, kind: 'image', size: 0 }); bin({ t: 'blob_end', id: a, sha256: EMPTY }); }
    else if (what === 'wait') { t += a; ends.tick(); }
  }
  return finished.map(({ id, ended, endedAtDone, complete, by, at }) => ({ id, ended, endedAtDone, complete, by, at }));
}

test('a host offer finishes once files_done has come and every file blob has ended', () => {
  const cases = [
    ['files_done last', [['get', 7], ['start', 7, 2], ['file', 7, 1], ['file', 7, 2], ['wait', 5], ['done', 7]],
      [{ id: 7, ended: 2, endedAtDone: 2, complete: true, by: 'blobs', at: 5 }]],
    ['files_done before the last blob ends', [['get', 7], ['start', 7, 2], ['file', 7, 1], ['done', 7], ['wait', 5], ['file', 7, 2]],
      [{ id: 7, ended: 2, endedAtDone: 1, complete: true, by: 'blobs', at: 5 }]],
    ['files_done before any blob, and before an image', [['get', 7], ['start', 7, 1], ['done', 7], ['image', 1], ['wait', 900], ['file', 7, 2]],
      [{ id: 7, ended: 1, endedAtDone: 0, complete: true, by: 'blobs', at: 900 }]],
    ['blobs overtaking the start status', [['get', 7], ['file', 7, 1], ['start', 7, 1], ['done', 7]],
      [{ id: 7, ended: 1, endedAtDone: 1, complete: true, by: 'blobs', at: 0 }]],
    ['another offer\'s blob does not count', [['get', 7], ['start', 7, 1], ['done', 7], ['file', 8, 1], ['wait', 999]],
      []],
    ['a blob that never ends: incomplete once clip-bin is quiet', [['get', 7], ['start', 7, 2], ['file', 7, 1], ['done', 7],
      ['wait', 600], ['header', 7, 2], ['wait', 600], ['wait', 500]],
    [{ id: 7, ended: 1, endedAtDone: 1, complete: false, by: 'quiet', at: 1700 }]],
    ['a second request counts afresh', [['get', 7], ['start', 7, 1], ['file', 7, 1], ['done', 7], ['get', 7], ['start', 7, 1],
      ['done', 7], ['wait', 10], ['file', 7, 2]],
    [{ id: 7, ended: 1, endedAtDone: 1, complete: true, by: 'blobs', at: 0 }, { id: 7, ended: 1, endedAtDone: 0, complete: true, by: 'blobs', at: 10 }]],
  ];
  for (const [name, steps, want] of cases) assert.deepEqual(run(steps), want, name);
});
