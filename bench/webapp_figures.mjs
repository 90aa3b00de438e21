// How the browser benchmarks of the web application print their figures: one "figure:" line per
// measure, with its goal and whether it was met.
import { log } from '../tests/browser/lib/harness.mjs';

export function quantile(xs, q) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
}

export const ms = (v) => `${Math.round(v)} ms`;

export function figure(name, value, goal, ok) {
  log(`figure: ${name.padEnd(58)} ${String(value).padStart(28)}   goal ${goal}: ${ok ? 'met' : 'MISSED'}`);
}

/** The spread of `xs` (ms) against a goal on its p`pick` (1: its maximum). */
export function spread(name, xs, goalMs, pick = 0.99) {
  const p50 = quantile(xs, 0.5);
  const p95 = quantile(xs, 0.95);
  const p99 = quantile(xs, 0.99);
  const max = Math.max(...xs);
  const at = pick === 1 ? max : quantile(xs, pick);
  figure(name, `p50 ${ms(p50)} p95 ${ms(p95)} p99 ${ms(p99)} max ${ms(max)} (n=${xs.length})`, `${pick === 1 ? 'max' : `p${Math.round(pick * 100)}`} < ${goalMs} ms`, at < goalMs);
}
