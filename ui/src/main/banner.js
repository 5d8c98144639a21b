// The permission banner of the Connections view: the OS permissions this
// computer lacks, from the host's permission_missing events and from every
// reading of the OS permissions (the Settings view reads them too).
import { query, translate } from '../shared/index.js';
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
