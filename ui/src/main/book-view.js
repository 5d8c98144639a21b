// The Address-book view of the main window: groups, search, tiles with
// presence, the entry form and the unlock card. Aliases, tags, notes and
// groups are readable and editable while the vault is locked (their sealed
// parts are sent back unchanged); passwords and quality need the unlock.
import { translate, errText, toast, query, createEl, formatId, parseId, currentLanguage } from '../shared/index.js';
import { presenceText } from './logic.js';
import { QUALITY_MODES } from '../lists/lists.js';
import { groupOf, plainTags, parseTags, knownGroups, addGroup, renameGroup, deleteGroup, withGroup } from '../account/groups.js';
import { filterItems, idField, sealedPart, secretsOpen } from './book-logic.js';
import './account.css';

const UNAVAILABLE = ['err.not_found', 'err.api_unavailable'];
const codeOf = (e) => (e && typeof e.code === 'string' ? e.code : e && typeof e.message === 'string' ? e.message : String(e));

// deps: session (the page's AccountSession), storage() (local storage),
// presence ({ register, get, subscribe } or null), connect(target, password,
// quality), visible(), ready (the session's restore). Its sign-in button
// goes to the Account view through the page's data-goto.
export function createBookView({ session, storage, presence = null, connect, visible = () => true, ready = Promise.resolve() }) {
  const $ = (id) => query('#' + id);
  const ui = { items: [], group: 'all', editing: null, open: false, pending: null, passwordTouched: false };

  function showUnlock(action) {
    ui.pending = action;
    $('ab-unlock').hidden = false;
    $('ab-unlock-error').textContent = '';
    $('ab-unlock-pw').focus();
  }

  async function render() {
    await ready;
    const signed = session.signedIn;
    $('ab-signin').hidden = signed;
    if (!signed || session.unlocked) $('ab-unlock').hidden = true;
    $('ab-content').hidden = !signed || ui.open;
    $('ab-form').hidden = !signed || !ui.open;
    $('ab-add').hidden = !signed;
    return signed ? reload() : null;
  }

  // Gives the failure of the read, or null.
  async function reload() {
    const empty = $('ab-empty');
    try {
      ui.items = await session.book();
      presence?.register('book', ui.items.map((i) => i.device_id));
      empty.className = 'muted small';
      empty.textContent = translate('ab.empty');
      draw();
      return null;
    } catch (err) {
      ui.items = [];
      $('ab-list').replaceChildren();
      const c = codeOf(err);
      empty.hidden = false;
      empty.className = UNAVAILABLE.includes(c) ? 'muted small' : 'error';
      empty.textContent = UNAVAILABLE.includes(c) ? translate('err.feature_unavailable') : errText(err);
      if (!session.signedIn) await render();
      return err;
    }
  }

  const online = (i) => presence?.get(i.device_id)?.online === true;

  function groupButton(key, label, items) {
    const on = items.filter(online).length;
    const count = `${items.length} · ${on}${on ? ' ●' : ''}`;
    return createEl('button', {
      className: 'ghost small' + (ui.group === key ? ' active' : ''),
      onclick: () => { ui.group = key; draw(); },
    }, createEl('span', { textContent: label }), createEl('span', { className: 'muted', textContent: count }));
  }

  function draw() {
    const items = ui.items;
    const names = knownGroups(storage(), items);
    if (ui.group !== 'all' && ui.group !== 'none' && !names.includes(ui.group)) ui.group = 'all';
    $('ab-groups').replaceChildren(
      groupButton('all', translate('grp.all'), items),
      ...names.map((n) => groupButton(n, n, items.filter((i) => groupOf(i.tags) === n))),
      groupButton('none', translate('grp.none'), items.filter((i) => groupOf(i.tags) === null)));
    const named = ui.group !== 'all' && ui.group !== 'none';
    $('ab-group-head').hidden = !named;
    if (named) $('ab-group-name').textContent = ui.group;
    resetGroupDelete();
    const shown = filterItems(items, ui.group, $('ab-search').value);
    $('ab-list').replaceChildren(...shown.map(tile));
    $('ab-empty').hidden = shown.length > 0;
  }

  function tile(i) {
    const p = presence?.get(i.device_id);
    const line = [formatId(i.device_id)];
    const pres = presenceText(p, Date.now(), currentLanguage(), translate);
    if (pres) line.push(pres);
    if (i.password) line.push(translate('ab.has_pw'));
    else if (i.broken) line.push(translate('ab.broken'));
    const badges = [];
    const g = groupOf(i.tags);
    if (ui.group === 'all' && g) badges.push(createEl('span', { className: 'badge', textContent: g }));
    for (const t of plainTags(i.tags)) badges.push(createEl('span', { className: 'badge', textContent: t }));
    const edit = createEl('button', {
      className: 'small', textContent: translate('ab.edit'),
      onclick: (e) => { e.stopPropagation(); openForm(i); },
    });
    const el = createEl('div', { className: 'tile row click' },
      createEl('span', { className: p?.online ? 'dot ok' : 'dot' }),
      createEl('div', { className: 'col grow tight' },
        createEl('b', { textContent: i.alias || formatId(i.device_id) }),
        createEl('span', { className: 'muted small', textContent: line.join(' · ') }),
        badges.length ? createEl('div', { className: 'badges' }, badges) : null),
      edit);
    el.dataset.id = i.device_id;
    el.addEventListener('click', () => open(i));
    return el;
  }

  // A sealed part while locked: unlock first, then connect with what the
  // reloaded book holds for that ID.
  function open(i) {
    if (i.blob && !session.unlocked) {
      showUnlock(async () => {
        const fresh = ui.items.find((x) => x.device_id === i.device_id) ?? i;
        connect(fresh.device_id, fresh.password ?? null, fresh.quality ?? null);
      });
      return;
    }
    connect(i.device_id, i.password ?? null, i.quality ?? null);
  }

  // ---- the form
  function fillQuality(selected) {
    const sel = $('ab-f-quality');
    sel.replaceChildren(new Option(translate('q.default'), ''), ...QUALITY_MODES.map((m) => new Option(translate('q.' + m), m)));
    sel.value = selected ?? '';
    sel.disabled = !session.unlocked;
  }

  function openForm(item) {
    ui.editing = item;
    ui.open = true;
    ui.passwordTouched = false;
    const names = knownGroups(storage(), ui.items);
    const sel = $('ab-f-group');
    sel.replaceChildren(new Option(translate('grp.none'), ''), ...names.map((n) => new Option(n, n)));
    sel.value = item ? (groupOf(item.tags) ?? '') : (ui.group !== 'all' && ui.group !== 'none' ? ui.group : '');
    $('ab-form-title').textContent = item ? (item.alias || formatId(item.device_id)) : translate('ab.new');
    $('ab-f-alias').value = item?.alias ?? '';
    $('ab-f-id').value = idField(item?.device_id ?? '');
    $('ab-f-tags').value = plainTags(item?.tags ?? []).join(', ');
    $('ab-f-notes').value = item?.notes ?? '';
    $('ab-f-password').value = item?.password ?? '';
    $('ab-f-password').readOnly = !session.unlocked;
    fillQuality(item?.quality);
    $('ab-f-error').textContent = '';
    const del = $('ab-f-delete');
    del.hidden = !item;
    del.textContent = translate('ab.delete');
    del.classList.remove('danger');
    delete del.dataset.armed;
    $('ab-content').hidden = true;
    $('ab-form').hidden = false;
  }

  function closeForm() {
    ui.open = false;
    ui.editing = null;
    $('ab-form').hidden = true;
    $('ab-content').hidden = !session.signedIn;
  }

  $('ab-f-id').addEventListener('input', (e) => { e.target.value = idField(e.target.value); });
  // After an unlock the book is read again with its sealed parts opened: the
  // open form takes the entry's password and quality from there (what the
  // user typed into the other fields stays). The entry keeps the id, version
  // and sealed part it was opened with, so that a save over a change made
  // elsewhere meanwhile still meets the server's version check. Without the
  // entry's secrets from that read the form could not seal them again: they
  // stay locked, and the form says why.
  function refreshOpenForm(readError) {
    if (!ui.open || !session.unlocked) return;
    const old = ui.editing;
    if (!secretsOpen(old)) {
      const fresh = readError ? null : ui.items.find((x) => x.id === old.id);
      const read = fresh && { ...old, password: fresh.password, quality: fresh.quality, broken: fresh.broken };
      if (!read || !secretsOpen(read)) {
        // No fresh entry: gone; a fresh one without a sealed part: changed.
        $('ab-f-error').textContent = readError ? translate('ab.reread_failed', { err: errText(readError) })
          : translate(fresh ? 'err.conflict' : 'err.not_found');
        return;
      }
      ui.editing = read;
      if (!ui.passwordTouched) $('ab-f-password').value = read.password ?? '';
      fillQuality(read.quality);
    }
    $('ab-f-password').readOnly = false;
    $('ab-f-quality').disabled = false;
  }

  $('ab-f-password').addEventListener('focus', () => {
    if (!session.signedIn || session.unlocked) return;
    showUnlock(async () => { $('ab-f-password').focus(); });
  });
  $('ab-f-password').addEventListener('input', () => { ui.passwordTouched = true; });

  $('ab-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const id = parseId($('ab-f-id').value);
    if (!id) { $('ab-f-error').textContent = translate('err.id_format'); return; }
    const old = ui.editing;
    const group = $('ab-f-group').value || null;
    const password = $('ab-f-password').value;
    const quality = $('ab-f-quality').value;
    const item = {
      ...(old ? { id: old.id, version: old.version, blob: old.blob } : {}),
      device_id: id,
      alias: $('ab-f-alias').value.trim(),
      tags: withGroup(parseTags($('ab-f-tags').value), group),
      notes: $('ab-f-notes').value.trim(),
    };
    if (password) item.password = password;
    if (quality) item.quality = quality;
    const sealed = sealedPart(old, { deviceId: id, password, quality, passwordTouched: ui.passwordTouched });
    if (sealed.error) { $('ab-f-error').textContent = translate(sealed.error); return; }
    try {
      await session.saveEntry(item, sealed.keepBlob);
      toast(translate('ab.saved'));
      closeForm();
      await reload();
    } catch (err) {
      $('ab-f-error').textContent = errText(err);
    }
  });

  $('ab-f-cancel').addEventListener('click', () => { closeForm(); draw(); });

  $('ab-f-delete').addEventListener('click', async () => {
    const del = $('ab-f-delete');
    if (!del.dataset.armed) {
      del.dataset.armed = '1';
      del.textContent = translate('ab.delete_again');
      del.classList.add('danger');
      return;
    }
    try {
      await session.deleteEntry(ui.editing.id);
      toast(translate('ab.deleted'));
      closeForm();
      await reload();
    } catch (err) {
      $('ab-f-error').textContent = errText(err);
    }
  });

  $('ab-add').addEventListener('click', () => openForm(null));
  $('ab-search').addEventListener('input', () => draw());

  // ---- unlock card
  $('ab-unlock').addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      await session.unlock($('ab-unlock-pw').value);
      $('ab-unlock-pw').value = '';
      $('ab-unlock').hidden = true;
      const action = ui.pending;
      ui.pending = null;
      refreshOpenForm(await render());
      if (action) await action();
    } catch (err) {
      $('ab-unlock-error').textContent = errText(err);
    }
  });
  $('ab-unlock-cancel').addEventListener('click', () => { ui.pending = null; $('ab-unlock').hidden = true; });

  // ---- groups: a field in place of the button (Enter or leaving commits, Escape cancels)
  function nameField(anchor, value, commit) {
    const field = createEl('input', { maxLength: 40, value, placeholder: translate('grp.name_q') });
    let done = false;
    const finish = async (ok) => {
      if (done) return;
      done = true;
      field.replaceWith(anchor);
      if (ok) await commit(field.value);
    };
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    field.addEventListener('blur', () => finish(true));
    anchor.replaceWith(field);
    field.focus();
  }

  $('ab-group-add').addEventListener('click', () => {
    nameField($('ab-group-add'), '', async (text) => {
      try {
        const name = addGroup(storage(), text);
        if (name) ui.group = name;
      } catch (err) { toast(errText(err)); }
      draw();
    });
  });

  $('ab-group-rename').addEventListener('click', () => {
    const from = ui.group;
    nameField($('ab-group-rename'), from, async (text) => {
      try {
        const to = await renameGroup(session, storage(), ui.items, from, text);
        if (to) ui.group = to;
      } catch (err) { toast(errText(err)); }
      await reload();
    });
  });

  function resetGroupDelete() {
    const b = $('ab-group-delete');
    delete b.dataset.armed;
    b.textContent = translate('grp.delete');
    b.classList.remove('danger');
  }

  $('ab-group-delete').addEventListener('click', async () => {
    const b = $('ab-group-delete');
    if (!b.dataset.armed) {
      b.dataset.armed = '1';
      b.textContent = translate('grp.delete_confirm');
      b.classList.add('danger');
      return;
    }
    resetGroupDelete();
    const name = ui.group;
    try {
      await deleteGroup(session, storage(), ui.items, name);
    } catch (err) { toast(errText(err)); }
    ui.group = 'all';
    await reload();
  });

  presence?.subscribe(() => { if (visible() && !ui.open && session.signedIn) draw(); });
  window.addEventListener('tqv-lang', () => { if (visible()) render(); });
  return { render };
}
