// The Connections view: the connect form with its favourite button, and the
// favourite, suggestion and recent tiles with their presence.
import { query, translate, errText, nativeApi } from '../shared/index.js';
import * as lists from '../lists/index.js';
import { rewriteConnectField, submitOutcome, favoriteCandidate, isStaleRecent, createThrottle } from './logic.js';
import { tileEl } from './tiles.js';

const DISMISSED_KEY = 'tqv.suggestDismissed';

function dismissedList() {
  try {
    const v = JSON.parse(localStorage.getItem(DISMISSED_KEY));
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

function dismiss(id) {
  const list = dismissedList();
  if (list.includes(id)) return;
  try { localStorage.setItem(DISMISSED_KEY, JSON.stringify([...list, id])); } catch { /* shown again next time */ }
}

// own(): { id, alias } of this computer; account(): { suggestions, names }.
export function createHome({ presence, own, account, now = () => Date.now() }) {
  const field = query('#target');
  const error = query('#connect-error');
  const favButton = query('#fav-toggle');
  const message = query('#message');
  const throttle = createThrottle(now);

  async function connect(target, password = null, quality = null) {
    if (!throttle()) return;
    const text = message.value.trim();
    try {
      await nativeApi.openViewer(target, password, quality, text || null);
      message.value = '';
    } catch (err) {
      error.textContent = errText(err);
    }
  }

  function renderFavButton() {
    const id = favoriteCandidate(field.value, own().id);
    favButton.hidden = !id;
    if (id) favButton.textContent = translate(lists.isFavorite(id) ? 'home.fav_on' : 'home.fav_add');
  }

  // A failing list write leaves the lists as they were; the next render shows it.
  const change = (fn) => { try { fn(); } catch { /* storage refused */ } render(); };

  const actions = {
    connect: (id) => connect(id),
    toggleFavorite: (id) => change(() => lists.toggleFavorite(id)),
    setLabel: (id, text) => change(() => lists.setFavoriteLabel(id, text)),
    remove: (id) => change(() => lists.removeRecent(id)),
    dismiss: (id) => change(() => dismiss(id)),
    replace: (oldId, newId) => change(() => lists.replaceId(oldId, newId)),
  };

  function render() {
    const me = own().id;
    const t = now();
    const { suggestions, names } = account();
    const favorites = lists.favoriteList().filter((e) => e.id !== me);
    const recent = lists.recentList().filter((e) => e.id !== me && !isStaleRecent(e, presence.get(e.id), t));
    presence.register('home', [...favorites, ...recent].map((e) => e.id));

    const tile = (kind, entry) => tileEl({
      kind, entry, presence: presence.get(entry.id), accountName: names.get(entry.id) || null,
      isFavorite: kind === 'favorite' || lists.isFavorite(entry.id), now: t, actions,
    });
    const dismissed = dismissedList();
    const suggested = favorites.length ? [] : suggestions.filter((s) => s.id !== me && !dismissed.includes(s.id));
    const favEl = query('#favorites');
    favEl.replaceChildren(...favorites.map((e) => tile('favorite', e)), ...suggested.map((s) => tile('suggestion', s)));
    query('#favorites-empty').hidden = favEl.childElementCount > 0;
    const recentEl = query('#recent');
    recentEl.replaceChildren(...recent.map((e) => tile('recent', e)));
    query('#recent-empty').hidden = recentEl.childElementCount > 0;
    renderFavButton();
  }

  field.addEventListener('input', () => {
    const next = rewriteConnectField(field.value);
    if (next !== field.value) field.value = next;
    error.textContent = '';
    renderFavButton();
  });
  favButton.addEventListener('click', () => {
    const id = favoriteCandidate(field.value, own().id);
    if (id) change(() => lists.toggleFavorite(id));
  });
  query('#connect-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const me = own();
    const outcome = submitOutcome(field.value, me.id, me.alias);
    if (outcome.error) {
      error.textContent = translate(outcome.error);
      return;
    }
    error.textContent = '';
    connect(outcome.target);
  });
  presence.subscribe(render);

  return { render, renderFavButton, connect };
}
