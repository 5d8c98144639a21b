// The address book's search and ID field, apart from the page so that
// tests can run them under Node.
import { formatId } from '../shared/ids.js';
import { groupOf, plainTags } from '../account/groups.js';

// The entries of `group` ("all", "none" or a name) that match the search text.
export function filterItems(items, group, search) {
  const q = String(search ?? '').trim().toLowerCase();
  const compact = q.replace(/\s+/g, '');
  const inGroup = (i) => group === 'all' || (group === 'none' ? groupOf(i.tags) === null : groupOf(i.tags) === group);
  const hit = (text) => {
    const t = String(text).toLowerCase();
    return t.includes(compact) || t.includes(q);
  };
  return items.filter((i) => inGroup(i) && (!q || [i.alias, i.device_id, i.notes, ...plainTags(i.tags)].some(hit)));
}

// The digits of an ID field, at most 9, grouped by three.
export const idField = (text) => formatId(String(text ?? '').replace(/\D/g, '').slice(0, 9));

// Whether the form knows what `item`'s sealed part holds: a new entry, one
// without a sealed part, or one whose part was opened (or found broken)
// with the vault key.
export const secretsOpen = (item) => !item || !item.blob || item.broken === true
  || item.password !== undefined || item.quality !== undefined;

// What a save of the form does with the entry's sealed part (password and
// quality). `old` is the entry the form was opened with (null for a new
// one); a sealed part that was never opened (the vault was locked when the
// book was read) cannot be sealed again, so it goes back as it is when the
// form left the secrets alone, and anything else needs the unlock first.
// Gives { keepBlob } or { error }.
export function sealedPart(old, { deviceId, password, quality, passwordTouched }) {
  if (!old) return { keepBlob: false };
  if (!secretsOpen(old)) {
    if (old.device_id === deviceId && !passwordTouched && !quality) return { keepBlob: true };
    return { error: 'err.vault_locked' };
  }
  return { keepBlob: old.device_id === deviceId && (old.password ?? '') === password && (old.quality ?? '') === quality };
}
