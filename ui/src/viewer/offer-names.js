// The names of an offer's items as the receiving side will make them. Items
// copied from several folders may share a top-level name (two "same.txt"):
// the later ones get a new name, as a file manager names a copy
// ("same (2).txt"), and a folder's contents follow it. A name that the other
// system cannot hold (":" or "\" in it) leaves its item out, with everything
// below it, and the rest goes on.

// Why a path cannot be made on the other side, or null.
export function nameProblem(path) {
  const p = String(path);
  return /[:\\]/.test(p) ? 'bad_name' : null;
}

const topOf = (path) => String(path).split('/')[0];

// "same.txt" -> "same (2).txt"; a folder, a name without an extension or a
// leading-dot name keeps its whole name before the number.
export function copyName(name, n, dir) {
  const dot = dir ? -1 : name.lastIndexOf('.');
  if (dot <= 0) return `${name} (${n})`;
  return `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
}

// entries: items in walk order ({ path, dir, ... }; an item's contents come
// after it and share its first path part). Gives
//   kept:    the items that go, each with `path` as it is to be made (and
//            every other field as it was),
//   skipped: the paths of the items left out (their contents not listed).
export function prepareNames(entries) {
  const taken = new Set();
  const kept = [];
  const skipped = [];
  // The top-level item being walked: its first path part, what it is made
  // as, whether it (so all below it) is left out, and the folders below it
  // that are.
  let top = null;
  for (const e of entries) {
    const path = String(e.path);
    const first = topOf(path);
    const nested = path.includes('/');
    if (!nested || top === null || top.from !== first) {
      const bad = Boolean(nameProblem(first));
      let as = first;
      if (!bad) {
        for (let n = 2; taken.has(as); n += 1) as = copyName(first, n, e.dir === true || nested);
        taken.add(as);
      }
      top = { from: first, as, bad, badFolders: [] };
      if (bad) {
        skipped.push(first);
        continue;
      }
    } else if (top.bad) {
      continue;
    }
    // Below a folder left out: gone with it (the folder is listed).
    if (top.badFolders.some((f) => path.startsWith(`${f}/`))) continue;
    if (nameProblem(path)) {
      skipped.push(path);
      if (e.dir) top.badFolders.push(path);
      continue;
    }
    kept.push({ ...e, path: top.as + path.slice(first.length) });
  }
  return { kept, skipped };
}
