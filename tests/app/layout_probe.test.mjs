// The layout probe's text contrast judgement on a page of known colours, in
// Chromium: the figure a person sees (backgrounds laid over each other,
// opacity fading text and background alike), the lower bar for large text,
// and what it leaves out on purpose (disabled controls and their labels,
// text only screen readers get, text no one is meant to see).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileScope, skipWithout, chromiumPath, scaled } from '../support/harness.mjs';
import { probeExpression } from './layout_probe.mjs';

const files = fileScope('layout-probe');

// [id, markup holding an element of that id, whether the probe must name it].
// Figures on white: #767676 4.54:1, #777777 4.48:1, #949494 3.03:1,
// #959595 2.99:1; black at 50 % opacity on white is #808080, 3.95:1.
const CASES = [
  ['plain-enough', '<span id="plain-enough" style="color:#767676">Enough</span>', false],
  ['plain-short', '<span id="plain-short" style="color:#777777">Just short</span>', true],
  ['large-24', '<span id="large-24" style="color:#949494;font-size:24px">Large</span>', false],
  ['large-24-short', '<span id="large-24-short" style="color:#959595;font-size:24px">Large, short</span>', true],
  ['size-23', '<span id="size-23" style="color:#949494;font-size:23px">Not large</span>', true],
  ['bold-19', '<span id="bold-19" style="color:#949494;font-size:19px;font-weight:700">Large bold</span>', false],
  ['semibold-19', '<span id="semibold-19" style="color:#949494;font-size:19px;font-weight:600">Not bold enough</span>', true],
  ['bold-18', '<span id="bold-18" style="color:#949494;font-size:18px;font-weight:700">Bold, too small</span>', true],
  // The background that counts is the nearest one behind the text, however
  // far up: #777777 on black reads at 4.69:1.
  ['far-dark', '<div style="background:#000"><div><p><span id="far-dark" style="color:#777777">On black</span></p></div></div>', false],
  // A see-through background over white: black at 50 % gives #808080 behind
  // white text (3.95:1); at 80 %, #333333 (12.6:1).
  ['veil-thin', '<div style="background:rgba(0,0,0,0.5)"><span id="veil-thin" style="color:#fff">Thin veil</span></div>', true],
  ['veil-thick', '<div style="background:rgba(0,0,0,0.8)"><span id="veil-thick" style="color:#fff">Thick veil</span></div>', false],
  // Opacity on an ancestor fades black text to #808080 on the white page,
  // also when the faded box has a background of its own; over black, a white
  // box at 30 % turns #4d4d4d and its black text stays black (2.49:1).
  ['faded', '<div style="opacity:0.5"><span id="faded" style="color:#000">Faded</span></div>', true],
  ['faded-box', '<div style="background:#fff;opacity:0.5"><span id="faded-box" style="color:#000">Faded box</span></div>', true],
  ['faded-on-black', '<div style="background:#000"><div style="background:#fff;opacity:0.3"><span id="faded-on-black" style="color:#000">Faded on black</span></div></div>', true],
  ['unfaded-on-black', '<div style="background:#000"><div style="background:#fff"><span id="unfaded-on-black" style="color:#000">Not faded</span></div></div>', false],
  // See-through text over the background.
  ['ink-alpha', '<span id="ink-alpha" style="color:rgba(0,0,0,0.5)">Half ink</span>', true],
  // Left out: disabled controls and the label of a disabled control.
  ['off-field', '<input id="off-field" disabled value="Disabled value" style="color:#ccc">', false],
  ['off-label', '<label><input type="checkbox" disabled><span id="off-label" style="color:#ccc">Disabled choice</span></label>', false],
  ['off-for', '<input type="checkbox" id="off-box" disabled><label id="off-for" for="off-box" style="color:#ccc">Disabled, by for</label>', false],
  ['off-fieldset', '<fieldset disabled><label id="off-fieldset" style="color:#ccc"><input type="checkbox">In a disabled set</label></fieldset>', false],
  ['on-label', '<label><input type="checkbox"><span id="on-label" style="color:#ccc">Enabled choice</span></label>', true],
  // Fields: the value, or the placeholder of an empty one.
  ['field-value', '<input id="field-value" value="Typed" style="color:#aaa">', true],
  ['field-placeholder', '<style>#field-placeholder::placeholder{color:#aaa}</style><input id="field-placeholder" placeholder="Hint">', true],
  ['field-placeholder-ok', '<style>#field-placeholder-ok::placeholder{color:#666}</style><input id="field-placeholder-ok" placeholder="Hint">', false],
  ['select-value', '<select id="select-value" style="color:#aaa"><option>Chosen</option></select>', true],
  // Not for the eye: a screen reader's one-pixel text, transparent ink.
  ['reader-only', '<span id="reader-only" style="position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);color:#eee">For readers</span>', false],
  ['no-ink', '<span id="no-ink" style="color:transparent">Invisible</span>', false],
];

test('the layout probe weighs every text by what a person sees behind it, large text by 3:1', { skip: skipWithout(chromiumPath), timeout: scaled(120000) }, async (t) => {
  const s = files.scope(t);
  const context = await s.chromium();
  const page = await s.page(context);
  {
    const body = CASES.map(([, html]) => `<div style="margin:4px 0">${html}</div>`).join('');
    await page.setContent(`<!doctype html><meta name="color-scheme" content="light"><body style="margin:8px;background:#fff;color:#000;font:14px sans-serif">${body}</body>`);
    const { faults } = await s.wait(page.evaluate(probeExpression({})), 10000, 'the probe');
    const text = faults.filter((f) => f.startsWith('text contrast'));
    const rows = CASES.map(([id, , flagged]) => {
      const named = text.some((f) => new RegExp(`: (the \\w+ of )?[a-z]+#${id} \\(`).test(f));
      return named === flagged ? null : `${id}: ${flagged ? 'not named' : 'named'}`;
    }).filter(Boolean);
    assert.deepEqual(rows, [], `the probe's text lines:\n${text.join('\n')}`);
  }
});
