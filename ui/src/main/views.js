// The main window's views: one section "view-<name>" shown at a time, the
// navigation button of its name marked, and the view's on-show hook called.
const hooks = new Map();

export function setViewHook(name, fn) {
  hooks.set(name, fn);
}

export function showView(name) {
  const sections = [...document.querySelectorAll('.main > .view')];
  if (!sections.some((s) => s.id === 'view-' + name)) return;
  for (const s of sections) s.hidden = s.id !== 'view-' + name;
  for (const b of document.querySelectorAll('nav [data-view]')) b.classList.toggle('active', b.dataset.view === name);
  const hook = hooks.get(name);
  if (hook) {
    try { hook(); } catch (e) { console.error(e); }
  }
}

// A click anywhere inside an element carrying data-view or data-goto.
export function installNavigation() {
  document.addEventListener('click', (e) => {
    const el = e.target.closest('[data-view],[data-goto]');
    if (el) showView(el.dataset.view || el.dataset.goto);
  });
}
