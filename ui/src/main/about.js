// The about box of the Settings view and the version link of the side bar:
// version, build date, signer and update state, release notes, the support
// pages and the log folder.
import { isDesktopApp, invokeNative, listen, nativeApi, translate, toast, query, currentLanguage } from '../shared/index.js';

// What the page shows until the program answers about_info.
export const PAGE_VERSION = '0.1.12';
export const defaultAbout = (os) => ({ version: PAGE_VERSION, built: '', target: '', os: os || '', signed_by: null });

const UPDATE_TEXTS = { up_to_date: 'about.up_to_date', checking: 'about.checking', check_failed: 'about.check_failed' };

// The texts and the check button of the box for an about record and an
// update status.
export function aboutView(info, status, desktop) {
  const state = status && status.state;
  let updates;
  if (state === 'updating') updates = translate('about.updating', { v: status.version ?? '' });
  else updates = translate(UPDATE_TEXTS[state] || 'about.unknown');
  return {
    link: translate('about.version_short', { v: info.version }),
    version: info.version,
    built: info.built || '-',
    signed: info.signed_by ? translate('about.signed_by', { name: info.signed_by }) : translate('about.unsigned'),
    updates,
    checkDisabled: !desktop || state === 'checking' || state === 'updating',
  };
}

// The line the version link copies, for a support request.
export function versionDetails(info) {
  let text = `Tovana ${info.version} (build ${info.built || '-'}, ${info.target || 'web'}) - ${info.os}`;
  if (info.signed_by) text += `, ${info.signed_by}`;
  return text;
}

// The notes block: the version, a line break and the notes; null for a
// failed or malformed answer.
export function notesText(answer) {
  if (!answer || typeof answer !== 'object' || typeof answer.version !== 'string') return null;
  return `${answer.version}\n${typeof answer.notes === 'string' ? answer.notes : ''}`;
}

const isRecord = (v) => !!v && typeof v === 'object';

export function startAbout() {
  let info = defaultAbout(globalThis.navigator?.userAgent);
  let status = { state: 'unknown' };
  const link = query('#version-link');
  const notes = query('#about-notes');
  const check = query('#about-check');

  function render() {
    const v = aboutView(info, status, isDesktopApp);
    link.textContent = v.link;
    link.title = translate('about.copy_hint');
    query('#about-version').textContent = v.version;
    query('#about-built').textContent = v.built;
    query('#about-signed').textContent = v.signed;
    query('#about-updates').textContent = v.updates;
    check.disabled = v.checkDisabled;
  }

  link.addEventListener('click', async (e) => {
    e.preventDefault();
    const text = versionDetails(info);
    try {
      await nativeApi.clipWrite(text);
    } catch {
      try { await globalThis.navigator.clipboard.writeText(text); } catch { /* nothing more to try */ }
    }
    toast(translate('about.copied'));
  });

  for (const b of query('#card-about').querySelectorAll('[data-page]')) {
    b.addEventListener('click', () => {
      if (!isDesktopApp) return;
      invokeNative('open_page', { page: b.dataset.page, lang: currentLanguage() }).catch(() => {});
    });
  }
  query('#about-logs').addEventListener('click', () => {
    if (!isDesktopApp) return;
    invokeNative('open_logs').catch(() => {});
  });

  query('#about-notes-btn').addEventListener('click', async () => {
    if (!notes.hidden) { notes.hidden = true; return; }
    let text = null;
    try { text = notesText(await invokeNative('release_notes')); } catch { text = null; }
    notes.textContent = text ?? translate('about.notes_failed');
    notes.hidden = false;
  });

  check.addEventListener('click', () => {
    invokeNative('update_check_now').catch(() => {});
  });

  globalThis.addEventListener('tqv-lang', render);
  render();

  if (isDesktopApp) {
    (async () => {
      try {
        await listen('update-status', (payload) => {
          if (isRecord(payload) && typeof payload.state === 'string') { status = payload; render(); }
        });
      } catch { /* the state line stays as it is */ }
      try {
        const s = await invokeNative('update_status');
        if (isRecord(s) && typeof s.state === 'string') status = s;
      } catch { /* keep the previous value */ }
      try {
        const a = await invokeNative('about_info');
        if (isRecord(a) && typeof a.version === 'string') info = a;
      } catch { /* keep the previous value */ }
      render();
    })();
  }
}
