// The one place values become text: dates and times in the site's time zone, durations, sizes and
// counts. Pages never call toLocaleString or build dates by hand; they call these.
//
// Times: the journal gives Unix milliseconds, the other APIs RFC 3339 texts; `toMs` reads both.
// They are shown in the site's time zone: `setSiteTimeZone` names it (an IANA zone such as
// "Europe/Moscow"); until then the browser's own zone is used. Dates read "16.12.2026", times
// "10:05:07", both "16.12.2026 10:05:07", whatever the locale's habits, so that columns line up.
import { locale, t } from './i18n';

let siteZone: string | undefined;
const partsCache = new Map<string, Intl.DateTimeFormat>();
// The zone's offset from UTC by quarter hour (ms): a zone changes its offset only at a quarter
// hour of UTC, and asking Intl for the parts of every time shown costs about a millisecond each.
const offsetCache = new Map<number, number>();
const QUARTER = 15 * 60_000;

/** Names the site's time zone; undefined goes back to the browser's. Throws for an unknown zone. */
export function setSiteTimeZone(zone: string | undefined): void {
  if (zone !== undefined) new Intl.DateTimeFormat('en-US', { timeZone: zone });
  siteZone = zone;
  partsCache.clear();
  offsetCache.clear();
}

export function siteTimeZone(): string {
  return siteZone ?? Intl.DateTimeFormat().resolvedOptions().timeZone;
}

/** Unix milliseconds of a number (ms), an RFC 3339 text or a Date; null when there is none. */
export function toMs(v: number | string | Date | null | undefined): number | null {
  if (v === null || v === undefined) return null;
  if (v instanceof Date) return Number.isNaN(v.getTime()) ? null : v.getTime();
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  const s = v.trim();
  if (s === '') return null;
  if (/^-?\d+$/.test(s)) return Number(s);
  const ms = Date.parse(s);
  return Number.isNaN(ms) ? null : ms;
}

interface WallClock {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

function formatter(): Intl.DateTimeFormat {
  const zone = siteTimeZone();
  let f = partsCache.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
    });
    partsCache.set(zone, f);
  }
  return f;
}

/** The site's wall clock at `ms` as Intl reads it (slow; `wallClock` caches its offsets). */
export function wallClockOfIntl(ms: number): WallClock {
  const out: Record<string, number> = {};
  for (const p of formatter().formatToParts(new Date(ms))) {
    if (p.type !== 'literal') out[p.type] = Number(p.value);
  }
  return {
    year: out.year ?? 0,
    month: out.month ?? 0,
    day: out.day ?? 0,
    hour: (out.hour ?? 0) % 24,
    minute: out.minute ?? 0,
    second: out.second ?? 0,
  };
}

function offsetAt(ms: number): number {
  const bucket = Math.floor(ms / QUARTER);
  let off = offsetCache.get(bucket);
  if (off === undefined) {
    const start = bucket * QUARTER;
    const c = wallClockOfIntl(start);
    off = Date.UTC(c.year, c.month - 1, c.day, c.hour, c.minute, c.second) - start;
    if (offsetCache.size > 10_000) offsetCache.clear();
    offsetCache.set(bucket, off);
  }
  return off;
}

/** The site's wall clock at `ms`. */
export function wallClock(ms: number): WallClock {
  const d = new Date(ms + offsetAt(ms));
  return {
    year: d.getUTCFullYear(),
    month: d.getUTCMonth() + 1,
    day: d.getUTCDate(),
    hour: d.getUTCHours(),
    minute: d.getUTCMinutes(),
    second: d.getUTCSeconds(),
  };
}

/** Today in the site's zone, "YYYY-MM-DD". */
export function today(): string {
  const w = wallClock(Date.now());
  return `${w.year}-${String(w.month).padStart(2, '0')}-${String(w.day).padStart(2, '0')}`;
}

/** The store writes UTC times as "YYYY-MM-DD HH:MM:SS". */
export function utc(s: string | undefined): string | undefined {
  return s && /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(s) ? `${s.replace(' ', 'T')}Z` : s;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function formatDate(v: number | string | Date | null | undefined): string {
  const ms = toMs(v);
  if (ms === null) return t('format.none');
  const c = wallClock(ms);
  return `${pad(c.day)}.${pad(c.month)}.${c.year}`;
}

export function formatTime(v: number | string | Date | null | undefined, withMs = false): string {
  const ms = toMs(v);
  if (ms === null) return t('format.none');
  const c = wallClock(ms);
  const base = `${pad(c.hour)}:${pad(c.minute)}:${pad(c.second)}`;
  return withMs ? `${base}.${pad(((ms % 1000) + 1000) % 1000, 3)}` : base;
}

export function formatDateTime(v: number | string | Date | null | undefined, withMs = false): string {
  const ms = toMs(v);
  if (ms === null) return t('format.none');
  return `${formatDate(ms)} ${formatTime(ms, withMs)}`;
}

/** Offset of the site's zone from UTC at `ms`, in minutes (east positive). */
export function zoneOffsetMinutes(ms: number): number {
  const c = wallClock(ms);
  const asUtc = Date.UTC(c.year, c.month - 1, c.day, c.hour, c.minute, c.second);
  return Math.round((asUtc - Math.floor(ms / 1000) * 1000) / 60000);
}

/** The value of an <input type="datetime-local"> ("2026-12-16T10:05") for `ms`, in the site's zone. */
export function toLocalInput(ms: number | null | undefined): string {
  if (ms === null || ms === undefined) return '';
  const c = wallClock(ms);
  return `${c.year}-${pad(c.month)}-${pad(c.day)}T${pad(c.hour)}:${pad(c.minute)}`;
}

/** Unix ms of a datetime-local value read as the site's wall clock; null when empty or invalid. */
export function fromLocalInput(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0)) as [number, number, number, number, number, number];
  const guess = Date.UTC(y, mo - 1, d, h, mi, s || 0);
  // The wall clock `guess` read as UTC, shifted by the zone's offset there; a second pass settles
  // times near an offset change.
  let ms = guess - zoneOffsetMinutes(guess) * 60000;
  ms = guess - zoneOffsetMinutes(ms) * 60000;
  return ms;
}

/** A duration: "450 мс", "42 с", "5 мин 07 с", "3 ч 05 мин", "2 дн 4 ч". */
export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return t('format.none');
  const neg = ms < 0;
  const a = Math.abs(ms);
  let out: string;
  if (a < 1000) out = `${Math.round(a)} ${t('unit.ms')}`;
  else if (a < 60_000) out = `${Math.floor(a / 1000)} ${t('unit.s')}`;
  else if (a < 3_600_000) {
    const m = Math.floor(a / 60_000);
    out = `${m} ${t('unit.min')} ${pad(Math.floor((a % 60_000) / 1000))} ${t('unit.s')}`;
  } else if (a < 86_400_000) {
    const h = Math.floor(a / 3_600_000);
    out = `${h} ${t('unit.h')} ${pad(Math.floor((a % 3_600_000) / 60_000))} ${t('unit.min')}`;
  } else {
    const d = Math.floor(a / 86_400_000);
    out = `${d} ${t('unit.d')} ${Math.floor((a % 86_400_000) / 3_600_000)} ${t('unit.h')}`;
  }
  return neg ? `−${out}` : out;
}

const SIZE_UNITS = ['unit.B', 'unit.KB', 'unit.MB', 'unit.GB', 'unit.TB'] as const;

/** A size in bytes: "512 Б", "1,5 КБ", "12 МБ" (powers of 1024, one decimal below 10). */
export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return t('format.none');
  let v = Math.abs(bytes);
  let u = 0;
  while (v >= 1024 && u < SIZE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = u === 0 || v >= 10 ? 0 : 1;
  const text = new Intl.NumberFormat(locale(), { maximumFractionDigits: digits, minimumFractionDigits: digits }).format(v);
  return `${bytes < 0 ? '−' : ''}${text} ${t(SIZE_UNITS[u]!)}`;
}

/** A count with the locale's grouping ("1 000 000"). */
export function formatNumber(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return t('format.none');
  return new Intl.NumberFormat(locale(), { maximumFractionDigits: 2 }).format(n);
}

export function formatBool(v: boolean | null | undefined): string {
  if (v === null || v === undefined) return t('format.none');
  return v ? t('format.yes') : t('format.no');
}

/**
 * A browser and its system in words, from a User-Agent header ("Chrome 120, Windows"); the
 * catalogue's word for another client when it names no browser known here.
 */
export function browserName(userAgent: string | undefined): string {
  const ua = userAgent ?? '';
  const version = (re: RegExp) => re.exec(ua)?.[1] ?? '';
  let browser = '';
  if (/Edg\//.test(ua)) browser = `Edge ${version(/Edg\/(\d+)/)}`;
  else if (/OPR\//.test(ua)) browser = `Opera ${version(/OPR\/(\d+)/)}`;
  else if (/YaBrowser\//.test(ua)) browser = `Яндекс Браузер ${version(/YaBrowser\/(\d+)/)}`;
  else if (/Firefox\//.test(ua)) browser = `Firefox ${version(/Firefox\/(\d+)/)}`;
  else if (/HeadlessChrome\//.test(ua)) browser = `${t('browser.headless')} ${version(/HeadlessChrome\/(\d+)/)}`;
  else if (/Chrom(e|ium)\//.test(ua)) browser = `Chrome ${version(/Chrom(?:e|ium)\/(\d+)/)}`;
  else if (/Safari\//.test(ua) && /Version\//.test(ua)) browser = `Safari ${version(/Version\/(\d+)/)}`;
  if (!browser) return ua.trim() ? t('browser.other') : t('format.none');
  const os = /Windows/.test(ua) ? 'Windows' : /Android/.test(ua) ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS' : /Mac OS X/.test(ua) ? 'macOS' : /Linux/.test(ua) ? 'Linux' : '';
  return os ? `${browser.trim()}, ${os}` : browser.trim();
}
