// The Account view of the main window: sign-in and registration, the
// second factor with its QR code, remembered devices and the computers of
// the account. Everything that crosses the network is the account client's.
import qrcode from 'qrcode-generator';
import { translate, errText, toast, query, createEl, formatId } from '../shared/index.js';
import './account.css';

const SVG = 'http://www.w3.org/2000/svg';
const UNAVAILABLE = ['err.not_found', 'err.api_unavailable'];
const codeOf = (e) => (e && typeof e.code === 'string' ? e.code : e && typeof e.message === 'string' ? e.message : String(e));

// The key URI as a QR code of SVG elements (level M, no margin, one unit a cell).
export function qrSvg(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const n = qr.getModuleCount();
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${n} ${n}`);
  svg.setAttribute('shape-rendering', 'crispEdges');
  let d = '';
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c} ${r}h1v1h-1z`;
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', '#000');
  svg.append(path);
  return svg;
}

export const groupSecret = (secret) => String(secret).replace(/\s/g, '').replace(/(.{4})(?=.)/g, '$1 ');

export function osName(os) {
  if (typeof os !== 'string' || !os) return '';
  if (os === 'windows') return 'Windows';
  if (os === 'macos') return 'macOS';
  if (os.startsWith('web')) return translate('acc.os_web', { detail: os.slice(4).trim() });
  return os;
}

function showListError(list, empty, error, e) {
  list.replaceChildren();
  empty.hidden = true;
  const c = codeOf(e);
  error.className = UNAVAILABLE.includes(c) ? 'muted small' : 'error';
  error.textContent = UNAVAILABLE.includes(c) ? translate('err.feature_unavailable') : errText(e);
}

// deps: session (AccountSession), native (nativeApi), deviceId() and
// deviceName() (this computer's, null while unknown), visible().
export function createAccountView({ session, native, deviceId, deviceName, visible = () => true }) {
  const $ = (id) => query('#' + id);
  const restored = session.restore().catch(() => {});
  const ui = { mode: 'signin', totp: false, twofa: null, busy: false };
  let confirmed = false;
  let inFlight = null;

  const setDevice = () => {
    session.deviceName = deviceName() || null;
    session.deviceId = deviceId() || null;
  };

  function renderSignin() {
    const reg = ui.mode === 'register';
    $('acc-form-title').textContent = translate(reg ? 'acc.register' : 'acc.signin');
    $('acc-submit-text').textContent = translate(reg ? 'acc.register' : 'acc.signin');
    $('acc-mode').textContent = translate(reg ? 'acc.have' : 'acc.no');
    $('acc-register-rows').hidden = !reg;
    $('acc-totp-row').hidden = !ui.totp;
    $('acc-password').autocomplete = reg ? 'new-password' : 'current-password';
  }

  async function render() {
    await restored;
    setDevice();
    $('acc-signin').hidden = session.signedIn;
    $('acc-panel').hidden = !session.signedIn;
    if (!session.signedIn) { renderSignin(); return; }
    $('acc-signed-in').textContent = translate('acc.signed_in_as', { email: session.email });
    if (session.unlocked) $('acc-unlock').hidden = true;
    if (!session.user) {
      try { await session.refresh(); } catch { /* shown as it is */ }
      if (!session.signedIn) { await render(); return; }
    }
    renderTwofa();
    // The list shows this computer once the assignment has had its chance.
    await ensureDevice();
    renderTrusted();
    renderDevices();
  }

  // ---- sign-in card
  $('acc-mode').addEventListener('click', (e) => {
    e.preventDefault();
    ui.mode = ui.mode === 'register' ? 'signin' : 'register';
    ui.totp = false;
    $('acc-error').textContent = '';
    renderSignin();
  });

  $('acc-signin').addEventListener('submit', async (e) => {
    e.preventDefault();
    if (ui.busy) return;
    $('acc-error').textContent = '';
    const email = $('acc-email').value;
    const password = $('acc-password').value;
    if (ui.mode === 'register' && password !== $('acc-password2').value) {
      $('acc-error').textContent = translate('unatt.mismatch');
      return;
    }
    ui.busy = true;
    $('acc-spinner').hidden = false;
    $('acc-submit').disabled = true;
    try {
      setDevice();
      if (ui.mode === 'register') {
        await session.register(email, password);
        toast(translate('acc.registered'));
      } else {
        await session.login(email, password, $('acc-totp').value.trim(), $('acc-remember').checked);
      }
      for (const id of ['acc-password', 'acc-password2', 'acc-totp']) $(id).value = '';
      ui.totp = false;
      await render();
    } catch (err) {
      if (codeOf(err) === 'totp_required') {
        ui.totp = true;
        renderSignin();
        $('acc-totp').focus();
      } else {
        $('acc-error').textContent = errText(err);
        if (session.signedIn) { // signed in, but the vault did not open
          await render();
          $('acc-unlock').hidden = false;
          $('acc-unlock-error').textContent = errText(err);
        }
      }
    } finally {
      ui.busy = false;
      $('acc-spinner').hidden = true;
      $('acc-submit').disabled = false;
    }
  });

  // ---- unlock and sign-out
  $('acc-unlock').addEventListener('submit', async (e) => {
    e.preventDefault();
    $('acc-unlock-error').textContent = '';
    try {
      await session.unlock($('acc-unlock-pw').value);
      $('acc-unlock-pw').value = '';
      await render();
    } catch (err) {
      $('acc-unlock-error').textContent = errText(err);
    }
  });

  $('acc-signout').addEventListener('click', async () => {
    await session.logout();
    ui.mode = 'signin';
    ui.totp = false;
    ui.twofa = null;
    confirmed = false;
    toast(translate('acc.signed_out'));
    await render();
  });

  // ---- second factor
  function renderTwofa() {
    const on = session.user?.totp_enabled === true;
    $('acc-twofa-badge').textContent = translate(on ? 'acc.twofa_on' : 'acc.twofa_off');
    $('acc-twofa-btn').textContent = translate(on ? 'acc.twofa_disable' : 'acc.twofa_enable');
    $('acc-twofa-form').hidden = ui.twofa === null;
    $('acc-qr-block').hidden = ui.twofa !== 'enable';
    $('acc-twofa-text').textContent = translate(ui.twofa === 'enable' ? 'acc.twofa_scan' : 'acc.twofa_disable_q');
  }

  $('acc-twofa-btn').addEventListener('click', async () => {
    $('acc-twofa-error').textContent = '';
    if (!session.unlocked) {
      $('acc-unlock').hidden = false;
      $('acc-unlock-pw').focus();
      return;
    }
    if (ui.twofa !== null) ui.twofa = null;
    else if (session.user?.totp_enabled === true) ui.twofa = 'disable';
    else {
      try {
        const setup = await session.call((t) => session.api.totpSetup(t, session.key));
        $('acc-qr').replaceChildren(qrSvg(String(setup.otpauth_uri)));
        $('acc-twofa-secret').textContent = groupSecret(setup.secret);
        ui.twofa = 'enable';
      } catch (err) {
        $('acc-twofa-error').textContent = errText(err);
      }
    }
    renderTwofa();
  });

  $('acc-twofa-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const code = $('acc-twofa-code').value.trim();
    try {
      if (ui.twofa === 'enable') await session.call((t) => session.api.totpEnable(t, code));
      else await session.call((t) => session.api.totpDisable(t, session.key, code));
      ui.twofa = null;
      $('acc-twofa-code').value = '';
      await session.refresh();
      renderTwofa();
      renderTrusted();
      toast(translate('common.saved'));
    } catch (err) {
      $('acc-twofa-error').textContent = errText(err);
    }
  });

  // ---- this computer on the account
  function ensureDevice() {
    if (inFlight) return inFlight;
    inFlight = (async () => {
      await restored;
      const id = deviceId();
      if (confirmed || !id || !session.signedIn) return;
      try {
        const devices = await session.call((t) => session.api.devices(t));
        const mine = devices.find((d) => d && d.id === id);
        if (!mine || mine.trusted_for_owner === false) {
          const identity = await native.viewerIdentity();
          await session.call((t) => session.api.addDevice(t, id, identity.key));
          native.debugLog(`konto: komputer ${id} przypięty do konta`).catch(() => {});
        }
        confirmed = true;
        $('acc-pin-warning').hidden = true;
      } catch (err) {
        const text = codeOf(err);
        native.debugLog(`konto: przypięcie ${id} nieudane: ${text}`).catch(() => {});
        $('acc-pin-text').textContent = translate('acc.pin_failed', { err: errText(err) });
        $('acc-pin-warning').hidden = false;
      }
    })().finally(() => { inFlight = null; });
    return inFlight;
  }

  $('acc-pin-retry').addEventListener('click', async () => {
    await ensureDevice();
    renderDevices();
  });

  // Second-click buttons: the first click only turns the button into its question.
  function twoClicks(button, confirmKey, confirmParams, action) {
    let armed = false;
    button.addEventListener('click', async () => {
      if (!armed) {
        armed = true;
        button.textContent = translate(confirmKey, confirmParams);
        button.classList.add('danger');
        return;
      }
      await action();
    });
  }

  async function renderDevices() {
    const list = $('acc-devices-list');
    const empty = $('acc-devices-empty');
    const error = $('acc-devices-error');
    error.textContent = '';
    error.className = 'error';
    const id = deviceId();
    let devices;
    try {
      devices = await session.call((t) => session.api.devices(t));
    } catch (err) {
      showListError(list, empty, error, err);
      $('acc-add-this').hidden = true;
      return;
    }
    list.replaceChildren(...devices.map((d) => deviceTile(d, id, error)));
    empty.hidden = devices.length > 0;
    $('acc-add-this').hidden = !id || devices.some((d) => d.id === id);
  }

  function deviceTile(d, id, error) {
    const line = [formatId(d.id), translate(d.online ? 'acc.online' : 'acc.offline')];
    if (d.id === id) line.push(translate('acc.this_device'));
    const buttons = [];
    if (!d.online && d.id !== id && id) {
      const reclaim = createEl('button', { className: 'small', textContent: translate('acc.reclaim') });
      twoClicks(reclaim, 'acc.reclaim_confirm', { id: formatId(d.id) }, async () => {
        reclaim.disabled = true;
        try {
          const identity = await native.viewerIdentity();
          await session.call((t) => session.api.reclaimDevice(t, d.id, id, identity.key));
          toast(translate('acc.reclaimed', { id: formatId(d.id) }));
          setTimeout(() => renderDevices(), 4000);
        } catch (err) {
          error.textContent = errText(err);
          reclaim.disabled = false;
        }
      });
      buttons.push(reclaim);
    }
    const remove = createEl('button', { className: 'small', textContent: translate('acc.remove_from_account') });
    twoClicks(remove, 'acc.remove_confirm', undefined, async () => {
      try {
        await session.call((t) => session.api.removeDevice(t, d.id));
        if (d.id === id) confirmed = false;
      } catch (err) {
        error.textContent = errText(err);
        return;
      }
      renderDevices();
    });
    buttons.push(remove);
    return createEl('div', { className: 'tile row' },
      createEl('span', { className: d.online ? 'dot ok' : 'dot' }),
      createEl('div', { className: 'col grow tight' },
        createEl('b', { textContent: d.name || formatId(d.id) }),
        createEl('span', { className: 'muted small', textContent: line.join(' · ') })),
      ...buttons);
  }

  $('acc-add-this').addEventListener('click', async () => {
    const id = deviceId();
    try {
      const identity = await native.viewerIdentity();
      await session.call((t) => session.api.addDevice(t, id, identity.key));
      native.debugLog(`konto: komputer ${id} przypięty do konta`).catch(() => {});
      confirmed = true;
      await renderDevices();
    } catch (err) {
      showListError($('acc-devices-list'), $('acc-devices-empty'), $('acc-devices-error'), err);
    }
  });

  async function renderTrusted() {
    const card = $('acc-trusted');
    card.hidden = session.user?.totp_enabled !== true;
    if (card.hidden) return;
    const list = $('acc-trusted-list');
    const empty = $('acc-trusted-empty');
    const error = $('acc-trusted-error');
    error.textContent = '';
    error.className = 'error';
    let devices;
    try {
      devices = await session.call((t) => session.api.trustedDevices(t));
    } catch (err) {
      showListError(list, empty, error, err);
      return;
    }
    const date = (s) => (typeof s === 'number' ? new Date(s * 1000).toLocaleDateString() : '');
    list.replaceChildren(...devices.map((td) => {
      const what = td.device_id ? [formatId(td.device_id), osName(td.os)].filter(Boolean).join(' · ') : translate('acc.trusted_no_id');
      const buttons = [];
      if (td.device_id && td.device_id !== deviceId()) {
        buttons.push(createEl('button', {
          className: 'small', textContent: translate('acc.connect'),
          onclick: () => native.openViewer(td.device_id).catch((err) => { error.textContent = errText(err); }),
        }));
      }
      buttons.push(createEl('button', {
        className: 'small', textContent: translate('acc.remove'),
        onclick: async () => {
          try {
            await session.call((t) => session.api.revokeTrusted(t, td.id));
            toast(translate('acc.trusted_removed'));
          } catch (err) {
            error.textContent = errText(err);
          }
          renderTrusted();
        },
      }));
      return createEl('div', { className: 'tile row' },
        createEl('div', { className: 'col grow tight' },
          createEl('b', { textContent: td.name || translate('acc.trusted_unnamed') }),
          createEl('span', { className: 'muted small', textContent: what }),
          createEl('span', { className: 'muted small', textContent: translate('acc.trusted_info', { used: date(td.last_used), until: date(td.expires_at) }) })),
        ...buttons);
    }));
    empty.hidden = devices.length > 0;
  }

  window.addEventListener('tqv-lang', () => { if (visible()) render(); });
  return { session, render, ensureDevice, ready: restored };
}
