// The viewer window: for now its frame, the target and the window
// operations; the connection comes with its own modules.
import { applyI18n, translate, displayTarget, parseTarget, query, setTitle, toggleFullscreen, closeWindow } from '../shared/index.js';

const params = new URLSearchParams(location.search);
const target = parseTarget(params.get('target') || '');

function render() {
  query('#tb-id').textContent = target ? displayTarget(target) : '';
  if (!target) {
    query('#ov-title').textContent = translate('e.not_found');
    query('#ov-text').textContent = translate('e.not_found_d');
  } else {
    query('#ov-title').textContent = translate('ov.connecting', { id: displayTarget(target) });
  }
}

query('#btn-fullscreen').addEventListener('click', () => toggleFullscreen().catch(() => {}));
query('#btn-end').addEventListener('click', () => closeWindow().catch(() => {}));
window.addEventListener('tqv-lang', render);

applyI18n();
if (target) setTitle(translate('viewer.window', { id: displayTarget(target) })).catch(() => {});
