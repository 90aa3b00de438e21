// Time profiles and what they mean on a date, by the rules the behaviour service decides with.
//
// A profile is 288 characters, one per five minutes from midnight ("1": access allowed). An object
// that uses the production calendar refuses on the days the calendar marks "weekend" or "holiday"
// (a date the calendar lacks counts as a workday). A pass's time mode picks the profile ("short",
// "extended", anything else "normal"); a pass that ignores time is not held to either. A profile
// of another length allows at any time.
import type { DayType, TimeProfiles } from './endpoints/accessConfig';

export const SLOTS = 288;
export const ALWAYS_OPEN = '1'.repeat(SLOTS);
export const NEVER_OPEN = '0'.repeat(SLOTS);

/** Minutes after midnight as "HH:MM" (1440 is "24:00"). */
export function hhmm(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}`;
}

/** "HH:MM" as minutes after midnight, or null; "24:00" is allowed as the day's end. */
export function minutesOf(text: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (min > 59 || h > 24 || (h === 24 && min !== 0)) return null;
  return h * 60 + min;
}

/** The open intervals of a profile as [from, to) minute pairs. */
export function intervals(profile: string): [number, number][] {
  if (profile.length !== SLOTS) return [[0, 1440]];
  const out: [number, number][] = [];
  let start = -1;
  for (let i = 0; i <= SLOTS; i++) {
    const open = i < SLOTS && profile[i] === '1';
    if (open && start < 0) start = i;
    if (!open && start >= 0) {
      out.push([start * 5, i * 5]);
      start = -1;
    }
  }
  return out;
}

/** The profile of open intervals (minutes, rounded to the five-minute slots they touch). */
export function profileOf(ranges: readonly [number, number][]): string {
  const slots = new Array<string>(SLOTS).fill('0');
  for (const [from, to] of ranges) {
    for (let i = Math.max(0, Math.floor(from / 5)); i < Math.min(SLOTS, Math.ceil(to / 5)); i++) slots[i] = '1';
  }
  return slots.join('');
}

/** The profile with slots [from, to) set to `open`. */
export function setSlots(profile: string, from: number, to: number, open: boolean): string {
  const p = profile.length === SLOTS ? profile.split('') : ALWAYS_OPEN.split('');
  for (let i = Math.max(0, Math.min(from, to)); i < Math.min(SLOTS, Math.max(from, to)); i++) p[i] = open ? '1' : '0';
  return p.join('');
}

export type Meaning =
  | { kind: 'ignoreTime' }
  | { kind: 'calendarClosed'; dayType: DayType }
  | { kind: 'open'; intervals: [number, number][]; dayType: DayType; profile: keyof TimeProfiles; always: boolean };

/** What a schedule allows on `date` ("YYYY-MM-DD") for a pass of `timeMode`. */
export function meaningOn(
  date: string,
  schedule: { profiles?: Partial<TimeProfiles>; useProductionCalendar?: boolean },
  days: Readonly<Record<string, DayType>> | undefined,
  pass: { timeMode?: string; ignoreTime?: boolean } = {},
): Meaning {
  if (pass.ignoreTime) return { kind: 'ignoreTime' };
  const dayType: DayType = days?.[date] ?? 'workday';
  if (schedule.useProductionCalendar && (dayType === 'weekend' || dayType === 'holiday')) return { kind: 'calendarClosed', dayType };
  const key: keyof TimeProfiles = pass.timeMode === 'short' ? 'short' : pass.timeMode === 'extended' ? 'extended' : 'normal';
  const profile = schedule.profiles?.[key] ?? ALWAYS_OPEN;
  const list = intervals(profile);
  return { kind: 'open', intervals: list, dayType, profile: key, always: list.length === 1 && list[0]![0] === 0 && list[0]![1] === 1440 };
}

/** Every date of a year, "YYYY-MM-DD", in order. */
export function datesOf(year: number): string[] {
  const out: string[] = [];
  const d = new Date(Date.UTC(year, 0, 1));
  while (d.getUTCFullYear() === year) {
    out.push(d.toISOString().slice(0, 10));
    d.setUTCDate(d.getUTCDate() + 1);
  }
  return out;
}

/** The weekday of a date, Monday 0 to Sunday 6. */
export function weekday(date: string): number {
  const d = new Date(`${date}T00:00:00Z`);
  return (d.getUTCDay() + 6) % 7;
}
