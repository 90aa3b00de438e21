// The period rules of pass and identifier templates, resolved on a local date as the server
// resolves them: "today", "tomorrow", "week" (today and six more days), "until_date" (today up to
// the given date), "unlimited" (no dates), "3m", "6m", "1y" (the same day so many months later,
// clamped to the last day of that month). Dates are "YYYY-MM-DD".
import type { PeriodRule } from './endpoints/passes';

function ymd(y: number, m: number, d: number): string {
  return `${String(y).padStart(4, '0')}-${String(m).padStart(2, '0')}-${String(d).padStart(2, '0')}`;
}

function parts(date: string): [number, number, number] {
  const [y, m, d] = date.split('-').map(Number);
  return [y!, m!, d!];
}

export function addDays(date: string, n: number): string {
  const [y, m, d] = parts(date);
  const x = new Date(Date.UTC(y, m - 1, d + n));
  return ymd(x.getUTCFullYear(), x.getUTCMonth() + 1, x.getUTCDate());
}

export function addMonths(date: string, n: number): string {
  const [y, m, d] = parts(date);
  const total = y * 12 + (m - 1) + n;
  const ny = Math.floor(total / 12);
  const nm = (total % 12) + 1;
  const last = new Date(Date.UTC(ny, nm, 0)).getUTCDate();
  return ymd(ny, nm, Math.min(d, last));
}

/** The validity a rule gives from `today`; null for a rule that needs a date it was not given. */
export function resolvePeriod(rule: PeriodRule | string | undefined, today: string, until?: string): { from?: string; to?: string } | null {
  switch (rule) {
    case 'today':
      return { from: today, to: today };
    case 'tomorrow':
      return { from: addDays(today, 1), to: addDays(today, 1) };
    case 'week':
      return { from: today, to: addDays(today, 6) };
    case 'until_date':
      return until && until >= today ? { from: today, to: until } : null;
    case 'unlimited':
    case undefined:
    case '':
      return {};
    case '3m':
      return { from: today, to: addMonths(today, 3) };
    case '6m':
      return { from: today, to: addMonths(today, 6) };
    case '1y':
      return { from: today, to: addMonths(today, 12) };
    default:
      return null;
  }
}
