// How the browser benchmarks of the web application print their figures: one "figure:" line per
// measure, with its goal and whether it was met.
import { log } from '../tests/browser/lib/harness.mjs';

export function quantile(xs, q) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
}

export function median(xs) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const h = s.length >> 1;
  return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
}

export const ms = (v) => `${Math.round(v)} ms`;

export function figure(name, value, goal, ok) {
  log(`figure: ${name.padEnd(58)} ${String(value).padStart(28)}   goal ${goal}: ${ok ? 'met' : 'MISSED'}`);
}

/**
 * The spread of `xs` (ms) against a goal on its p`pick` (1: its maximum): min / median / max, and
 * p95 and p99 where there are enough samples for them to differ from the maximum. A null goal:
 * a figure without one.
 */
export function spread(name, xs, goalMs, pick = 0.99) {
  const min = Math.min(...xs);
  const mid = median(xs);
  const max = Math.max(...xs);
  const tail = xs.length >= 20 ? ` p95 ${ms(quantile(xs, 0.95))} p99 ${ms(quantile(xs, 0.99))}` : '';
  const value = `min ${ms(min)} median ${ms(mid)} max ${ms(max)}${tail} (n=${xs.length})`;
  if (goalMs === null) return figure(name, value, 'none', true);
  const at = pick === 1 ? max : quantile(xs, pick);
  figure(name, value, `${pick === 1 ? 'max' : `p${Math.round(pick * 100)}`} < ${goalMs} ms`, at < goalMs);
}
