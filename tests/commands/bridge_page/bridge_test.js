// Records every answer the window's bridge gives, by call id, so that the
// test can count them.
'use strict';
window.answers = {};
const record = (id, answer) => { (window.answers[id] ||= []).push(answer); };
new QWebChannel(qt.webChannelTransport, (channel) => {
  const bridge = channel.objects.bridge;
  window.channelObjects = channel.objects;
  bridge.answered.connect((id, ok, json) => record(id, { ok, value: JSON.parse(json) }));
  bridge.answered_raw.connect((id, body) => record(id, { ok: true, raw: body }));
  window.call = (id, name, args) => bridge.invoke(id, name, JSON.stringify(args || {}));
  window.ready = true;
});

// n calls of `name` one after the other on the channel object `target`
// ("bridge" or the bench's "echo"); the round-trip times in ms land in
// window.roundTripTimes, the times each answer came in window.roundTripEnds
// (the next call starts at once, so their differences are round trips too).
window.roundTrips = (target, name, n) => {
  window.roundTripTimes = null;
  window.roundTripEnds = [];
  const channelObject = window.channelObjects[target];
  let next = 0;
  const times = [];
  const waiting = new Map();
  channelObject.answered.connect((id, ok, json) => {
    const started = waiting.get(id);
    if (started === undefined) return;
    waiting.delete(id);
    const now = performance.now();
    times.push(now - started);
    window.roundTripEnds.push(now);
    if (times.length === n) window.roundTripTimes = times;
    else one();
  });
  const one = () => {
    const id = `${target}-${next++}`;
    waiting.set(id, performance.now());
    channelObject.invoke(id, name, '{}');
  };
  one();
};
