// What the layout test measures inside a page of the program, as an
// expression for Runtime.evaluate: every visible element is looked at, and
// each fault comes back as one line naming the element.
//
// - horizontal overflow: an element's content wider than its box
//   (scrollWidth > clientWidth), the document wider than the window, or a
//   floating element (fixed or absolute) reaching past the window's sides;
// - a text field whose placeholder does not fit its field;
// - a one-line element (every button's label, `oneLine` selectors) whose
//   text wraps;
// - a row (`rows` selectors) whose visible children do not share one line;
// - a `mustShow` element that is not wholly inside the window and inside
//   every clipping box around it, with nothing scrolled;
// - button text with a contrast below 4.5:1 against what lies behind it;
// - any other text (a form field's value or placeholder too) below 4.5:1,
//   or below 3:1 for large text, against what a person sees behind it;
// - a radio group whose chosen item looks like the others;
// - given `atRest` (the `looks` of the same page with nothing under the
//   pointer, taken by an earlier probe), a button that looks the same under
//   the pointer as at rest. A chosen button (the current view, the checked
//   radio) may stay as it is: clicking it changes nothing.

// Runs in the page; returns { faults: [..], looks: [..] }, `looks` holding
// for every button of the document, in its order, how it looks now (null for
// one hidden or disabled).
function probe({ oneLine = [], rows = [], mustShow = [], atRest = null }) {
  const faults = [];
  const W = window.innerWidth;
  const H = window.innerHeight;
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    else if (el.classList.length) s += '.' + [...el.classList].join('.');
    const text = (el.innerText || el.placeholder || '').trim().replace(/\s+/g, ' ');
    if (!el.id && text) s += ` "${text.slice(0, 40)}"`;
    const p = el.parentElement;
    if (!el.id && p && p !== document.body) s = `${p.id ? '#' + p.id : p.tagName.toLowerCase() + (p.classList.length ? '.' + p.classList[0] : '')} > ${s}`;
    return s;
  };
  const visible = (el) => {
    if (!el.getClientRects().length) return false;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden') return false;
    for (let e = el; e; e = e.parentElement) if (getComputedStyle(e).opacity === '0') return false;
    return true;
  };
  const all = [...document.body.querySelectorAll('*')].filter((el) => !['SCRIPT', 'STYLE', 'OPTION'].includes(el.tagName) && visible(el));

  // Horizontal overflow.
  const root = document.scrollingElement || document.documentElement;
  if (root.scrollWidth > root.clientWidth + 1) faults.push(`the document is ${root.scrollWidth} px wide in a ${root.clientWidth} px window`);
  const replaced = new Set(['INPUT', 'TEXTAREA', 'SELECT', 'VIDEO', 'IMG', 'PROGRESS', 'svg', 'CANVAS']);
  for (const el of all) {
    if (replaced.has(el.tagName) || el.closest('svg')) continue;
    const cs = getComputedStyle(el);
    if (cs.textOverflow === 'ellipsis') continue; // cut on purpose, with its mark
    if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) {
      faults.push(`overflow: ${name(el)} holds ${el.scrollWidth} px in ${el.clientWidth} px`);
    }
    if (cs.position === 'fixed' || cs.position === 'absolute') {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.left < -0.5 || r.right > W + 0.5)) {
        faults.push(`outside the window: ${name(el)} spans x ${Math.round(r.left)}..${Math.round(r.right)} of ${W}`);
      }
    }
  }

  // Placeholders that do not fit.
  const canvas = document.createElement('canvas').getContext('2d');
  for (const el of all) {
    if (el.tagName !== 'INPUT' || !el.placeholder || el.value) continue;
    const cs = getComputedStyle(el, '::placeholder');
    canvas.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    const spacing = parseFloat(cs.letterSpacing) || 0;
    const need = canvas.measureText(el.placeholder).width + spacing * el.placeholder.length;
    const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    if (need > room + 1) faults.push(`placeholder cut: ${name(el)} needs ${Math.ceil(need)} px, has ${Math.floor(room)} px`);
  }

  // Text that must stay on one line: the tops of its text's line boxes.
  const lines = (el) => {
    const tops = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent.trim() || !visible(n.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0) tops.push(r);
    }
    const distinct = [];
    for (const r of tops) if (!distinct.some((d) => r.top < d.bottom - 2 && r.bottom > d.top + 2)) distinct.push(r);
    return distinct.length;
  };
  const singles = new Set(all.filter((el) => el.tagName === 'BUTTON'));
  for (const sel of oneLine) for (const el of document.querySelectorAll(sel)) if (visible(el)) singles.add(el);
  for (const el of singles) {
    const n = lines(el);
    if (n > 1) faults.push(`wraps: ${name(el)} on ${n} lines`);
  }

  // Rows whose items must share one line.
  for (const sel of rows) {
    for (const row of document.querySelectorAll(sel)) {
      if (!visible(row)) continue;
      const items = [...row.children].filter(visible).map((c) => [c, c.getBoundingClientRect()]).filter(([, r]) => r.height > 0);
      const low = Math.min(...items.map(([, r]) => r.bottom));
      for (const [c, r] of items) if (r.top >= low - 1) faults.push(`off its row: ${name(c)} in ${name(row)} (top ${Math.round(r.top)}, the row's first line ends at ${Math.round(low)})`);
    }
  }

  // Elements that must be in sight without scrolling.
  for (const sel of mustShow) {
    const el = document.querySelector(sel);
    if (!el || !visible(el)) { faults.push(`not shown: ${sel}`); continue; }
    const r = el.getBoundingClientRect();
    if (r.top < -0.5 || r.left < -0.5 || r.bottom > H + 0.5 || r.right > W + 0.5) {
      faults.push(`out of sight: ${sel} at y ${Math.round(r.top)}..${Math.round(r.bottom)} in a ${H} px high window`);
      continue;
    }
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      if (a.scrollTop > 0) faults.push(`out of sight: ${sel} needs ${name(a)} scrolled by ${a.scrollTop} px`);
      if (getComputedStyle(a).overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) {
        faults.push(`out of sight: ${sel} at y ${Math.round(r.top)}..${Math.round(r.bottom)} outside ${name(a)} (${Math.round(b.top)}..${Math.round(b.bottom)})`);
        break;
      }
    }
    if (root.scrollTop > 0) faults.push(`out of sight: ${sel} needs the document scrolled`);
  }

  // Contrast of every enabled button's text against the colours behind it.
  const rgba = (s) => {
    const m = /rgba?\(([^)]+)\)/.exec(s);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(parseFloat);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => {
    const a = top[3] + under[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    return [0, 1, 2].map((i) => (top[i] * top[3] + under[i] * under[3] * (1 - top[3])) / a).concat(a);
  };
  const behind = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) layers.push(c);
      if (c && c[3] >= 1) break;
    }
    // The window's own background: the engine's canvas in either scheme.
    let colour = matchMedia('(prefers-color-scheme: dark)').matches ? [18, 18, 18, 1] : [255, 255, 255, 1];
    for (const c of layers.reverse()) colour = over(c, colour);
    return colour;
  };
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  for (const button of all.filter((el) => el.tagName === 'BUTTON' && !el.disabled)) {
    const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
    const seen = new Set();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const holder = n.parentElement;
      if (!n.textContent.trim() || seen.has(holder) || !visible(holder)) continue;
      seen.add(holder);
      const bg = behind(holder);
      const fg = over(rgba(getComputedStyle(holder).color), bg);
      const k = contrast(fg, bg);
      if (k < 4.5) faults.push(`contrast ${k.toFixed(2)}:1: ${name(button)} (text rgb(${fg.slice(0, 3).map(Math.round)}) on rgb(${bg.slice(0, 3).map(Math.round)}))`);
    }
  }
  // Contrast of every other visible text: its colour over what a person sees
  // behind it. The backgrounds of the holder and its ancestors are laid over
  // each other up to the window, and an ancestor's opacity fades the text and
  // what is behind it alike. Large text (24 px, or 18.66 px bold) needs 3:1,
  // the rest 4.5:1. Left out: the text of a disabled control and of a label
  // whose control is disabled (dimmed on purpose, so that it reads as not in
  // use) and text the buttons' check above has seen. Form fields count with
  // their value, or their placeholder when they are empty.
  const seenColours = (el, colour) => {
    let fg = colour;
    let bg = [0, 0, 0, 0];
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      const c = rgba(cs.backgroundColor);
      if (c && c[3] > 0) { fg = over(fg, c); bg = over(bg, c); }
      const o = parseFloat(cs.opacity);
      if (o < 1) { fg = [...fg.slice(0, 3), fg[3] * o]; bg = [...bg.slice(0, 3), bg[3] * o]; }
    }
    const canvas = matchMedia('(prefers-color-scheme: dark)').matches ? [18, 18, 18, 1] : [255, 255, 255, 1];
    return [over(fg, canvas), over(bg, canvas)];
  };
  const inert = (el) => {
    if (el.closest(':disabled')) return true;
    const label = el.closest('label');
    return !!(label && label.control && label.control.disabled);
  };
  const textual = new Set(['text', 'password', 'url', 'email', 'search', 'tel', 'number']);
  const checkText = (holder, colour, what) => {
    const rect = holder.getBoundingClientRect();
    if (rect.width <= 1 || rect.height <= 1) return; // present for readers of the screen only
    const cs = getComputedStyle(holder, what === 'placeholder' ? '::placeholder' : null);
    const c = rgba(colour ?? cs.color);
    if (!c || c[3] === 0) return;
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && parseInt(cs.fontWeight, 10) >= 700);
    const need = large ? 3 : 4.5;
    const [fg, bg] = seenColours(holder, c);
    const k = contrast(fg, bg);
    if (k < need) {
      faults.push(`text contrast ${k.toFixed(2)}:1 below ${need}:1: ${what ? `the ${what} of ` : ''}${name(holder)} (${Math.round(size)} px, text rgb(${fg.slice(0, 3).map(Math.round)}) on rgb(${bg.slice(0, 3).map(Math.round)}))`);
    }
  };
  {
    const holders = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const holder = n.parentElement;
      if (!n.textContent.trim() || !holder || holders.has(holder)) continue;
      holders.add(holder);
      if (['SCRIPT', 'STYLE', 'OPTION', 'TEXTAREA', 'TITLE'].includes(holder.tagName) || holder.closest('svg, button')) continue;
      if (!visible(holder) || inert(holder)) continue;
      checkText(holder, null, null);
    }
    for (const el of all) {
      const field = el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || (el.tagName === 'INPUT' && textual.has(el.type));
      if (!field || inert(el)) continue;
      if (el.tagName === 'SELECT' || el.value) checkText(el, null, 'value');
      else if (el.placeholder) checkText(el, null, 'placeholder');
    }
  }
  // A chosen radio stands out from the others of its group.
  const look = (el) => {
    const cs = getComputedStyle(el);
    return [cs.backgroundColor, cs.color, cs.borderTopColor, cs.fontWeight, cs.boxShadow, cs.outlineStyle].join('|');
  };
  for (const group of all.filter((el) => el.getAttribute('role') === 'radiogroup')) {
    const radios = [...group.querySelectorAll('[role=radio]')].filter(visible);
    const on = radios.filter((r) => r.getAttribute('aria-checked') === 'true');
    const off = radios.filter((r) => r.getAttribute('aria-checked') !== 'true');
    for (const r of on) {
      if (off.some((o) => look(o) === look(r))) faults.push(`not marked: the chosen ${name(r)} looks like the others of ${name(group)}`);
    }
  }
  // How each button looks: the colours a person sees (its background over
  // what lies behind it, its border over that, its text), and the rest of
  // what may mark it (shadow, outline, underline).
  const shown = new Set(all);
  const looks = [...document.querySelectorAll('button')].map((b) => {
    if (!shown.has(b) || b.disabled) return null;
    const cs = getComputedStyle(b);
    const bg = behind(b);
    const border = parseFloat(cs.borderTopWidth) > 0 ? over(rgba(cs.borderTopColor), bg) : bg;
    return {
      name: name(b),
      chosen: b.matches('[aria-checked="true"], [aria-pressed="true"], [aria-selected="true"], [aria-current]:not([aria-current="false"]), .active'),
      bg, border, color: over(rgba(cs.color), bg),
      marks: [cs.boxShadow, cs.outlineStyle === 'none' ? 'none' : `${cs.outlineStyle} ${cs.outlineColor}`, cs.textDecorationLine].join('|'),
    };
  });
  // Under the pointer against at rest: a colour that moves by less than
  // 1.1:1 is hardly seen (the plain button's hover, --panel on --panel-2, is
  // 1.13:1 in either scheme).
  if (atRest) {
    const seen = (a, b) => contrast(a, b) >= 1.1;
    looks.forEach((now, i) => {
      const was = atRest[i];
      if (!now || !was || was.chosen) return;
      if (seen(now.bg, was.bg) || seen(now.border, was.border) || seen(now.color, was.color) || now.marks !== was.marks) return;
      faults.push(`no hover: ${now.name} looks the same under the pointer`);
    });
  }
  return { faults, looks };
}

export const probeExpression = (opts) => `(${probe})(${JSON.stringify(opts)})`;
