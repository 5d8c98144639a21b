// Address-book groups: an entry is in at most one group, kept as its first
// tag that begins "grp:"; the other tags are free tags. The known groups are
// those stored under tqv.groups and those the entries use.
export const GROUPS_KEY = 'tqv.groups';
export const GROUP_PREFIX = 'grp:';
const MAX_GROUP = 40;

export const groupOf = (tags) => {
  const t = (tags || []).find((x) => typeof x === 'string' && x.startsWith(GROUP_PREFIX));
  return t === undefined ? null : t.slice(GROUP_PREFIX.length);
};

export const plainTags = (tags) => (tags || []).filter((x) => typeof x === 'string' && !x.startsWith(GROUP_PREFIX));

// The free tags with the group tag replaced (none when `group` is null).
export const withGroup = (tags, group) => [...plainTags(tags), ...(group ? [GROUP_PREFIX + group] : [])];

// A trimmed name of 1 to 40 characters without a comma, or null.
export function groupName(text) {
  const name = String(text ?? '').trim();
  return name && Array.from(name).length <= MAX_GROUP && !name.includes(',') ? name : null;
}

// Free tags typed as one text: pieces split at ",", trimmed, empty ones and
// those beginning "grp:" dropped.
export const parseTags = (text) => String(text ?? '').split(',').map((s) => s.trim())
  .filter((s) => s && !s.startsWith(GROUP_PREFIX));

export function storedGroups(storage) {
  try {
    const list = JSON.parse(storage.getItem(GROUPS_KEY));
    return Array.isArray(list) ? [...new Set(list.filter((x) => typeof x === 'string' && x))] : [];
  } catch {
    return [];
  }
}

const writeGroups = (storage, list) => storage.setItem(GROUPS_KEY, JSON.stringify([...new Set(list)]));

export function knownGroups(storage, items) {
  const names = storedGroups(storage);
  for (const item of items || []) {
    const g = groupOf(item.tags);
    if (g && !names.includes(g)) names.push(g);
  }
  return names;
}

export function addGroup(storage, text) {
  const name = groupName(text);
  if (!name) return null;
  writeGroups(storage, [...storedGroups(storage), name]);
  return name;
}

// Every entry of the group is saved with keepBlob (no unlock needed); the
// stored names change only once all of them are.
export async function renameGroup(session, storage, items, from, text) {
  const to = groupName(text);
  if (!to || to === from) return null;
  for (const item of items.filter((i) => groupOf(i.tags) === from)) {
    await session.saveEntry({ ...item, tags: withGroup(item.tags, to) }, true);
  }
  writeGroups(storage, storedGroups(storage).map((g) => (g === from ? to : g)));
  return to;
}

export async function deleteGroup(session, storage, items, name) {
  for (const item of items.filter((i) => groupOf(i.tags) === name)) {
    await session.saveEntry({ ...item, tags: withGroup(item.tags, null) }, true);
  }
  writeGroups(storage, storedGroups(storage).filter((g) => g !== name));
}
