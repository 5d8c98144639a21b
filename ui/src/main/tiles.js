// One computer tile of the Connections view (favourite, suggestion or recent).
// Every outside text (labels, account names, aliases) goes in as text.
import { createEl, translate, currentLanguage, formatId, toast } from '../shared/index.js';
import { nativeApi } from '../shared/native.js';
import { passwordSecretName } from '../lists/index.js';
import { tileText } from './logic.js';

const button = (text, title, onclick) => createEl('button', { type: 'button', className: 'icon ghost', textContent: text, title, onclick });

// A computer screen on its stand, drawn rather than taken from a font that
// may not have the glyph.
const SVG = 'http://www.w3.org/2000/svg';
function screenIcon() {
  const svg = document.createElementNS(SVG, 'svg');
  for (const [k, v] of Object.entries({ viewBox: '0 0 24 24', width: '22', height: '22', class: 'glyph', 'aria-hidden': 'true' })) svg.setAttribute(k, v);
  for (const [tag, attrs] of [
    ['rect', { x: '2.5', y: '3.5', width: '19', height: '13', rx: '2' }],
    ['path', { d: 'M8.5 20.5h7M12 16.5v4' }],
  ]) {
    const shape = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) shape.setAttribute(k, v);
    svg.append(shape);
  }
  return svg;
}

// ctx: { kind, entry, presence, accountName, isFavorite, now, actions } with
// actions { connect(id), toggleFavorite(id), setLabel(id, text), remove(id),
// dismiss(id), replace(oldId, newId) }.
export function tileEl(ctx) {
  const { kind, entry, presence, actions } = ctx;
  const id = entry.id;
  const text = tileText({ kind, entry, presence, accountName: ctx.accountName, now: ctx.now, lang: currentLanguage(), t: translate });

  const light = presence && presence.online !== null && presence.online !== undefined
    ? createEl('span', { className: 'light ' + (presence.online ? 'on' : 'off') }) : null;
  const icon = createEl('span', { className: 'screen' }, screenIcon(), light);
  const body = createEl('div', { className: 'tile-text grow' },
    createEl('div', { className: 'tile-first', textContent: text.first }),
    createEl('div', { className: 'tile-second small muted', textContent: text.second }));

  const el = createEl('div', { className: 'tile row', title: translate('tile.connect') });
  el.dataset.id = id;
  el.dataset.kind = kind;
  el.addEventListener('click', (e) => {
    if (e.target.closest('button,input')) return;
    actions.connect(id);
  });

  const buttons = createEl('div', { className: 'tile-buttons row' });
  const fav = ctx.isFavorite;
  const star = button(fav ? '★' : '☆', translate(fav ? 'tile.fav_remove' : 'tile.fav_add'), () => actions.toggleFavorite(id));
  star.className += fav ? ' star on' : ' star';
  if (kind === 'favorite') {
    buttons.append(button('✎', translate('tile.rename'), () => rename(body, entry, actions)));
  }
  buttons.append(star);
  if (kind === 'favorite') buttons.append(button('✕', translate('tile.fav_remove'), () => actions.toggleFavorite(id)));
  else if (kind === 'suggestion') buttons.append(button('✕', translate('tile.dismiss'), () => actions.dismiss(id)));
  else buttons.append(button('✕', translate('tile.remove'), () => actions.remove(id)));

  const col = createEl('div', { className: 'col grow' }, createEl('div', { className: 'row' }, icon, body, buttons));
  if (presence && presence.mergedInto) {
    // The new ID is one unit in the line: it may move to the next line but never split.
    const [before, after = ''] = translate('tile.new_id').split('{id}');
    col.append(createEl('div', { className: 'row tile-merged small' },
      createEl('span', { className: 'grow' }, before, createEl('span', { className: 'tile-id', textContent: formatId(presence.mergedInto) }), after),
      createEl('button', { type: 'button', className: 'ghost', textContent: translate('tile.replace'),
        onclick: () => actions.replace(id, presence.mergedInto) })));
  }
  el.append(col);
  addKeyButton(id, buttons, star);
  return el;
}

// The remembered-password key: only when the credential store holds one.
async function addKeyButton(id, buttons, star) {
  let stored = null;
  try { stored = await nativeApi.secretGet(passwordSecretName(id)); } catch { stored = null; }
  if (typeof stored !== 'string') return;
  const key = button('🔑', translate('pw.forget'), async () => {
    try {
      await nativeApi.secretDel(passwordSecretName(id));
      key.remove();
      toast(translate('pw.forgotten'));
    } catch { /* the key stays: nothing was removed */ }
  });
  key.className += ' pw-key';
  buttons.insertBefore(key, star);
}

function rename(body, entry, actions) {
  const field = createEl('input', { className: 'tile-label', value: entry.label || '', placeholder: translate('tile.label_ph'), maxLength: 64 });
  let done = false;
  const leave = () => {
    if (done) return;
    done = true;
    actions.setLabel(entry.id, field.value);
  };
  field.addEventListener('blur', leave);
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); field.blur(); } });
  body.replaceChildren(field);
  field.focus();
}
