// What the node benches share: rounds that run each variant once, in an
// order that turns from round to round (so neither side always runs first
// or on a warmer machine), and min / median / max of the rounds.
import { loadavg } from 'node:os';

export function spread(values) {
  const s = [...values].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
}

export const fmt = ({ min, median, max }, digits = 0) => `${min.toFixed(digits)} / ${median.toFixed(digits)} / ${max.toFixed(digits)}`;

// Runs `rounds` rounds of `variants` (name → async () => result): the
// results by name, in round order, and the 1-minute load after each round.
export async function inTurns(variants, rounds) {
  const names = Object.keys(variants);
  const got = Object.fromEntries(names.map((k) => [k, []]));
  const loads = [];
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < names.length; i++) {
      const k = names[(i + r) % names.length];
      got[k].push(await variants[k]());
    }
    loads.push(loadavg()[0]);
  }
  return { got, loads };
}
