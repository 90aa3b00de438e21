import { afterEach, describe, expect, it } from 'vitest';
import {
  browserName,
  formatDate,
  formatDateTime,
  formatDuration,
  formatNumber,
  formatSize,
  formatTime,
  fromLocalInput,
  setSiteTimeZone,
  toLocalInput,
  toMs,
  wallClock,
  wallClockOfIntl,
} from '../src/core/format';
import { t } from '../src/core/i18n';

// 2026-12-16 07:05:07.089 UTC
const MS = Date.UTC(2026, 11, 16, 7, 5, 7, 89);

describe('dates and times in the site zone', () => {
  afterEach(() => setSiteTimeZone(undefined));

  it.each([
    ['Europe/Moscow', '16.12.2026 10:05:07'],
    ['Asia/Vladivostok', '16.12.2026 17:05:07'],
    ['America/New_York', '16.12.2026 02:05:07'],
    ['Pacific/Kiritimati', '16.12.2026 21:05:07'],
    ['Pacific/Pago_Pago', '15.12.2026 20:05:07'],
  ])('%s: %s', (zone, want) => {
    setSiteTimeZone(zone);
    expect(formatDateTime(MS)).toBe(want);
  });

  it('reads Unix ms, their decimal text and RFC 3339 alike', () => {
    setSiteTimeZone('Europe/Moscow');
    for (const v of [MS, String(MS), '2026-12-16T07:05:07.089Z', '2026-12-16T10:05:07.089+03:00', new Date(MS)]) {
      expect(toMs(v)).toBe(MS);
    }
    expect(formatTime(MS, true)).toBe('10:05:07.089');
    expect(formatDate('2026-12-16T23:30:00+03:00')).toBe('16.12.2026');
  });

  it('says "—" for a missing or unreadable time', () => {
    for (const v of [null, undefined, '', 'yesterday', Number.NaN]) expect(formatDateTime(v as never)).toBe(t('format.none'));
  });

  it('rejects an unknown zone', () => {
    expect(() => setSiteTimeZone('Mars/Olympus')).toThrow();
  });

  it.each([
    ['Europe/Moscow', '2026-12-16T10:05'],
    ['Europe/Berlin', '2026-03-29T01:30'], // just before the spring change
    ['Europe/Berlin', '2026-03-29T03:30'], // just after it
    ['Europe/Berlin', '2026-10-25T04:00'],
    ['Asia/Kolkata', '2026-06-01T00:00'],
  ])('an input value in %s reads back as it was: %s', (zone, text) => {
    setSiteTimeZone(zone);
    const ms = fromLocalInput(text)!;
    expect(toLocalInput(ms)).toBe(text);
  });

  it.each([
    ['Europe/Berlin', Date.UTC(2026, 2, 28, 22)],
    ['Europe/Berlin', Date.UTC(2026, 9, 24, 22)],
    ['America/New_York', Date.UTC(2026, 2, 8, 0)],
    ['Australia/Lord_Howe', Date.UTC(2026, 3, 4, 10)], // a half-hour change
    ['Asia/Kathmandu', Date.UTC(2026, 5, 1)], // a quarter-hour offset
    ['Europe/Moscow', Date.UTC(2011, 2, 26, 20)], // the last change of Moscow
  ])('reads the wall clock of %s as Intl does across its offset changes', (zone, from) => {
    setSiteTimeZone(zone);
    for (let ms = from; ms < from + 30 * 3_600_000; ms += 7 * 60_000 + 13_000) {
      expect(wallClock(ms)).toEqual(wallClockOfIntl(ms));
    }
  });

  it('an input value is the site wall clock, not the browser one', () => {
    setSiteTimeZone('Asia/Vladivostok');
    expect(fromLocalInput('2026-12-16T17:05')).toBe(Date.UTC(2026, 11, 16, 7, 5));
    expect(fromLocalInput('16.12.2026')).toBeNull();
  });
});

describe('durations, sizes and counts', () => {
  it.each([
    [0, '0 мс'],
    [450, '450 мс'],
    [42_000, '42 с'],
    [5 * 60_000 + 7000, '5 мин 07 с'],
    [3 * 3_600_000 + 5 * 60_000, '3 ч 05 мин'],
    [2 * 86_400_000 + 4 * 3_600_000 + 59 * 60_000, '2 дн 4 ч'],
    [-90_000, '−1 мин 30 с'],
  ])('duration %d ms: %s', (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });

  it.each([
    [0, '0 Б'],
    [1023, '1 023 Б'],
    [1536, '1,5 КБ'],
    [10 * 1024, '10 КБ'],
    [250 * 1024 * 1024, '250 МБ'],
    [3.25 * 1024 ** 4, '3,3 ТБ'],
  ])('size %d: %s', (bytes, want) => {
    expect(formatSize(bytes).replace(/[\u00a0\u202f]/g, ' ')).toBe(want);
  });

  it('groups thousands as the locale does', () => {
    expect(formatNumber(1_000_000).replace(/[\u00a0\u202f]/g, ' ')).toBe('1 000 000');
  });

  it('picks Russian plural forms', () => {
    expect([1, 2, 5, 21, 12].map((n) => t('unit.rows', { n }))).toEqual(['1 строка', '2 строки', '5 строк', '21 строка', '12 строк']);
  });
});

describe('browserName', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36', 'Chrome 120, Windows'],
    ['Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Firefox 121, Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91', 'Edge 120, Windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 Safari/537.36', 'Chromium без окна 131, Linux'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15', 'Safari 17, macOS'],
    ['curl/8.5.0', 'другая программа'],
    [undefined, '—'],
  ])('%s', (ua, want) => {
    expect(browserName(ua)).toBe(want);
  });
});

describe('validity of a card or a pass', () => {
  it('reads dates as the operator reads them, not as ISO', async () => {
    const { validity } = await import('../src/pages/persons/Identifiers');
    expect(validity('2026-12-17', '2027-01-31')).toBe('с 17.12.2026 по 31.01.2027');
    expect(validity(undefined, '2027-01-31')).toBe('с … по 31.01.2027');
    expect(validity(undefined, undefined)).not.toMatch(/\d{4}-\d{2}/);
  });
});

describe('serviceName', () => {
  it.each([
    ['svc_back', 'Сервер'],
    ['svc_osdp:1', 'Служба OSDP, экземпляр 1'],
    ['svc_osdp_2', 'Служба OSDP, экземпляр 2'],
    ['something_else', 'something_else'],
  ])('%s', async (id, want) => {
    const { serviceName } = await import('../src/ui/states');
    expect(serviceName(id)).toBe(want);
  });
});
