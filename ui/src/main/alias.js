// The alias row and its editor: a 400 ms availability check whose outdated
// answers are dropped, and the save through the alias service.
import { query, translate, toast, nativeApi } from '../shared/index.js';
import { aliasCandidate, ALIAS_CHECK_MS, ALIAS_SUFFIX } from './logic.js';

const keyOf = (err) => {
  const m = String(err?.code || err?.message || '');
  return m.startsWith('err.') || m.startsWith('alias.') ? m : 'err.unknown';
};

// state(): { online, id } of the signalling status; alias: { get(), set(a) };
// api: { checkAlias(name, deviceId), saveAlias(id, key, alias) }.
export function createAliasEditor({ state, alias, api, renderRow }) {
  const row = query('#alias-row');
  const form = query('#alias-form');
  const field = query('#alias-field');
  const line = query('#alias-state');
  const save = query('#alias-save');
  let timer = null;
  let asked = null; // the candidate whose answer counts
  let shown = { key: '', kind: 'neutral' };

  function show(key, kind) {
    shown = { key, kind };
    line.textContent = key ? translate(key) : '';
    line.className = 'small ' + (kind === 'error' ? 'error' : kind === 'success' ? 'success' : 'muted');
    save.disabled = kind !== 'success';
  }

  function open() {
    const a = alias.get() || '';
    field.value = a.endsWith(ALIAS_SUFFIX) ? a.slice(0, -ALIAS_SUFFIX.length) : a;
    show('', 'neutral');
    form.hidden = false;
    row.hidden = true;
    field.focus();
  }

  function close() {
    clearTimeout(timer);
    asked = null;
    form.hidden = true;
    renderRow();
  }

  field.addEventListener('input', () => {
    clearTimeout(timer);
    asked = null;
    const c = aliasCandidate(field.value, alias.get());
    if (c.state === 'current') return show(c.key, 'neutral');
    if (c.state === 'invalid') return show(c.key, 'error');
    show(c.key, 'neutral');
    timer = setTimeout(async () => {
      asked = c.candidate;
      const s = state();
      try {
        const key = await api.checkAlias(c.candidate, s.online ? s.id : null);
        if (asked !== c.candidate) return;
        show(key, key === 'alias.available' ? 'success' : 'error');
      } catch (err) {
        if (asked !== c.candidate) return;
        show(keyOf(err), 'error');
      }
    }, ALIAS_CHECK_MS);
  });

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const s = state();
    if (!s.online || save.disabled) return;
    save.disabled = true;
    try {
      const me = await nativeApi.viewerIdentity();
      const now = await api.saveAlias(s.id, me.key, field.value.trim());
      alias.set(now);
      close();
      toast(translate('alias.saved', { alias: now }));
    } catch (err) {
      show(keyOf(err), 'error');
    }
  });
  query('#alias-change').addEventListener('click', open);
  query('#alias-cancel').addEventListener('click', close);

  return {
    isOpen: () => !form.hidden,
    retranslate: () => { if (!form.hidden) show(shown.key, shown.kind); },
  };
}
