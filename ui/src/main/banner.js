// The permission banner of the Connections view: the OS permissions this
// computer lacks, from the host's permission_missing events and from every
// reading of the OS permissions (the Settings view reads them too).
import { query, translate, noticeText } from '../shared/index.js';
import { bannerList } from './logic.js';

const missing = new Set();

export function renderBanner() {
  query('#perm-banner').hidden = missing.size === 0;
  query('#perm-banner-text').textContent = missing.size ? translate('perm.banner', { list: bannerList(missing, translate) }) : '';
}

export function notePermissionMissing(kind) {
  missing.add(kind);
  renderBanner();
}

// perms: an OsPermissions record ({ screen_recording, accessibility }).
export function noteOsPermissions(perms) {
  for (const [kind, granted] of Object.entries(perms || {})) {
    if (granted === true) missing.delete(kind);
    else if (granted === false) missing.add(kind);
  }
  renderBanner();
}

// The storage banner: a device ID or key that is only temporary, a settings
// change that was not written (the notices of the settings copy).
let notices = [];

export function renderNotices() {
  const banner = query('#storage-banner');
  banner.replaceChildren(...notices.map((n) => {
    const line = globalThis.document.createElement('div');
    line.className = 'notice-' + String(n.kind);
    line.textContent = noticeText(n);
    return line;
  }));
  banner.hidden = notices.length === 0;
}

export function noteNotices(list) {
  notices = Array.isArray(list) ? list.filter((n) => n && typeof n === 'object') : [];
  renderNotices();
}

export const hasNotices = () => notices.length > 0;
