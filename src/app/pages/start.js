// The start page until the real pages come: the device id and the
// connection state, read through the window's bridge.
'use strict';

let bridge = null;
let nextCall = 1;
const pending = new Map();

function invoke(name, args = {}) {
  const id = String(nextCall++);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    bridge.invoke(id, name, JSON.stringify(args));
  });
}

function groups(id) {
  return /^\d{9}$/.test(id) ? `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` : id;
}

function show(status) {
  document.getElementById('state').textContent = status.state;
  if (status.state === 'online') document.getElementById('device-id').textContent = groups(status.id);
}

async function refresh() {
  const config = await invoke('get_config');
  if (config.device_id) document.getElementById('device-id').textContent = groups(config.device_id);
  show(await invoke('get_status'));
}

new QWebChannel(qt.webChannelTransport, (channel) => {
  bridge = channel.objects.bridge;
  bridge.answered.connect((id, ok, json) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(JSON.parse(json));
    else call.reject(new Error(json));
  });
  bridge.event.connect((name, json) => {
    if (name !== 'host-event') return;
    const ev = JSON.parse(json);
    if (ev.type === 'registered' || ev.type === 'signal_disconnected') refresh().catch(() => {});
  });
  window.farlin = { invoke };
  refresh().catch(() => {});
});
