// Device IDs ("123 456 789") and aliases ("name@fl").
const ALIAS_NAME = /^[a-z0-9][a-z0-9._-]{2,24}$/;

export function formatId(text) {
  const digits = String(text ?? '').replace(/\D/g, '');
  return digits.replace(/(\d{3})(?=\d)/g, '$1 ').trim();
}

export function parseId(text) {
  const s = String(text ?? '').replace(/[\s-]/g, '');
  return /^\d{9}$/.test(s) ? s : null;
}

export function parseTarget(text) {
  const id = parseId(text);
  if (id) return id;
  const s = String(text ?? '').trim().toLowerCase();
  if (!s.endsWith('@fl') && /^[\d\s-]*$/.test(s)) return null;
  const name = s.endsWith('@fl') ? s.slice(0, -3) : s;
  return ALIAS_NAME.test(name) ? name + '@fl' : null;
}

export const displayTarget = (target) => (/^\d{9}$/.test(String(target)) ? formatId(target) : target);
