// The Settings view of the main window: this device, the unattended-access
// password, the security switches, the OS permissions (Mac only), the
// connection card and the test card. Native settings go through get_config
// and set_config one field at a time; quality and language stay in local
// storage.
import {
  nativeApi, translate, errText, toast, query, LANGUAGE_NAMES, languageChoice, setLanguage, defaultSignalUrl,
} from '../shared/index.js';
import { QUALITY_MODES, loadQuality, saveQuality } from '../lists/index.js';
import { setViewHook } from './views.js';

export const NAME_MAX = 64;
export const DEMO_CALLER = { fromId: '987654321', fromName: 'Anna Demo' };

// What each settings control sends (one field per patch) and the toast of a
// success. `value` is the field's text or the box's state.
export function configChange(control, value) {
  switch (control) {
    case 'name': return { patch: { name: value }, toast: 'settings.saved_name' };
    case 'server': return { patch: { signal_url: value }, toast: 'conn.saved_server' };
    case 'server_reset': return { patch: { signal_url: defaultSignalUrl() }, toast: 'conn.saved_server' };
    case 'own_devices': return { patch: { allow_own_devices: !!value }, toast: 'common.saved' };
    case 'own_files': return { patch: { allow_own_device_files: !!value }, toast: 'common.saved' };
    case 'relay': return { patch: { force_relay: !!value }, toast: 'common.saved' };
    default: throw new Error(`unknown settings control ${control}`);
  }
}

// The save button of the password card: two different texts are refused
// here; the length rule is the native side's (err.password_short). Two empty
// fields would reach set_password as a removal reported as "Password saved":
// removing is the remove button's work.
export function passwordSave(first, second) {
  if (first !== second) return { error: 'unatt.mismatch' };
  if (first === '') return { error: 'err.password_short' };
  return { password: first };
}

// What the fields show for a settings copy.
export function fieldsOf(config) {
  const c = config || {};
  const hasPassword = !!c.has_password;
  return {
    name: c.name ?? '',
    server: c.signal_url ?? '',
    // The address this run talks to, when it is not the stored one (a
    // development run's own server, an address given for the run).
    serverInUse: c.signal_url_in_use && c.signal_url_in_use !== c.signal_url ? c.signal_url_in_use : '',
    relay: !!c.force_relay,
    pwDot: hasPassword ? 'dot ok' : 'dot',
    pwState: hasPassword ? 'unatt.set' : 'unatt.unset',
    pwSave: hasPassword ? 'unatt.change_btn' : 'unatt.set_btn',
    pwClearShown: hasPassword,
    mockShown: c.mock === true,
    autostartShown: c.autostart_available === true,
    autostart: !!c.autostart,
    ownDevices: c.allow_own_devices !== false,
    ownFiles: c.allow_own_device_files === true,
  };
}

export const isMacAgent = (ua) => typeof ua === 'string' && ua.includes('Mac');

// One row per OS permission: the dot's class and the state text.
export function permissionRows(record) {
  return ['screen_recording', 'accessibility'].map((kind) => {
    const granted = !!(record && record[kind]);
    return { kind, dot: granted ? 'dot ok' : 'dot bad', text: granted ? 'osperm.granted' : 'osperm.missing' };
  });
}

// hooks.onConfig(copy): the settings copy changed (the page's own copy and
// the device name follow it). hooks.onPermissions(record): a reading of the
// OS permissions (the page's missing set and banner follow it).
export function startSettings(hooks = {}) {
  let config = null;
  let perms = { screen_recording: true, accessibility: true };
  const mac = isMacAgent(globalThis.navigator?.userAgent);
  const view = query('#view-settings');
  const connError = query('#conn-error');
  const pwError = query('#pw-error');

  function fill() {
    if (!config) return;
    const f = fieldsOf(config);
    query('#set-name').value = f.name;
    query('#set-server').value = f.server;
    query('#server-in-use').hidden = !f.serverInUse;
    query('#server-in-use-url').textContent = f.serverInUse;
    query('#set-relay').checked = f.relay;
    query('#pw-dot').className = f.pwDot;
    query('#pw-state').textContent = translate(f.pwState);
    query('#pw-save').textContent = translate(f.pwSave);
    query('#pw-clear').hidden = !f.pwClearShown;
    const deviceName = query('#device-name');
    if (deviceName) deviceName.textContent = f.name;
    query('#card-dev').hidden = !f.mockShown;
    query('#autostart-row').hidden = !f.autostartShown;
    query('#set-autostart').checked = f.autostart;
    query('#sec-own-devices').checked = f.ownDevices;
    query('#sec-own-files').checked = f.ownFiles;
  }

  function adopt(next) {
    if (!next || typeof next !== 'object') return;
    config = next;
    hooks.onConfig?.(config);
  }

  async function reread() {
    try { adopt(await nativeApi.getConfig()); } catch { /* keep the last copy */ }
  }

  function renderMenus() {
    const lang = query('#lang');
    lang.replaceChildren(new Option(translate('settings.lang_auto'), 'auto'));
    for (const [code, name] of Object.entries(LANGUAGE_NAMES)) lang.add(new Option(name, code));
    lang.value = languageChoice();
    const quality = query('#set-quality');
    quality.replaceChildren(...QUALITY_MODES.map((m) => new Option(translate('q.' + m), m)));
    quality.value = loadQuality();
  }

  function renderPermissions() {
    for (const row of permissionRows(perms)) {
      const key = row.kind === 'screen_recording' ? 'screen' : 'ax';
      query(`#osperm-${key}-dot`).className = row.dot;
      query(`#osperm-${key}-text`).textContent = translate(row.text);
    }
  }

  async function readPermissions() {
    let record;
    try { record = await nativeApi.osPermissions(); } catch { return; }
    if (!record || typeof record !== 'object') return;
    perms = { screen_recording: !!record.screen_recording, accessibility: !!record.accessibility };
    renderPermissions();
    hooks.onPermissions?.(perms);
  }

  // A box whose change failed shows the setting as it still is.
  const boxes = {
    own_devices: ['#sec-own-devices', 'ownDevices'], own_files: ['#sec-own-files', 'ownFiles'], relay: ['#set-relay', 'relay'],
  };

  async function change(control, value) {
    const { patch, toast: saved } = configChange(control, value);
    try {
      adopt(await nativeApi.setConfig(patch));
    } catch (err) {
      connError.textContent = errText(err);
      if (boxes[control] && config) query(boxes[control][0]).checked = fieldsOf(config)[boxes[control][1]];
      reread();  // the copy's notices name the file that was not written
      return;
    }
    connError.textContent = '';
    fill();
    toast(translate(saved));
  }

  query('#set-name-save').addEventListener('click', () => change('name', query('#set-name').value));
  query('#set-server-save').addEventListener('click', () => change('server', query('#set-server').value));
  query('#set-server-reset').addEventListener('click', () => change('server_reset'));
  query('#sec-own-devices').addEventListener('change', (e) => change('own_devices', e.target.checked));
  query('#sec-own-files').addEventListener('change', (e) => change('own_files', e.target.checked));
  query('#set-relay').addEventListener('change', (e) => change('relay', e.target.checked));
  for (const [input, button] of [['#set-name', '#set-name-save'], ['#set-server', '#set-server-save']]) {
    query(input).addEventListener('keydown', (e) => { if (e.key === 'Enter') query(button).click(); });
  }

  query('#set-autostart').addEventListener('change', async (e) => {
    const box = e.target;
    let failure = null;
    try { await nativeApi.setAutostart(box.checked); } catch (err) { failure = err; }
    await reread();
    // Not refilled on success; a refused change shows what is in effect
    // rather than a box that claims it was saved, and says why.
    if (!failure) toast(translate('common.saved'));
    else {
      toast(errText(failure));
      if (config) box.checked = !!config.autostart;
    }
  });

  query('#card-unatt').addEventListener('submit', async (e) => {
    e.preventDefault();
    const step = passwordSave(query('#pw-new').value, query('#pw-repeat').value);
    if (step.error) { pwError.textContent = translate(step.error); return; }
    try {
      await nativeApi.setPassword(step.password);
    } catch (err) {
      pwError.textContent = errText(err);
      return;
    }
    query('#pw-new').value = '';
    query('#pw-repeat').value = '';
    pwError.textContent = '';
    await reread();
    fill();
    toast(translate('unatt.saved'));
  });
  query('#pw-clear').addEventListener('click', async () => {
    let failure = null;
    try { await nativeApi.setPassword(null); } catch (err) { failure = err; }
    await reread();
    fill();
    pwError.textContent = failure ? errText(failure) : '';
    if (!failure) toast(translate('unatt.removed'));
  });

  query('#lang').addEventListener('change', (e) => setLanguage(e.target.value));
  query('#set-quality').addEventListener('change', (e) => {
    saveQuality(e.target.value);
    toast(translate('common.saved'));
  });

  for (const b of view.querySelectorAll('[data-open]')) {
    b.addEventListener('click', () => { nativeApi.openOsSettings(b.dataset.open).catch(() => {}); });
  }
  query('#osperm-recheck').addEventListener('click', readPermissions);
  query('#dev-sim').addEventListener('click', () => {
    nativeApi.mockIncoming(DEMO_CALLER.fromId, DEMO_CALLER.fromName).catch((err) => toast(errText(err)));
  });

  // The permissions are read each time the view is shown, and when the
  // window comes back while it is shown.
  setViewHook('settings', readPermissions);
  globalThis.addEventListener('focus', () => { if (!view.hidden) readPermissions(); });

  globalThis.addEventListener('tqv-lang', () => { renderMenus(); renderPermissions(); fill(); });

  query('#card-osperm').hidden = !mac;
  renderMenus();
  renderPermissions();
  if (mac) readPermissions();
  reread().then(fill);

  return { readPermissions, config: () => config };
}
