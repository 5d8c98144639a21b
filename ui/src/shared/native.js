// The one way the pages reach the native side: in the desktop program over
// the window's web channel, in a plain browser through the simulated side.
import { simulateNative } from './sim.js';
import { toBase64, fromBase64 } from './base64.js';

// The program puts its channel transport into every page of its windows.
export const isDesktopApp = typeof window !== 'undefined' && !!(window.qt && window.qt.webChannelTransport);

let bridgePromise = null;
const pending = new Map();
const eventHandlers = new Map(); // event name -> Set of handlers
let nextCall = 1;

// Qt's channel script is a classic script on our own origin; loaded on first
// use so that pages in a plain browser never ask for it.
function loadChannelScript() {
  if (typeof window.QWebChannel === 'function') return Promise.resolve();
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = '/qwebchannel.js';
    s.onload = () => resolve();
    s.onerror = () => reject(new Error('qwebchannel.js'));
    document.head.appendChild(s);
  });
}

function bridge() {
  if (!bridgePromise) {
    bridgePromise = loadChannelScript().then(() => new Promise((resolve) => {
      // eslint-disable-next-line no-undef
      new window.QWebChannel(window.qt.webChannelTransport, (channel) => {
        const b = channel.objects.bridge;
        b.answered.connect((id, ok, json) => {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          let value;
          try { value = json === '' ? undefined : JSON.parse(json); } catch { value = json; }
          if (ok) call.resolve(value === null ? null : value);
          else call.reject(value);
        });
        b.answered_raw.connect((id, base64) => {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          let bytes;
          try { bytes = fromBase64(base64); } catch (e) { call.reject(e); return; }
          call.resolve(bytes);
        });
        b.event.connect((name, json) => {
          const set = eventHandlers.get(name);
          if (!set) return;
          let payload;
          try { payload = JSON.parse(json); } catch { payload = null; }
          for (const h of [...set]) {
            try { h(payload); } catch (e) { console.error(e); }
          }
        });
        resolve(b);
      });
    }));
  }
  return bridgePromise;
}

// The bytes of a raw body (an ArrayBuffer, a view, or a list of views sent
// as if joined), or null for named arguments.
function rawBytes(args) {
  if (args instanceof ArrayBuffer) return new Uint8Array(args);
  if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
  if (Array.isArray(args) && args.every((p) => ArrayBuffer.isView(p))) {
    return args.map((p) => new Uint8Array(p.buffer, p.byteOffset, p.byteLength));
  }
  return null;
}

// The framework's command call: application commands by name, framework
// operations as "plugin:<module>|<command>". Bytes go as a raw body (with
// options.headers) and bytes come back as a Uint8Array; the channel carries
// only text, so both cross it base64.
export async function invoke(command, args, options) {
  const b = await bridge();
  const id = String(nextCall++);
  const raw = rawBytes(args);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    if (raw) b.invoke_raw(id, command, toBase64(raw), JSON.stringify((options && options.headers) || {}));
    else b.invoke(id, command, JSON.stringify(args === undefined ? {} : args));
  });
}

export function invokeNative(command, args, options) {
  if (isDesktopApp) return invoke(command, args, options);
  return simulateNative(command, args || {});
}

// Subscribes to a framework event ("host-event", "update-status",
// "viewer-reopen"); the promise gives the unsubscribe function.
export async function listen(name, handler) {
  await invoke('plugin:event|listen', { event: name });
  if (!eventHandlers.has(name)) eventHandlers.set(name, new Set());
  eventHandlers.get(name).add(handler);
  return () => {
    eventHandlers.get(name)?.delete(handler);
    invoke('plugin:event|unlisten', { event: name }).catch(() => {});
  };
}

// The program's tests read a page's state through the same bridge.
if (isDesktopApp) window.farlin = { invoke: (command, args, options) => invoke(command, args, options) };

export async function onHostEvent(handler) {
  if (isDesktopApp) return listen('host-event', handler);
  const fn = (e) => handler(e.detail);
  window.addEventListener('tqv-host-event', fn);
  return () => window.removeEventListener('tqv-host-event', fn);
}

const nullish = (v) => (v === undefined ? null : v);

export const nativeApi = {
  getConfig: () => invokeNative('get_config'),
  setConfig: (patch) => invokeNative('set_config', { patch }),
  setPassword: (password) => invokeNative('set_password', { password: nullish(password) }),
  getStatus: () => invokeNative('get_status'),
  getSession: (session) => invokeNative('get_session', { session }),
  accept: (session, perm) => invokeNative('accept', { session, perm }),
  reject: (session) => invokeNative('reject', { session }),
  end: (session) => invokeNative('end', { session }),
  setPermission: (session, name, value, confirmed) => invokeNative('set_permission', { session, name, value, confirmed }),
  sendChat: (session, text) => invokeNative('send_chat', { session, text }),
  viewerIdentity: () => invokeNative('viewer_identity'),
  openViewer: (target, password, quality, message) => invokeNative('open_viewer', {
    target: nullish(target), password: nullish(password), quality: nullish(quality), message: nullish(message),
  }),
  setAutostart: (enabled) => invokeNative('set_autostart', { enabled }),
  secretGet: (name) => invokeNative('secret_get', { name }),
  secretSet: (name, value) => invokeNative('secret_set', { name, value }),
  secretDel: (name) => invokeNative('secret_del', { name }),
  debugLog: (msg) => invokeNative('debug_log', { msg }),
  takeViewerPassword: () => invokeNative('take_viewer_password'),
  takeViewerMessage: () => invokeNative('take_viewer_message'),
  disableInputGuard: (session) => invokeNative('disable_input_guard', { session }),
  cancelTransfer: (session, id) => invokeNative('cancel_transfer', { session, id }),
  answerFileRequest: (session, id, allow) => invokeNative('answer_file_request', { session, id, allow }),
  osPermissions: () => invokeNative('os_permissions'),
  openOsSettings: (kind) => invokeNative('open_os_settings', { kind }),
  clipRead: () => invokeNative('clip_read'),
  clipWrite: (text) => invokeNative('clip_write', { text }),
  mockIncoming: (fromId, fromName) => invokeNative('mock_incoming', { fromId, fromName }),
  saveViewerId: (id) => invokeNative('save_viewer_id', { id }),
};
