// Window operations, desktop notifications and the HTTP pass-through: the
// program's own operations in the desktop app, the browser's otherwise.
import { isDesktopApp, invoke } from './native.js';

export async function closeWindow() {
  if (isDesktopApp) return invoke('plugin:window|close');
  if (window.opener) window.close();
  else window.location.href = './';
  return undefined;
}

export async function setTitle(text) {
  document.title = text;
  if (isDesktopApp) await invoke('plugin:window|set_title', { title: text });
}

export async function setWindowSize(width, height) {
  if (isDesktopApp) await invoke('plugin:window|set_size', { width, height });
}

export async function setFocus() {
  if (isDesktopApp) await invoke('plugin:window|set_focus');
}

export async function toggleFullscreen() {
  if (isDesktopApp) {
    const now = await invoke('plugin:window|is_fullscreen');
    await invoke('plugin:window|set_fullscreen', { fullscreen: !now });
    return !now;
  }
  if (document.fullscreenElement) {
    await document.exitFullscreen();
    return false;
  }
  await document.documentElement.requestFullscreen();
  return true;
}

// Desktop notifications: only inside the program.
export async function notificationPermission() {
  if (!isDesktopApp) return false;
  if (await invoke('plugin:notification|is_permission_granted')) return true;
  return (await invoke('plugin:notification|request_permission')) === 'granted';
}

export async function notify(title, body) {
  if (isDesktopApp) await invoke('plugin:notification|notify', { title, body });
}

const fromBase64 = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const toBase64 = (bytes) => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
};

// An HTTP request of the account client: through the program's own client
// (limited to the servers' API paths) in the desktop app, the browser's
// fetch otherwise. Answers { status, headers, text() , json() }.
export async function httpFetch(url, { method = 'GET', headers = {}, body = null } = {}) {
  if (!isDesktopApp) {
    const r = await fetch(url, { method, headers, body });
    const bytes = new Uint8Array(await r.arrayBuffer());
    return response(r.status, Object.fromEntries(r.headers.entries()), bytes);
  }
  let raw = null;
  if (typeof body === 'string') raw = toBase64(new TextEncoder().encode(body));
  else if (body) raw = toBase64(new Uint8Array(body));
  const r = await invoke('plugin:http|fetch', { url, method, headers, body: raw });
  return response(r.status, r.headers || {}, fromBase64(r.body || ''));
}

function response(status, headers, bytes) {
  const text = () => new TextDecoder().decode(bytes);
  return { status, ok: status >= 200 && status < 300, headers, bytes, text: async () => text(), json: async () => JSON.parse(text()) };
}
